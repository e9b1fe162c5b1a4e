import { describe, expect, it, vi } from "vitest";
import {
  kGoogleExpired,
  kGooglePollLimit,
  kGooglePollMs,
  kGoogleTimeout,
  kGoogleUnexpected,
  kNoKey,
  kVerifyEmail,
  readGoogleStart,
  readGoogleStep,
  readPublicConfig,
} from "../src/logic/signin";
import { completeGoogleProfile, googleSignIn } from "../src/views/google-signin";
import { kInvalidUrl } from "../src/logic/links";

describe("public configuration", () => {
  it.each([
    [{ allow_bootstrap: true, google_oauth: true }, { allowBootstrap: true, googleConfigured: true }],
    [{ allow_bootstrap: "yes", google_oauth: false }, { allowBootstrap: false, googleConfigured: false }],
    [{ google_oauth: { client_id: "x" } }, { allowBootstrap: false, googleConfigured: true }],
    [{ google_oauth: { enabled: false, client_id: "x" } }, { allowBootstrap: false, googleConfigured: false }],
    [{ google_oauth: {} }, { allowBootstrap: false, googleConfigured: false }],
    [null, { allowBootstrap: false, googleConfigured: false }],
    [[1], { allowBootstrap: false, googleConfigured: false }],
  ])("%j", (answer, want) => expect(readPublicConfig(answer)).toEqual(want));
});

describe("Google answers", () => {
  it.each([
    ["pending", { status: "pending" }, { kind: "pending" }],
    ["ok with a key", { status: "ok", api_key: "k1" }, { kind: "login", apiKey: "k1" }],
    ["a key without a status", { api_key: "k2" }, { kind: "login", apiKey: "k2" }],
    ["ok without a key", { status: "ok" }, { kind: "failed", message: kNoKey }],
    ["needs_profile", { status: "needs_profile", pending_token: "pt", suggested_name: "Ada L." }, { kind: "profile", pendingToken: "pt", suggestedName: "Ada L." }],
    ["needs_profile without a name", { status: "needs_profile", pending_token: "pt" }, { kind: "profile", pendingToken: "pt", suggestedName: "" }],
    ["needs_profile without a token", { status: "needs_profile" }, { kind: "failed", message: kGoogleUnexpected }],
    ["needs_verification with its message", { status: "needs_verification", message: "Conferma l'email." }, { kind: "info", message: "Conferma l'email." }],
    ["needs_verification without one", { status: "needs_verification" }, { kind: "info", message: kVerifyEmail }],
    ["expired", { status: "expired" }, { kind: "failed", message: kGoogleExpired }],
    ["unknown", { status: "unknown" }, { kind: "failed", message: kGoogleExpired }],
    ["error with its message", { status: "error", message: "account disabilitato" }, { kind: "failed", message: "account disabilitato" }],
    ["error with detail", { status: "error", detail: "quota" }, { kind: "failed", message: "quota" }],
    ["a status nobody knows", { status: "maybe" }, { kind: "failed", message: kGoogleUnexpected }],
    ["not an object", "pending", { kind: "failed", message: kGoogleUnexpected }],
  ])("%s", (_, answer, want) => expect(readGoogleStep(answer)).toEqual(want));

  it("a start answer needs both the address and the state", () => {
    expect(readGoogleStart({ auth_url: "https://accounts.example/o?x=1", state: "s1" })).toEqual({ authUrl: "https://accounts.example/o?x=1", state: "s1" });
    expect(() => readGoogleStart({ auth_url: "https://a.example" })).toThrow(kGoogleUnexpected);
    expect(() => readGoogleStart({ state: "s" })).toThrow(kGoogleUnexpected);
  });
});

// A control plane that answers the poll from a script, one answer per call.
function googleCp(polls: unknown[], start: unknown = { auth_url: "http://127.0.0.1:8787/v1/auth/google/approve?state=s%201", state: "s 1" }) {
  const seen: string[] = [];
  const cp = {
    get: vi.fn(async (path: string, _opts?: unknown) => {
      seen.push(path);
      if (path === "/v1/auth/google/start") return start;
      if (path.startsWith("/v1/auth/google/poll?")) return polls.length > 1 ? polls.shift() : polls[0];
      throw new Error(`404: ${path}`);
    }),
    post: vi.fn(async (_path: string, _body: unknown) => ({ api_key: "from-profile" })),
  };
  return { cp: cp as never, get: cp.get, post: cp.post, seen };
}

function deps(cp: never, extra: Record<string, unknown> = {}) {
  const waits: number[] = [];
  return {
    waits,
    d: {
      cp,
      base: "http://127.0.0.1:8787",
      signal: new AbortController().signal,
      open: vi.fn(async (_url: string) => {}),
      sleep: async (ms: number) => void waits.push(ms),
      ...extra,
    },
  };
}

