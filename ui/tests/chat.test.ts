import { describe, expect, it } from "vitest";
import {
  benchBody,
  chatRequestBody,
  chatTargets,
  defaultTarget,
  failedToReach,
  historyMessages,
  retryRoute,
  gatewayRoute,
  tokenRate,
  usageBody,
  type Turn,
} from "../src/logic/chat";
import { MarkdownBlocks } from "../src/logic/markdown_blocks";
import type { Recipe, Session } from "../src/logic/session";

describe("chat request", () => {
  const history: Turn[] = [
    { role: "user", content: "ciao" },
    { role: "assistant", content: "salve" },
    { role: "user", content: "domanda fallita" },
    { role: "assistant", content: "Connessione al gateway fallita (x).", error: true },
    { role: "user", content: "   " },
    { role: "assistant", content: "" },
  ];

  it("sends earlier good messages, then the new one, with max_tokens and stream", () => {
    const body = chatRequestBody({ model: "m", history, prompt: "e ora?", maxTokens: 1024, reasoning: "medium" });
    expect(body.model).toBe("m");
    expect(body.stream).toBe(true);
    expect(body.max_tokens).toBe(1024);
    expect(body.messages).toEqual([
      { role: "user", content: "ciao" },
      { role: "assistant", content: "salve" },
      { role: "user", content: "e ora?" },
    ]);
  });

  it("falls back to 512 tokens for a value outside the choices", () => {
    expect(chatRequestBody({ model: "m", history: [], prompt: "p", maxTokens: 999, reasoning: "off" }).max_tokens).toBe(512);
  });

  it.each([
    ["off", { enable_thinking: false, chat_template_kwargs: { enable_thinking: false } }],
    ["low", { enable_thinking: true, reasoning_effort: "low", chat_template_kwargs: { enable_thinking: true } }],
    ["medium", { enable_thinking: true, reasoning_effort: "medium", chat_template_kwargs: { enable_thinking: true } }],
    ["high", { enable_thinking: true, reasoning_effort: "high", chat_template_kwargs: { enable_thinking: true } }],
  ] as const)("reasoning %s", (choice, fields) => {
    const body = chatRequestBody({ model: "m", history: [], prompt: "p", maxTokens: 512, reasoning: choice });
    const { model: _m, messages: _x, max_tokens: _t, stream: _s, ...rest } = body;
    expect(rest).toEqual(fields);
  });

  it("history keeps a reasoning-only answer out (nothing to send) but keeps its question", () => {
    expect(historyMessages([{ role: "user", content: "q" }, { role: "assistant", content: "" }])).toEqual([{ role: "user", content: "q" }]);
  });
});

function session(id: number, extra: Partial<Session> = {}): Session {
  return { id, recipe_id: "r-text", status: "running", publish_ready: true, proxy_upstream: `http://127.0.0.1:8787/m/${id}/v1`, ...extra };
}

const recipes: Recipe[] = [
  { id: "r-text", model_type: "text_llm" },
  { id: "r-tts", model_type: "text_to_speech" },
  { id: "r-app", model_type: "application", application: {} },
  { id: "r-img", model_type: "text_to_image" },
];

describe("chat targets", () => {
  const servers = [{ label: "Ollama", port: 11434, models: ["llama3"] }];

  it("lists local servers, then sessions that are neither applications nor speech nor ended", () => {
    const sessions = [
      session(1),
      session(2, { recipe_id: "r-tts" }),
      session(3, { recipe_id: "r-app" }),
      session(4, { status: "stopped" }),
      session(5, { recipe_id: "r-img" }),
      session(6, { kind: "speech", recipe_id: "unknown" }),
      session(7, { archived: true, status: "running" }),
    ];
    const keys = chatTargets(servers, sessions, recipes).map((t) => t.key);
    expect(keys).toEqual(["local:11434", "session:1", "session:5"]);
    const img = chatTargets([], sessions, recipes).find((t) => t.key === "session:5");
    expect(img?.kind === "session" && img.media).toBe("image");
  });

  it.each([
    ["a ready running session first", [session(1, { publish_ready: false }), session(2)], servers, "session:2"],
    ["else a running one", [session(1, { status: "provisioning", publish_ready: false }), session(2, { publish_ready: false })], servers, "session:2"],
    ["else the first local server", [session(1, { status: "creating", publish_ready: false })], servers, "local:11434"],
    ["nothing at all", [], [], null],
  ])("default: %s", (_what, sessions, local, key) => {
    expect(defaultTarget(chatTargets(local, sessions, recipes))?.key ?? null).toBe(key);
  });

  it("the session the user came from wins when it is a chat target", () => {
    const targets = chatTargets(servers, [session(1), session(2, { publish_ready: false })], recipes);
    expect(defaultTarget(targets, 2)?.key).toBe("session:2");
    expect(defaultTarget(targets, 99)?.key).toBe("session:1");
  });
});

