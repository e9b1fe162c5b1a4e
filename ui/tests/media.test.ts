import { describe, expect, it } from "vitest";
import {
  generationRequest,
  kBadMediaAddress,
  kBadMediaData,
  kLocalFileResult,
  kMimeRefused,
  kNoMediaResult,
  mediaKind,
  readMediaResult,
} from "../src/logic/media";
import type { Recipe, Session } from "../src/logic/session";

const png = "iVBORw0KGgo=";

describe("image and video models", () => {
  it.each([
    [{ id: "a", model_type: "text_to_image" }, null, "image"],
    [{ id: "a", model_type: "image_to_video" }, null, "video"],
    [{ id: "a", model_types: ["text_llm", "text_to_video"] }, null, "video"],
    [{ id: "a", model_type: "text_llm", output_modalities: ["Image"] }, null, "image"],
    [{ id: "a", model_type: "text_llm", inference_server: { output_modalities: ["video"] } }, null, "video"],
    [{ id: "a", model_type: "vlm", input_modalities: ["image", "text"] }, null, null],
    [{ id: "a", model_type: "text_llm" }, null, null],
    [null, { id: 1, kind: "image" }, "image"],
    [null, { id: 1, model_types: ["text_to_video"] }, "video"],
    [null, { id: 1, kind: "text" }, null],
  ] as [Recipe | null, Session | null, string | null][])("recipe %j session %j → %s", (recipe, s, kind) => {
    expect(mediaKind(s, recipe)).toBe(kind);
  });

  it("builds the two generation requests with their time-outs", () => {
    expect(generationRequest("image", "m", "un gatto")).toEqual({
      path: "images/generations",
      body: { model: "m", prompt: "un gatto", size: "1024x1024", num_inference_steps: 12, n: 1 },
      timeoutMs: 600_000,
      timeoutMessage: "Timeout generazione immagine.",
    });
    expect(generationRequest("video", "m", "onde")).toEqual({
      path: "videos/generations",
      body: { model: "m", prompt: "onde", n: 1 },
      timeoutMs: 1_800_000,
      timeoutMessage: "Timeout generazione video.",
    });
  });
});

describe("generation results", () => {
  it.each([
    [{ data: [{ b64_json: png, mime_type: "image/png" }] }, "image", `data:image/png;base64,${png}`, "image"],
    [{ data: [{ b64_json: png }] }, "image", `data:image/png;base64,${png}`, "image"],
    [{ data: [{ b64_json: "AAAA" }] }, "video", "data:video/mp4;base64,AAAA", "video"],
    [{ b64_json: "AAAA", mime_type: "Video/WebM; codecs=vp9" }, "video", "data:video/webm;base64,AAAA", "video"],
    [{ data: [{ b64_json: "AA AA\n", mime_type: "image/jpeg" }] }, "image", "data:image/jpeg;base64,AAAA", "image"],
    [{ data: [{ url: "https://cdn.example.org/a.png" }] }, "image", "https://cdn.example.org/a.png", "image"],
    [{ url: "http://127.0.0.1:9000/out.mp4" }, "video", "http://127.0.0.1:9000/out.mp4", "video"],
  ] as const)("shows %j", (answer, wanted, src, kind) => {
    const r = readMediaResult(answer, wanted);
    expect(r.src).toBe(src);
    expect(r.kind).toBe(kind);
  });

  it.each([
    [{ data: [{ b64_json: png, mime_type: "text/html" }] }, kMimeRefused],
    [{ data: [{ b64_json: png, mime_type: "image/svg+xml" }] }, kMimeRefused],
    [{ data: [{ b64_json: png, mime_type: "application/octet-stream" }] }, kMimeRefused],
    [{ data: [{ b64_json: "PHN2Zz4=<script>" }] }, kBadMediaData],
    [{ data: [{ url: "file:///Users/me/out.png" }] }, kLocalFileResult],
    [{ data: [{ url: "javascript:alert(1)" }] }, kLocalFileResult],
    [{ data: [{ url: "JavaScript:alert(1)" }] }, kLocalFileResult],
    [{ data: [{ url: "data:text/html,<script>alert(1)</script>" }] }, kLocalFileResult],
    [{ data: [{ url: "/relative/out.png" }] }, kBadMediaAddress],
    [{ data: [] }, kNoMediaResult],
    [{ data: [{ revised_prompt: "x" }] }, kNoMediaResult],
    ["text", kNoMediaResult],
  ])("refuses %j", (answer, message) => {
    expect(() => readMediaResult(answer, "image")).toThrow(message);
  });

  it("the file: message is the one users know", () => {
    expect(kLocalFileResult).toBe("Il server ha restituito un file locale, non riproducibile dal client.");
  });
});
