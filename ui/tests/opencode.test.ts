import { describe, expect, it } from "vitest";
import { registerInOpenCode } from "../src/flows/opencode";
import type { GatewayDeps } from "../src/flows/gateway";
import {
  isVisionModel,
  kOpenCodeIncompatible,
  kOpenCodeNotReady,
  kOpenCodeWebMode,
  openCodeArgs,
  openCodeButtonLabel,
  openCodeButtonShown,
  openCodeRefusal,
} from "../src/logic/opencode";
import { readSession, type Recipe, type Session } from "../src/logic/session";

const session = (p: Partial<Session> = {}): Session =>
  readSession({ id: 32, status: "running", publish_ready: true, alias: "qwen", proxy_upstream: "http://127.0.0.1:18000/v1/", ...p })!;
const r = (p: Partial<Recipe> = {}): Recipe => ({ id: "plain-llm", ...p });

describe("vision model detection", () => {
  it.each([
    ["nothing visual", r(), "plain-llm", false],
    ["OpenCode attachment", r({ opencode: { attachment: true } }), "x", true],
    ["OpenCode modalities with Image in any case", r({ opencode: { input_modalities: ["Text", "Image"] } }), "x", true],
    ["OpenCode modalities with video", r({ opencode: { input_modalities: ["video"] } }), "x", true],
    ["OpenCode modalities without pictures", r({ opencode: { input_modalities: ["text", "audio"] } }), "x", false],
    ["model type containing vlm", r({ model_types: ["text_vlm"] }), "x", true],
    ["model type m2t", r({ model_type: "m2t" }), "x", true],
    ["model type m2t-extended is not m2t", r({ model_type: "m2t-extended" }), "x", false],
    ["engine containing vlm", r({ engine: "lmdeploy-vlm" }), "x", true],
    ["recipe input modalities", r({ input_modalities: ["text", "image"] }), "x", true],
    ["inference-server input modalities", r({ inference_server: { input_modalities: ["VIDEO"] } }), "x", true],
    ["id vlm at the start", null, "vlm-7b", true],
    ["id vlm between underscores", null, "intern_vlm_2", true],
    ["id vlm at the end", null, "mini-vlm", true],
    ["id vlm inside a word", null, "fastvlmx", false],
    ["id qwen-vl", null, "qwen-vl-chat", true],
    ["id qwen25-vl", null, "Qwen25-VL-7B", true],
    ["id qwen3.5-vl is not qwen + digits + -vl", null, "qwen3.5-vl", false],
    ["id llava", null, "llava-1.6", true],
    ["id vision", null, "llama-3.2-Vision", true],
    ["id glm53flash-usl", null, "glm53flash-usl-fp8", true],
    ["id qwen38-usl", null, "x-qwen38-usl", true],
    ["the id rule also holds with a recipe", r({ id: "llava-13b" }), "llava-13b", true],
  ])("%s → %s", (_, recipe, id, want) => expect(isVisionModel(recipe, id)).toBe(want));
});

describe("OpenCode arguments", () => {
  const gw = "http://127.0.0.1:8832/v1";
  const base = {
    providerId: "norvaai_s32",
    providerName: "NorvaAI #32",
    modelId: "qwen",
    displayName: "NorvaAI #32 · qwen",
    baseUrl: "http://127.0.0.1:18000/v1",
    apiKey: "cp-key",
    context: 131072,
    output: 32768,
    setDefault: true,
    vision: false,
  };
  it.each([
    ["text model, recipe without limits", session(), r(), base],
    ["text model with the recipe's limits", session(), r({ context_window: 32768, max_output_tokens: 8192 }), { ...base, context: 32768, output: 8192 }],
    ["limits that are not positive integers count as absent", session(), r({ context_window: -1, max_output_tokens: 1.5 }), base],
    [
      "vision without limits: 128000/16384, text and image",
      session(),
      r({ id: "llava-7b" }),
      { ...base, displayName: "NorvaAI #32 · qwen · M2T", context: 128000, output: 16384, vision: true, inputModalities: ["text", "image"] },
    ],
    [
      "vision keeps the recipe's limits",
      session(),
      r({ opencode: { attachment: true }, context_window: 65536, max_output_tokens: 4096 }),
      { ...base, displayName: "NorvaAI #32 · qwen · M2T", context: 65536, output: 4096, vision: true, inputModalities: ["text", "image"] },
    ],
    [
      "OpenCode modalities lower-cased, text first, image added when no picture",
      session(),
      r({ opencode: { attachment: true, input_modalities: ["Audio"] } }),
      { ...base, displayName: "NorvaAI #32 · qwen · M2T", context: 128000, output: 16384, vision: true, inputModalities: ["text", "audio", "image"] },
    ],
    [
      "OpenCode modalities with video need no image",
      session(),
      r({ opencode: { input_modalities: ["VIDEO", "text"] } }),
      { ...base, displayName: "NorvaAI #32 · qwen · M2T", context: 128000, output: 16384, vision: true, inputModalities: ["text", "video"] },
    ],
    [
      "no OpenCode list, video mentioned by the recipe's modalities",
      session(),
      r({ input_modalities: ["image", "Video"] }),
      { ...base, displayName: "NorvaAI #32 · qwen · M2T", context: 128000, output: 16384, vision: true, inputModalities: ["text", "image", "video"] },
    ],
    [
      "video model: 8192/4096 whatever the recipe says, not the default model",
      session({ alias: "" }),
      r({ model_types: ["text_to_video"], context_window: 100000, max_output_tokens: 50000 }),
      { ...base, modelId: "tarvex-model", displayName: "NorvaAI #32 · tarvex-model · T2V Vast", context: 8192, output: 4096, setDefault: false },
    ],
    [
      "image-to-video with image input: vision and video",
      session(),
      r({ model_types: ["image_to_video"], input_modalities: ["image"] }),
      {
        ...base,
        displayName: "NorvaAI #32 · qwen · M2T · T2V Vast",
        context: 8192,
        output: 4096,
        setDefault: false,
        vision: true,
        inputModalities: ["text", "image", "video"],
      },
    ],
    ["recipe unavailable, text model: the defaults", session(), null, base],
    [
      "recipe unavailable, vision by id: capped defaults, text and image",
      session({ recipe_id: "qwen2-vl-7b" }),
      null,
      { ...base, displayName: "NorvaAI #32 · qwen · M2T", context: 128000, output: 16384, vision: true, inputModalities: ["text", "image"] },
    ],
    ["no proxy upstream: the gateway's address", session({ proxy_upstream: "" }), r(), { ...base, baseUrl: gw }],
  ])("%s", (_, s, recipe, want) => expect(openCodeArgs(s, recipe, gw, "cp-key")).toEqual(want));

  it("an empty control-plane key becomes the placeholder", () => {
    expect(openCodeArgs(session(), r(), gw, "").apiKey).toBe("local-no-key");
  });
});

