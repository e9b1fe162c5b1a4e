import { afterEach, describe, expect, it, vi } from "vitest";
import { generate, sendChat, type ChatDeps } from "../src/flows/chat";
import { chatTargets, type ChatTarget, type Route } from "../src/logic/chat";
import type { Session } from "../src/logic/session";

const enc = new TextEncoder();

function sse(...events: unknown[]): string {
  return events.map((e) => `data: ${typeof e === "string" ? e : JSON.stringify(e)}\n\n`).join("");
}

const answer = sse(
  { choices: [{ delta: { reasoning_content: "penso" } }] },
  { choices: [{ delta: { content: "Ciao " } }] },
  { choices: [{ delta: { content: "mondo" } }] },
  { choices: [], usage: { prompt_tokens: 9, completion_tokens: 3 }, timings: { prompt_n: 9, prompt_per_second: 300, predicted_n: 3, predicted_per_second: 50 } },
  "[DONE]",
);

/** A streamed body delivered in the given pieces (bytes cut anywhere). */
function streamed(text: string, cuts = 7, status = 200): Response {
  const bytes = enc.encode(text);
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      for (let i = 0; i < bytes.length; i += cuts) c.enqueue(bytes.slice(i, i + cuts));
      c.close();
    },
  });
  return new Response(body, { status, headers: { "Content-Type": "text/event-stream" } });
}

type Reply = Response | "network" | ((signal?: AbortSignal) => Promise<Response>);

function harness(replies: Record<string, Reply>, gateway: "ok" | "fails" = "ok") {
  const calls: { url: string; route: Route; body: unknown }[] = [];
  const cp: { path: string; body: unknown }[] = [];
  let clock = 0;
  const deps: ChatDeps = {
    post: async (url, route, body, signal) => {
      calls.push({ url, route, body });
      const r = replies[url];
      if (r === undefined || r === "network") throw new TypeError("Failed to fetch");
      return typeof r === "function" ? r(signal) : r;
    },
    ensureGateway: async (s) => {
      clock += 5000; // starting a gateway takes a while: not part of the time to first token
      if (gateway === "fails") throw new Error("Gateway non pronto su :8801");
      return { address: `http://127.0.0.1:${8800 + s.id}/v1` };
    },
    cpPost: async (path, body) => {
      cp.push({ path, body });
      return {};
    },
    now: () => (clock += 100),
  };
  return { deps, calls, cp };
}

function target(s: Partial<Session> = {}): Extract<ChatTarget, { kind: "session" }> {
  const t = chatTargets([], [{ id: 1, status: "running", publish_ready: true, alias: "qwen", proxy_upstream: "http://127.0.0.1:8787/m/1/v1", ...s }], null)[0];
  if (!t || t.kind !== "session") throw new Error("no target");
  return t;
}

const gw = "http://127.0.0.1:8801/v1/chat/completions";
const proxy = "http://127.0.0.1:8787/m/1/v1/chat/completions";
const ask = { history: [], prompt: "ciao", maxTokens: 512, reasoning: "medium" as const };

