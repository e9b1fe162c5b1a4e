import { describe, expect, it, vi } from "vitest";
import { SseParser } from "../src/logic/sse";
import { decideMode, kTokenKey, Native, replyValue, startNative } from "../src/native";

describe("mode detection", () => {
  it.each([
    ["the window bridge wins", { hasWindowBridge: true, href: "http://127.0.0.1:5000/#token=t", storedToken: null }, "window", null, true],
    ["token in the fragment on loopback", { hasWindowBridge: false, href: "http://127.0.0.1:5000/#token=t1", storedToken: null }, "serve", "t1", true],
    ["token kept from an earlier load", { hasWindowBridge: false, href: "http://localhost:5000/", storedToken: "t2" }, "serve", "t2", false],
    ["fragment token replaces the stored one", { hasWindowBridge: false, href: "http://localhost:5000/#token=new", storedToken: "old" }, "serve", "new", true],
    ["token on a foreign origin is not used", { hasWindowBridge: false, href: "http://example.org/#token=t", storedToken: null }, "web", null, true],
    ["https loopback is not the serve origin", { hasWindowBridge: false, href: "https://127.0.0.1:5000/#token=t", storedToken: null }, "web", null, true],
    ["loopback without a token", { hasWindowBridge: false, href: "http://127.0.0.1:5000/", storedToken: null }, "web", null, false],
    ["a plain file", { hasWindowBridge: false, href: "file:///x/dist/index.html", storedToken: "t" }, "web", null, false],
    ["an unrelated fragment", { hasWindowBridge: false, href: "http://127.0.0.1:5000/#help", storedToken: null }, "web", null, false],
  ])("%s", (_, env, mode, token, strip) => {
    expect(decideMode(env)).toEqual({ mode, token, stripFragment: strip });
  });

  it("at start stores the fragment token for the tab only and clears it from the address bar", () => {
    sessionStorage.clear();
    localStorage.clear();
    history.replaceState(null, "", "/index.html?x=1#token=abc");
    const n = startNative();
    expect(n.mode).toBe("serve");
    expect(sessionStorage.getItem(kTokenKey)).toBe("abc");
    expect(location.hash).toBe("");
    expect(location.search).toBe("?x=1");
    expect(JSON.stringify({ ...localStorage })).not.toContain("abc");
    sessionStorage.clear();
    history.replaceState(null, "", "/");
  });
});

function jsonResponse(status: number, body: unknown): Response {
  return new Response(typeof body === "string" ? body : JSON.stringify(body), { status });
}

