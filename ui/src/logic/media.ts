// Image and video models: how they are recognised, what the two generation
// requests carry and how long they may take, and which results the page is
// willing to show. A result becomes a data URL only for an allowed media
// type, and an address only when it is http or https.

import { modelTypes, stringList, type Recipe, type Session } from "./session";

export type MediaKind = "image" | "video";

function lower(list: readonly string[]): string[] {
  return list.map((t) => t.toLowerCase());
}

function outputModalities(s: Session | null, recipe: Recipe | null): string[] {
  return lower([
    ...stringList(recipe?.output_modalities),
    ...stringList(recipe?.inference_server?.output_modalities),
    ...stringList(s?.output_modalities),
  ]);
}

/**
 * "image" or "video" for a model that generates them, by model type
 * ("text_to_image", "image_to_video", ...) or output modality; null for a
 * chat model. Video first: "image_to_video" makes videos.
 */
export function mediaKind(s: Session | null, recipe: Recipe | null): MediaKind | null {
  const types = lower([...(recipe ? modelTypes(recipe) : []), ...stringList(s?.model_types)]);
  const kind = typeof s?.kind === "string" ? s.kind.toLowerCase() : "";
  const outputs = outputModalities(s, recipe);
  if (kind === "video" || types.some((t) => t.endsWith("_to_video")) || outputs.includes("video")) return "video";
  if (kind === "image" || types.some((t) => t.endsWith("_to_image")) || outputs.includes("image")) return "image";
  return null;
}

export interface GenerationRequest {
  /** Under the model server's "/v1". */
  path: string;
  body: Record<string, unknown>;
  timeoutMs: number;
  timeoutMessage: string;
}

export const kImageTimeout = "Timeout generazione immagine.";
export const kVideoTimeout = "Timeout generazione video.";

export function generationRequest(kind: MediaKind, model: string, prompt: string): GenerationRequest {
  if (kind === "image") {
    return {
      path: "images/generations",
      body: { model, prompt, size: "1024x1024", num_inference_steps: 12, n: 1 },
      timeoutMs: 600_000,
      timeoutMessage: kImageTimeout,
    };
  }
  return { path: "videos/generations", body: { model, prompt, n: 1 }, timeoutMs: 1_800_000, timeoutMessage: kVideoTimeout };
}

export const kLocalFileResult = "Il server ha restituito un file locale, non riproducibile dal client.";
export const kMimeRefused = "Il server ha restituito un tipo di contenuto non consentito: nessuna anteprima mostrata.";
export const kBadMediaData = "Il server ha restituito dati dell'immagine o del video non validi.";
export const kBadMediaAddress = "Il server ha restituito un indirizzo non valido.";
export const kNoMediaResult = "Il server non ha restituito né un'immagine né un video.";

export const kAllowedMediaTypes: readonly string[] = ["image/png", "image/jpeg", "image/webp", "image/gif", "video/mp4", "video/webm"];

export interface MediaResult {
  kind: MediaKind;
  /** A data URL of an allowed type, or an http(s) address. */
  src: string;
  mime: string | null;
  revisedPrompt: string;
}

function record(v: unknown): Record<string, unknown> | null {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

/** `image/PNG; charset=x` → `image/png`. */
function mimeOf(v: unknown): string {
  return typeof v === "string" ? (v.split(";")[0] ?? "").trim().toLowerCase() : "";
}

/**
 * The first `data` element (or the answer itself) as something to show:
 * `b64_json` with its `mime_type` (default image/png or video/mp4) on the
 * allow-list, or an http(s) `url`. Throws with the message to show otherwise.
 */
export function readMediaResult(answer: unknown, wanted: MediaKind): MediaResult {
  const a = record(answer);
  const first = a && Array.isArray(a.data) && a.data.length > 0 ? record(a.data[0]) : a;
  if (!first) throw new Error(kNoMediaResult);
  const revisedPrompt = typeof first.revised_prompt === "string" ? first.revised_prompt : "";
  if (typeof first.b64_json === "string" && first.b64_json.trim() !== "") {
    const mime = mimeOf(first.mime_type) || (wanted === "image" ? "image/png" : "video/mp4");
    if (!kAllowedMediaTypes.includes(mime)) throw new Error(kMimeRefused);
    const b64 = first.b64_json.replace(/\s+/g, "");
    if (b64.length % 4 === 1 || !/^[A-Za-z0-9+/]*={0,2}$/.test(b64)) throw new Error(kBadMediaData);
    return { kind: mime.startsWith("video/") ? "video" : "image", src: `data:${mime};base64,${b64}`, mime, revisedPrompt };
  }
  if (typeof first.url === "string" && first.url.trim() !== "") {
    const raw = first.url.trim();
    let url: URL;
    try {
      url = new URL(raw);
    } catch {
      throw new Error(kBadMediaAddress);
    }
    // file:, javascript:, data: and every other scheme: nothing the page may load.
    if (url.protocol !== "http:" && url.protocol !== "https:") throw new Error(kLocalFileResult);
    return { kind: wanted, src: url.href, mime: null, revisedPrompt };
  }
  throw new Error(kNoMediaResult);
}