describe("sending a chat message", () => {
  it("streams through the gateway, then reports bench and usage to the control plane", async () => {
    const h = harness({ [gw]: streamed(answer) });
    const pieces: string[] = [];
    const out = await sendChat(target(), ask, h.deps, { onPiece: (p) => pieces.push(p.reasoning + "|" + p.content) });
    await out.reports;
    expect(pieces).toEqual(["penso|", "|Ciao ", "|mondo"]);
    expect(h.calls).toHaveLength(1);
    expect(h.calls[0]!.route.destination).toBe("session-gateway");
    expect(h.calls[0]!.body).toMatchObject({ model: "qwen", stream: true, max_tokens: 512, reasoning_effort: "medium" });
    expect(h.cp).toEqual([
      { path: "/v1/sessions/1/bench", body: { prompt_tok_s: 300, decode_tok_s: 50, ttft_s: 0.1, prompt_n: 9, predicted_n: 3, source: "chat" } },
      { path: "/v1/sessions/1/usage", body: { prompt_tokens: 9, completion_tokens: 3, model: "qwen", source: "chat" } },
    ]);
  });

  it.each([
    ["nothing answers at the gateway", "network" as const],
    ["the gateway cannot reach its upstream", new Response("bad gateway", { status: 502 })],
  ])("repeats the request through the proxy upstream when %s", async (_what, first) => {
    const h = harness({ [gw]: first, [proxy]: streamed(answer) });
    const notes: string[] = [];
    const out = await sendChat(target(), ask, h.deps, { onPiece: () => {}, onNote: (n) => notes.push(n) });
    expect(h.calls.map((c) => [c.url, c.route.destination])).toEqual([
      [gw, "session-gateway"],
      [proxy, "proxy-upstream"],
    ]);
    expect(out.route.base).toBe("http://127.0.0.1:8787/m/1/v1");
    expect(notes.at(-1)).toBe("Indirizzo locale non raggiungibile: nuovo tentativo tramite http://127.0.0.1:8787/m/1/v1.");
  });

  it("does not repeat a model's own refusal, and shows its status and body as text", async () => {
    const h = harness({ [gw]: new Response('{"error":{"message":"<b>bad</b> model"}}', { status: 404 }), [proxy]: streamed(answer) });
    await expect(sendChat(target(), ask, h.deps, { onPiece: () => {} })).rejects.toThrow('404: {"error":{"message":"<b>bad</b> model"}}');
    expect(h.calls).toHaveLength(1);
    expect(h.cp).toEqual([]);
  });

  it("names the last address tried when nothing answers", async () => {
    const h = harness({});
    await expect(sendChat(target(), ask, h.deps, { onPiece: () => {} })).rejects.toThrow("Connessione al gateway fallita (http://127.0.0.1:8787/m/1/v1).");
    const alone = harness({});
    await expect(sendChat(target({ proxy_upstream: "" }), ask, alone.deps, { onPiece: () => {} })).rejects.toThrow(
      "Connessione al gateway fallita (http://127.0.0.1:8801/v1).",
    );
    expect(alone.calls).toHaveLength(1);
  });

  it("goes straight to the proxy upstream when the gateway cannot be made to run", async () => {
    const h = harness({ [proxy]: streamed(answer) }, "fails");
    const notes: string[] = [];
    await sendChat(target(), ask, h.deps, { onPiece: () => {}, onNote: (n) => notes.push(n) });
    expect(h.calls.map((c) => c.url)).toEqual([proxy]);
    expect(notes.at(-1)).toContain("Gateway non pronto su :8801");
    const none = harness({}, "fails");
    await expect(sendChat(target({ proxy_upstream: "" }), ask, none.deps, { onPiece: () => {} })).rejects.toThrow("Gateway non pronto su :8801");
  });

  it("refuses a session that is not publish-ready without sending anything", async () => {
    const h = harness({ [gw]: streamed(answer) });
    await expect(sendChat(target({ publish_ready: false }), ask, h.deps, { onPiece: () => {} })).rejects.toThrow("publish_ready");
    expect(h.calls).toEqual([]);
  });

  it("talks to a local server directly, with its model and no control-plane report", async () => {
    const local = chatTargets([{ label: "Ollama", port: 11434, models: ["llama3"] }], [], null)[0]!;
    const h = harness({ "http://127.0.0.1:11434/v1/chat/completions": streamed(answer) });
    const out = await sendChat(local, { ...ask, model: "llama3" }, h.deps, { onPiece: () => {} });
    await out.reports;
    expect(h.calls[0]!.route.destination).toBe("local-server");
    expect(h.calls[0]!.body).toMatchObject({ model: "llama3" });
    expect(h.cp).toEqual([]);
  });

  it("an error event fails the answer after the text already shown, and nothing is reported", async () => {
    const text = sse({ choices: [{ delta: { content: "parte" } }] }, { error: { message: "out of memory" } });
    const h = harness({ [gw]: streamed(text, 3) });
    const pieces: string[] = [];
    await expect(sendChat(target(), ask, h.deps, { onPiece: (p) => pieces.push(p.content) })).rejects.toThrow("Errore dal server del modello: out of memory");
    expect(pieces).toEqual(["parte"]);
    expect(h.cp).toEqual([]);
  });

  it("a broken stream is a connection failure on the address in use", async () => {
    const broken = new Response(
      new ReadableStream<Uint8Array>({
        start(c) {
          c.enqueue(enc.encode(sse({ choices: [{ delta: { content: "a" } }] })));
          c.error(new TypeError("network"));
        },
      }),
    );
    const h = harness({ [gw]: broken });
    await expect(sendChat(target(), ask, h.deps, { onPiece: () => {} })).rejects.toThrow("Connessione al gateway fallita (http://127.0.0.1:8801/v1).");
  });
});

describe("generating an image or a video", () => {
  afterEach(() => vi.useRealTimers());

  const imageUrl = "http://127.0.0.1:8801/v1/images/generations";

  it("posts the image request and shows the PNG", async () => {
    const h = harness({ [imageUrl]: new Response(JSON.stringify({ data: [{ b64_json: "iVBORw0KGgo=", mime_type: "image/png" }] })) });
    const r = await generate(target({ kind: "image" }), "image", "un faro", h.deps, {});
    expect(r.src).toBe("data:image/png;base64,iVBORw0KGgo=");
    expect(h.calls[0]!.body).toEqual({ model: "qwen", prompt: "un faro", size: "1024x1024", num_inference_steps: 12, n: 1 });
  });

  it.each([
    ["image", imageUrl, 600_000, "Timeout generazione immagine."],
    ["video", "http://127.0.0.1:8801/v1/videos/generations", 1_800_000, "Timeout generazione video."],
  ] as const)("a %s that takes too long fails with its time-out message", async (kind, url, ms, message) => {
    vi.useFakeTimers();
    const never = (signal?: AbortSignal) =>
      new Promise<Response>((_ok, fail) => signal?.addEventListener("abort", () => fail(new DOMException("aborted", "AbortError"))));
    const h = harness({ [url]: never });
    const done = generate(target({ kind }), kind, "p", h.deps, {});
    const settled = expect(done).rejects.toThrow(message);
    await vi.advanceTimersByTimeAsync(ms - 1);
    expect(h.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await settled;
  });

  it("refuses a result the page may not load", async () => {
    const h = harness({ [imageUrl]: new Response(JSON.stringify({ data: [{ url: "javascript:alert(1)" }] })) });
    await expect(generate(target({ kind: "image" }), "image", "p", h.deps, {})).rejects.toThrow("Il server ha restituito un file locale, non riproducibile dal client.");
  });
});