describe("serve bridge", () => {
  it("posts the command with the token and returns the result", async () => {
    const fetchImpl = vi.fn(async () => jsonResponse(200, { ok: true, result: { port: 8832 } }));
    const n = new Native({ mode: "serve", token: "tok", fetchImpl, origin: "http://127.0.0.1:5000" });
    await expect(n.invoke("gateway_list", { a: 1 })).resolves.toEqual({ port: 8832 });
    const [url, init] = fetchImpl.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("http://127.0.0.1:5000/__bridge/invoke");
    expect(init.method).toBe("POST");
    expect(init.headers).toMatchObject({ Authorization: "Bearer tok", "Content-Type": "application/json" });
    expect(JSON.parse(String(init.body))).toEqual({ cmd: "gateway_list", args: { a: 1 } });
  });

  it("rejects with the backend's message unchanged", async () => {
    const fetchImpl = async () => jsonResponse(200, { ok: false, error: "Command update_check not found" });
    const n = new Native({ mode: "serve", token: "tok", fetchImpl });
    await expect(n.invoke("update_check")).rejects.toThrowError(/^Command update_check not found$/);
  });

  it.each([401, 403])("treats %i as a bridge failure", async (status) => {
    const n = new Native({ mode: "serve", token: "bad", fetchImpl: async () => jsonResponse(status, "no") });
    await expect(n.invoke("gateway_list")).rejects.toThrow(/non autorizzato/);
  });

  it("turns a network failure or a malformed answer into its own message", async () => {
    const down = new Native({ mode: "serve", token: "t", fetchImpl: async () => Promise.reject(new TypeError("Failed to fetch")) });
    await expect(down.invoke("x")).rejects.toThrow("Collegamento con l'applicazione non riuscito.");
    const odd = new Native({ mode: "serve", token: "t", fetchImpl: async () => jsonResponse(200, "[1]") });
    await expect(odd.invoke("x")).rejects.toThrow("Risposta del collegamento con l'applicazione non valida.");
  });

  it("reads events from the authorised stream and reconnects after it ends", async () => {
    vi.useFakeTimers();
    const bodies = ['event: update-progress\ndata: {"downloaded": 5, "total": null}\n\n', 'event: update-progress\ndata: {"downl', 'oaded": 9, "total": 10}\n\n'];
    let opened = 0;
    const seenAuth: string[] = [];
    const fetchImpl = vi.fn(async (_url: string, init?: RequestInit) => {
      seenAuth.push((init?.headers as Record<string, string>).Authorization ?? "");
      const chunks = opened === 0 ? [bodies[0]] : [bodies[1], bodies[2]];
      opened++;
      const stream = new ReadableStream<Uint8Array>({
        start(c) {
          for (const chunk of chunks) c.enqueue(new TextEncoder().encode(chunk));
          c.close();
        },
      });
      return new Response(stream, { status: 200 });
    });
    const n = new Native({ mode: "serve", token: "tok", fetchImpl: fetchImpl as unknown as typeof fetch });
    const got: unknown[] = [];
    n.listen("update-progress", (p) => got.push(p));
    await vi.advanceTimersByTimeAsync(0);
    expect(got).toEqual([{ downloaded: 5, total: null }]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(got).toEqual([{ downloaded: 5, total: null }, { downloaded: 9, total: 10 }]);
    expect(seenAuth.slice(0, 2)).toEqual(["Bearer tok", "Bearer tok"]);
    vi.useRealTimers();
  });
});

describe("window bridge", () => {
  it("uses the script message handler and forwards native events", async () => {
    const handler = { postMessage: vi.fn(async () => ({ ok: false, error: "invalid args `port` for command `gateway_stop`: x" })) };
    const n = new Native({ mode: "window", token: null, handler });
    await expect(n.invoke("gateway_stop", { port: "x" })).rejects.toThrow("invalid args `port` for command `gateway_stop`: x");
    expect(handler.postMessage).toHaveBeenCalledWith({ cmd: "gateway_stop", args: { port: "x" } });
    const got: unknown[] = [];
    const off = n.listen("update-progress", (p) => got.push(p));
    n.emit("update-progress", { downloaded: 1 });
    off();
    n.emit("update-progress", { downloaded: 2 });
    expect(got).toEqual([{ downloaded: 1 }]);
  });

  it("web mode refuses commands", async () => {
    await expect(new Native({ mode: "web", token: null }).invoke("update_check")).rejects.toThrow("Disponibile solo nell'applicazione desktop");
  });

  it.each([
    [{ ok: true, result: 3 }, 3],
    [{ ok: true }, null],
  ])("reply %j gives %j", (reply, want) => expect(replyValue(reply)).toEqual(want));
});

describe("server-sent event parser", () => {
  it("joins chunks, multi-line data, CRLF and skips comments", () => {
    const p = new SseParser();
    expect(p.push(": keep-alive\n\nevent: a\r")).toEqual([]);
    expect(p.push("\ndata: one\ndata:two\r\n\r\n")).toEqual([{ event: "a", data: "one\ntwo" }]);
    expect(p.push("data: x\n")).toEqual([]);
    expect(p.push("\n")).toEqual([{ event: "message", data: "x" }]);
    expect(p.push("event: empty\n\n")).toEqual([]);
  });
});