describe("Google sign-in flow", () => {
  it("opens the approval page, polls every two seconds with the state, and logs in with the key", async () => {
    const g = googleCp([{ status: "pending" }, { status: "pending" }, { status: "ok", api_key: "g-key" }]);
    const { d, waits } = deps(g.cp);
    const started = vi.fn();
    await expect(googleSignIn({ ...d, started })).resolves.toEqual({ kind: "login", apiKey: "g-key" });
    expect(d.open).toHaveBeenCalledWith("http://127.0.0.1:8787/v1/auth/google/approve?state=s%201");
    expect(started).toHaveBeenCalledWith("http://127.0.0.1:8787/v1/auth/google/approve?state=s%201");
    expect(g.seen).toEqual(["/v1/auth/google/start", ...Array(3).fill("/v1/auth/google/poll?state=s%201")]);
    expect(waits).toEqual([kGooglePollMs, kGooglePollMs, kGooglePollMs]);
    expect(g.get.mock.calls[0]![1]).toMatchObject({ baseUrl: "http://127.0.0.1:8787", anonymous: true });
  });

  it("gives up with the timeout message after ninety pending answers", async () => {
    const g = googleCp([{ status: "pending" }]);
    const { d } = deps(g.cp);
    await expect(googleSignIn(d)).rejects.toThrow(kGoogleTimeout);
    expect(g.seen.filter((p) => p.startsWith("/v1/auth/google/poll")).length).toBe(kGooglePollLimit);
  });

  it.each([
    ["an expired state", { status: "expired" }, kGoogleExpired],
    ["an error", { status: "error", message: "accesso negato" }, "accesso negato"],
  ])("stops at %s", async (_, answer, message) => {
    const g = googleCp([{ status: "pending" }, answer]);
    await expect(googleSignIn(deps(g.cp).d)).rejects.toThrow(message);
    expect(g.seen.length).toBe(3);
  });

  it("hands over the profile step with the state it started with, and completes it", async () => {
    const g = googleCp([{ status: "needs_profile", pending_token: "pt-9", suggested_name: "Ada" }]);
    const { d } = deps(g.cp);
    const step = await googleSignIn(d);
    expect(step).toEqual({ kind: "profile", state: "s 1", pendingToken: "pt-9", suggestedName: "Ada" });
    await expect(completeGoogleProfile(d, "s 1", "pt-9", "Ada Lovelace")).resolves.toEqual({ kind: "login", apiKey: "from-profile" });
    expect(g.post).toHaveBeenCalledWith("/v1/auth/google/complete", { state: "s 1", pending_token: "pt-9", display_name: "Ada Lovelace" }, expect.objectContaining({ anonymous: true }));
  });

  it("refuses an approval address that is not http or https, before opening anything or polling", async () => {
    const g = googleCp([{ status: "ok", api_key: "x" }], { auth_url: "file:///etc/passwd", state: "s" });
    const { d } = deps(g.cp);
    await expect(googleSignIn(d)).rejects.toThrow(kInvalidUrl);
    expect(d.open).not.toHaveBeenCalled();
    expect(g.seen).toEqual(["/v1/auth/google/start"]);
  });

  it("keeps waiting when the browser cannot be opened: the page offers the link", async () => {
    const g = googleCp([{ status: "ok", api_key: "k" }]);
    const openFailed = vi.fn();
    const { d } = deps(g.cp, { open: async () => Promise.reject(new Error("xdg-open non trovato")), openFailed });
    await expect(googleSignIn({ ...d, openFailed })).resolves.toEqual({ kind: "login", apiKey: "k" });
    expect((openFailed.mock.calls[0]![0] as Error).message).toBe("xdg-open non trovato");
  });

  it("stops polling when cancelled", async () => {
    const g = googleCp([{ status: "pending" }]);
    const abort = new AbortController();
    const { d } = deps(g.cp, { signal: abort.signal });
    let polls = 0;
    g.get.mockImplementation(async (path: string) => {
      if (path === "/v1/auth/google/start") return { auth_url: "https://a.example/x", state: "s" };
      if (++polls === 3) abort.abort(new DOMException("cancelled", "AbortError"));
      return { status: "pending" };
    });
    // The real sleep: it ends at once on abort.
    vi.useFakeTimers();
    try {
      const run = googleSignIn({ ...d, sleep: undefined });
      const outcome = expect(run).rejects.toMatchObject({ name: "AbortError" });
      await vi.advanceTimersByTimeAsync(3 * kGooglePollMs);
      await outcome;
      await vi.advanceTimersByTimeAsync(10 * kGooglePollMs);
      expect(polls).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });
});
