import { describe, expect, it, vi } from "vitest";
import { ControlPlane } from "../src/cp";

function setup(status: number, body: string, config = { apiUrl: "https://cp.example/", apiKey: "k1" }) {
  const fetchImpl = vi.fn(async (_u: string, _i?: RequestInit) => new Response(body, { status }));
  return { cp: new ControlPlane(() => config, fetchImpl as unknown as typeof fetch), fetchImpl };
}

describe("control-plane requests", () => {
  it("joins the base address and path, sends the key, no body header without a body", async () => {
    const { cp, fetchImpl } = setup(200, '{"email":"a@b.c"}');
    await expect(cp.get("/v1/me")).resolves.toEqual({ email: "a@b.c" });
    const [url, init] = fetchImpl.mock.calls[0]!;
    expect(url).toBe("https://cp.example/v1/me");
    expect(init?.method).toBe("GET");
    expect(init?.headers).toEqual({ Authorization: "Bearer k1" });
  });

  it("sends JSON bodies with their header and no key when logged out", async () => {
    const { cp, fetchImpl } = setup(200, '{"api_key":"x"}', { apiUrl: "http://127.0.0.1:8787", apiKey: "" });
    await cp.post("/v1/auth/login", { email: "e", password: "p" });
    const [, init] = fetchImpl.mock.calls[0]!;
    expect(init?.headers).toEqual({ "Content-Type": "application/json" });
    expect(JSON.parse(String(init?.body))).toEqual({ email: "e", password: "p" });
  });

  it("can address another server anonymously", async () => {
    const { cp, fetchImpl } = setup(200, "{}");
    await cp.get("/v1/auth/public-config", { baseUrl: "https://other.example//", anonymous: true });
    const [url, init] = fetchImpl.mock.calls[0]!;
    expect(url).toBe("https://other.example/v1/auth/public-config");
    expect(init?.headers).toEqual({});
  });

  it.each([
    [401, '{"detail":"invalid key"}', '401: {"detail":"invalid key"}'],
    [500, "", "500: "],
    [404, "not here", "404: not here"],
  ])("fails on %i with status and body", async (status, body, want) => {
    const { cp } = setup(status, body);
    await expect(cp.get("/v1/me")).rejects.toThrowError(new Error(want));
  });

  it("reads an empty success as null", async () => {
    const { cp } = setup(200, "");
    await expect(cp.post("/v1/sessions/reconcile", {})).resolves.toBeNull();
  });
});

describe("raw documents and deadlines", () => {
  it("hands a document over as served, or fails with the HTTP status", async () => {
    const text = '{"schema":1,  "version":"x"}\n';
    await expect(setup(200, text).cp.getText("/v1/catalog/bundle")).resolves.toBe(text);
    await expect(setup(503, "busy").cp.getText("/v1/catalog/bundle")).rejects.toThrowError(new Error("HTTP 503"));
  });

  it("gives up at the deadline, and when the caller's signal aborts first", async () => {
    const hang = vi.fn(
      (_u: string, init?: RequestInit) =>
        new Promise<Response>((_ok, fail) => init?.signal?.addEventListener("abort", () => fail(init.signal!.reason))),
    );
    const cp = new ControlPlane(() => ({ apiUrl: "https://cp.example", apiKey: "" }), hang as unknown as typeof fetch);
    await expect(cp.get("/v1/catalog/models", { timeoutMs: 20 })).rejects.toThrow(/timeout/);
    const ctl = new AbortController();
    const p = cp.get("/v1/sessions", { timeoutMs: 60_000, signal: ctl.signal });
    ctl.abort(new Error("view closed"));
    await expect(p).rejects.toThrow("view closed");
  });
});
