// Registering a session's model in OpenCode: which sessions may, which models
// take pictures, and the arguments of `opencode_register_model`.

import { kDefaultAlias, normaliseUpstream } from "./gateway";
import { kPlaceholderApiKey } from "./keys";
import {
  isApplicationSession,
  isImageSession,
  isSpeechSession,
  isVideoRecipe,
  modelTypes,
  stringList,
  type Recipe,
  type Session,
} from "./session";

export const kOpenCodeIncompatible = "Sessione non compatibile con OpenCode: usare l'API dedicata.";
export const kOpenCodeNotReady = "Sessione non publish_ready";
export const kOpenCodeWebMode = "La registrazione in OpenCode è disponibile solo nell'applicazione desktop, non dal browser.";

export const kDefaultContext = 131072;
export const kDefaultOutput = 32768;
export const kVisionContext = 128000;
export const kVisionOutput = 16384;
export const kVideoContext = 8192;
export const kVideoOutput = 4096;

const lower = (list: readonly string[]) => list.map((x) => x.toLowerCase());
const hasImageOrVideo = (list: readonly string[]) => lower(list).some((m) => m === "image" || m === "video");

/** Recipe-id fragments that mark a model taking pictures even without catalog data. */
export function visionById(recipeId: string): boolean {
  const id = recipeId.toLowerCase();
  if (/(^|[-_])vlm($|[-_])/.test(id)) return true;
  if (/qwen\d*-vl/.test(id)) return true;
  return ["llava", "vision", "glm53flash-usl", "qwen38-usl"].some((part) => id.includes(part));
}

/** A vision model, from the recipe when there is one and from the recipe id in any case. */
export function isVisionModel(recipe: Recipe | null, recipeId: string): boolean {
  if (recipe) {
    const oc = recipe.opencode;
    if (oc && typeof oc === "object") {
      if (oc.attachment === true) return true;
      if (hasImageOrVideo(stringList(oc.input_modalities))) return true;
    }
    if (lower(modelTypes(recipe)).some((t) => t.includes("vlm") || t === "m2t")) return true;
    const engines = [recipe.engine, recipe.inference_server?.name].filter((x): x is string => typeof x === "string");
    if (engines.some((e) => e.toLowerCase().includes("vlm"))) return true;
    if (hasImageOrVideo(stringList(recipe.input_modalities))) return true;
    if (hasImageOrVideo(stringList(recipe.inference_server?.input_modalities))) return true;
  }
  return visionById(recipeId || recipe?.id || "");
}

/** Publish-ready, not an application, speech or image model, and reachable through a proxy upstream. */
export function openCodeButtonShown(s: Session, recipe: Recipe | null): boolean {
  if (!s.publish_ready) return false;
  if (isApplicationSession(s, recipe) || isSpeechSession(s, recipe) || isImageSession(s, recipe)) return false;
  return typeof s.proxy_upstream === "string" && s.proxy_upstream.trim() !== "";
}

export function openCodeButtonLabel(s: Session, recipe: Recipe | null): string {
  return isVisionModel(recipe, s.recipe_id ?? "") ? "OpenCode · M2T" : "OpenCode";
}

/** The refusal of the OpenCode flow, or null when the session may be registered. */
export function openCodeRefusal(s: Session, recipe: Recipe | null, desktop: boolean): string | null {
  if (isSpeechSession(s, recipe) || isApplicationSession(s, recipe)) return kOpenCodeIncompatible;
  if (!s.publish_ready) return kOpenCodeNotReady;
  if (!desktop) return kOpenCodeWebMode;
  return null;
}

export interface OpenCodeArgs {
  providerId: string;
  providerName: string;
  modelId: string;
  displayName: string;
  baseUrl: string;
  apiKey: string;
  context: number;
  output: number;
  setDefault: boolean;
  vision: boolean;
  inputModalities?: string[];
}

function positiveInt(v: unknown): number | null {
  return typeof v === "number" && Number.isSafeInteger(v) && v > 0 ? v : null;
}

function pushOnce(list: string[], item: string): void {
  if (!list.includes(item)) list.push(item);
}

function visionModalities(recipe: Recipe | null): string[] {
  if (!recipe) return ["text", "image"];
  const declared = lower(stringList(recipe.opencode?.input_modalities));
  if (declared.length > 0) {
    const out: string[] = ["text"];
    for (const m of declared) pushOnce(out, m);
    if (!out.includes("image") && !out.includes("video")) out.push("image");
    return out;
  }
  const out = ["text", "image"];
  const mentions = [...stringList(recipe.input_modalities), ...stringList(recipe.inference_server?.input_modalities), ...modelTypes(recipe)];
  if (mentions.some((m) => m.toLowerCase().includes("video"))) out.push("video");
  return out;
}

/**
 * The arguments for a session. `recipe` is the session's recipe from the
 * catalog, or null when the catalog could not be read. `gatewayUrl` is the
 * address of the session's gateway, used when it has no proxy upstream.
 */
export function openCodeArgs(s: Session, recipe: Recipe | null, gatewayUrl: string, apiKey: string): OpenCodeArgs {
  const alias = s.alias && s.alias.trim() !== "" ? s.alias : kDefaultAlias;
  const vision = isVisionModel(recipe, s.recipe_id ?? "");
  const video = isVideoRecipe(recipe);
  let context: number;
  let output: number;
  if (video) {
    context = kVideoContext;
    output = kVideoOutput;
  } else if (recipe) {
    context = positiveInt(recipe.context_window) ?? (vision ? kVisionContext : kDefaultContext);
    output = positiveInt(recipe.max_output_tokens) ?? (vision ? kVisionOutput : kDefaultOutput);
  } else {
    context = vision ? Math.min(kDefaultContext, kVisionContext) : kDefaultContext;
    output = vision ? Math.min(kDefaultOutput, kVisionOutput) : kDefaultOutput;
  }
  const proxy = typeof s.proxy_upstream === "string" ? normaliseUpstream(s.proxy_upstream) : "";
  const args: OpenCodeArgs = {
    providerId: `norvaai_s${s.id}`,
    providerName: `NorvaAI #${s.id}`,
    modelId: alias,
    displayName: `NorvaAI #${s.id} · ${alias}${vision ? " · M2T" : ""}${video ? " · T2V Vast" : ""}`,
    baseUrl: proxy ? `${proxy}/v1` : gatewayUrl,
    apiKey: apiKey || kPlaceholderApiKey,
    context,
    output,
    setDefault: !video,
    vision,
  };
  if (vision) args.inputModalities = visionModalities(recipe);
  return args;
}

export interface OpenCodeResult {
  path: string;
  model_ref: string;
  display_name: string;
}

export function openCodeStatusLine(r: OpenCodeResult): string {
  return `OpenCode: ${r.model_ref} → ${r.path}`;
}