describe("the OpenCode button and its refusals", () => {
  const speech = r({ speech: { kind: "tts" } });
  const image = r({ model_types: ["text_to_image"] });
  it.each([
    ["ready text session", session(), r(), true, "OpenCode"],
    ["vision session", session({ recipe_id: "llava-7b" }), null, true, "OpenCode · M2T"],
    ["not publish-ready", session({ publish_ready: false }), r(), false, "OpenCode"],
    ["speech", session(), speech, false, "OpenCode"],
    ["image", session(), image, false, "OpenCode"],
    ["application", session({ application_url: "https://app" }), r(), false, "OpenCode"],
    ["no proxy upstream", session({ proxy_upstream: "" }), r(), false, "OpenCode"],
    ["speech by the session's kind, recipe unknown", session({ kind: "speech" }), null, false, "OpenCode"],
    ["image by the session's kind", session({ kind: "image" }), null, false, "OpenCode"],
    ["application by the session's kind", session({ kind: "application" }), null, false, "OpenCode"],
  ])("%s: shown %s", (_, s, recipe, shown, label) => {
    expect(openCodeButtonShown(s, recipe)).toBe(shown);
    expect(openCodeButtonLabel(s, recipe)).toBe(label);
  });

  it.each([
    [session(), speech, true, kOpenCodeIncompatible],
    [session({ kind: "speech" }), null, true, kOpenCodeIncompatible],
    [session({ application_url: "https://app" }), r(), true, kOpenCodeIncompatible],
    [session({ publish_ready: false }), r(), true, kOpenCodeNotReady],
    [session(), r(), false, kOpenCodeWebMode],
    [session(), r(), true, null],
  ])("refusal %#", (s, recipe, desktop, want) => expect(openCodeRefusal(s, recipe, desktop)).toBe(want));
});

describe("registering in OpenCode", () => {
  function deps(desktop: boolean, recipes: Recipe[] | null) {
    const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
    const d: GatewayDeps & { apiKey(): string } = {
      desktop,
      async invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
        calls.push({ cmd, args });
        if (cmd === "opencode_register_model") {
          return { ok: true, path: "/home/u/.config/opencode/opencode.jsonc", provider_id: "norvaai_s32", model_ref: "norvaai_s32/qwen", display_name: String(args?.displayName) } as T;
        }
        return { running: true } as T;
      },
      health: async () => (calls.some((c) => c.cmd === "gateway_start") ? { alias: "qwen", upstream: "http://127.0.0.1:18000", sessionId: 32, cpUrl: "http://cp:8787" } : null),
      apiUrl: () => "http://cp:8787",
      recipes: async () => recipes,
      log: () => undefined,
      sleep: async () => undefined,
      apiKey: () => "cp-key",
    };
    return { d, calls };
  }

  it("starts the gateway, registers, and reports model and file", async () => {
    const { d, calls } = deps(true, [r({ id: "qwen-72b" })]);
    const out = await registerInOpenCode(session({ recipe_id: "qwen-72b" }), d);
    expect(calls.map((c) => c.cmd)).toEqual(["gateway_start", "opencode_register_model"]);
    expect(calls[1]?.args).toMatchObject({ providerId: "norvaai_s32", baseUrl: "http://127.0.0.1:18000/v1", apiKey: "cp-key", setDefault: true });
    expect(out.status).toBe("OpenCode: norvaai_s32/qwen → /home/u/.config/opencode/opencode.jsonc");
    expect(out.lines).toEqual([
      "NorvaAI #32 · qwen",
      "Seleziona: norvaai_s32/qwen",
      "File: /home/u/.config/opencode/opencode.jsonc",
      "Riavvia OpenCode per vedere il nuovo modello.",
    ]);
  });

  it("is refused in the browser before anything runs", async () => {
    const { d, calls } = deps(false, []);
    await expect(registerInOpenCode(session(), d)).rejects.toThrow(kOpenCodeWebMode);
    expect(calls).toEqual([]);
  });
});