describe("routes", () => {
  it("retries through the proxy upstream only when it is another address", () => {
    const s = session(32);
    expect(gatewayRoute(s)).toEqual({ base: "http://127.0.0.1:8832/v1", destination: "session-gateway" });
    expect(retryRoute(s, gatewayRoute(s))).toEqual({ base: "http://127.0.0.1:8787/m/32/v1", destination: "proxy-upstream" });
    expect(retryRoute(session(32, { proxy_upstream: "http://127.0.0.1:8832/" }), gatewayRoute(s))).toBeNull();
    expect(retryRoute(session(32, { proxy_upstream: "" }), gatewayRoute(s))).toBeNull();
    expect(retryRoute(session(32, { proxy_upstream: "file:///tmp/x" }), gatewayRoute(s))).toBeNull();
  });

  it.each([
    [{ network: true } as const, true],
    [{ status: 502 }, true],
    [{ status: 503 }, true],
    [{ status: 504 }, true],
    [{ status: 400 }, false],
    [{ status: 401 }, false],
    [{ status: 500 }, false],
  ])("failure %j is worth another address: %s", (f, yes) => expect(failedToReach(f)).toBe(yes));
});

describe("speed and reports", () => {
  it("shows tokens per second only after 200 ms from the first token", () => {
    expect(tokenRate(5, null, 1000)).toBeNull();
    expect(tokenRate(5, 1000, 1200)).toBeNull();
    expect(tokenRate(60, 1000, 1300)).toBeCloseTo(200);
    expect(tokenRate(0, 1000, 2000)).toBeNull();
  });

  const measured = { startedAt: 1000, firstTokenAt: 1500, endedAt: 3500, tokens: 41 };

  it("bench prefers the server's timings and reports ttft from the page", () => {
    const body = benchBody(measured, {
      usage: { prompt_tokens: 30, completion_tokens: 40 },
      timings: { prompt_n: 31, prompt_per_second: 620, predicted_n: 41, predicted_per_second: 19.5 },
    });
    expect(body).toEqual({ prompt_tok_s: 620, decode_tok_s: 19.5, ttft_s: 0.5, prompt_n: 31, predicted_n: 41, source: "chat" });
  });

  it("bench falls back to the page's measures, leaving out what it cannot know", () => {
    expect(benchBody(measured, { usage: null, timings: null })).toEqual({ decode_tok_s: 20, ttft_s: 0.5, predicted_n: 41, source: "chat" });
    expect(benchBody(measured, { usage: { prompt_tokens: 100, completion_tokens: null }, timings: null })).toMatchObject({ prompt_tok_s: 200, prompt_n: 100 });
    expect(benchBody({ ...measured, firstTokenAt: null, tokens: 0 }, { usage: null, timings: null })).toBeNull();
  });

  it("usage only when the server counted tokens", () => {
    expect(usageBody({ usage: { prompt_tokens: 30, completion_tokens: 40 }, timings: null }, "m")).toEqual({ prompt_tokens: 30, completion_tokens: 40, model: "m", source: "chat" });
    expect(usageBody({ usage: null, timings: { prompt_n: 5, prompt_per_second: null, predicted_n: 7, predicted_per_second: null } }, "m")).toMatchObject({ prompt_tokens: 5, completion_tokens: 7 });
    expect(usageBody({ usage: null, timings: null }, "m")).toBeNull();
  });
});

describe("streamed Markdown blocks", () => {
  /** The blocks completed when the text arrives one character at a time, and what is left. */
  function blocksOf(text: string): { blocks: string[]; rest: string } {
    const b = new MarkdownBlocks();
    const blocks: string[] = [];
    for (const ch of text) blocks.push(...b.push(ch));
    return { blocks, rest: b.flush() };
  }

  it("closes a block at a blank line and a code block at its closing fence, never inside code", () => {
    const text = "Primo paragrafo.\n\n```js\nconst a = 1;\n\nconst b = 2;\n```\ncoda";
    expect(blocksOf(text)).toEqual({
      blocks: ["Primo paragrafo.\n\n", "```js\nconst a = 1;\n\nconst b = 2;\n```\n"],
      rest: "coda",
    });
  });

  it("reads the same blocks whatever the pieces", () => {
    const text = "a\n\n\n~~~~\n```\n~~~\n\nstill code\n~~~~\nb\nc\n\nd";
    const whole = new MarkdownBlocks();
    const once = [...whole.push(text), whole.flush()];
    for (let cut = 1; cut < text.length; cut++) {
      const b = new MarkdownBlocks();
      expect([...b.push(text.slice(0, cut)), ...b.push(text.slice(cut)), b.flush()], `cut at ${cut}`).toEqual(once);
    }
    // A shorter or other marker does not close the fence.
    expect(once).toEqual(["a\n\n", "\n~~~~\n```\n~~~\n\nstill code\n~~~~\n", "b\nc\n\n", "d"]);
  });

  it("keeps only the open block pending", () => {
    const b = new MarkdownBlocks();
    b.push("uno\n\ndue tre");
    expect(b.pending).toBe("due tre");
  });
});
