// Control-plane sessions and catalog recipes as the gateway, "Pubblica" and
// OpenCode flows read them. Everything here comes from outside the page, so
// every member is read defensively.

export interface Session {
  id: number;
  recipe_id?: string;
  status?: string;
  publish_ready?: boolean;
  proxy_upstream?: string;
  upstream_port?: number;
  alias?: string;
  tunnel_token?: string;
  instance_id?: string;
  application_url?: string;
  /** What the session serves: "text", "image", "video", "speech" or "application". */
  kind?: string;
  /** The inference server's API name, when the control plane carries it on the session. */
  inference_api?: string;
  video_api?: string;
  [key: string]: unknown;
}

export interface Recipe {
  id: string;
  engine?: string;
  model_type?: string;
  model_types?: string[];
  context_window?: number;
  max_output_tokens?: number;
  input_modalities?: string[];
  inference_server?: { name?: string; api?: string; input_modalities?: string[]; [key: string]: unknown };
  opencode?: { attachment?: boolean; input_modalities?: string[]; [key: string]: unknown };
  speech?: unknown;
  application?: unknown;
  [key: string]: unknown;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

export function stringList(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

/** A session as far as the page can use it; null when it has no usable id. */
export function readSession(v: unknown): Session | null {
  if (!isObject(v)) return null;
  const id = typeof v.id === "number" ? v.id : typeof v.id === "string" && /^-?\d+$/.test(v.id) ? Number(v.id) : NaN;
  if (!Number.isSafeInteger(id)) return null;
  const s: Session = { ...v, id };
  for (const k of ["recipe_id", "status", "proxy_upstream", "alias", "tunnel_token", "instance_id", "application_url", "kind", "inference_api", "video_api"] as const) {
    if (v[k] !== undefined && typeof v[k] !== "string") delete s[k];
  }
  s.publish_ready = v.publish_ready === true;
  if (typeof v.upstream_port !== "number" || !Number.isInteger(v.upstream_port) || v.upstream_port < 1 || v.upstream_port > 65535) {
    delete s.upstream_port;
  }
  return s;
}

/** `/v1/sessions` answers either a list or an object holding `sessions`. */
export function readSessionList(v: unknown): Session[] {
  const list = Array.isArray(v) ? v : isObject(v) && Array.isArray(v.sessions) ? v.sessions : [];
  return list.map(readSession).filter((s): s is Session => s !== null);
}

/** `/v1/catalog/recipes` answers either a list or an object holding `recipes`. */
export function readRecipeList(v: unknown): Recipe[] {
  const list = Array.isArray(v) ? v : isObject(v) && Array.isArray(v.recipes) ? v.recipes : [];
  return list.filter((r): r is Recipe => isObject(r) && typeof r.id === "string");
}

export function modelTypes(recipe: Recipe | null | undefined): string[] {
  if (!recipe) return [];
  const many = stringList(recipe.model_types);
  if (many.length > 0) return many;
  return [text(recipe.model_type) || "text_llm"];
}

export function isApplicationRecipe(recipe: Recipe | null | undefined): boolean {
  if (!recipe) return false;
  return isObject(recipe.application) || recipe.engine === "application" || modelTypes(recipe).includes("application");
}

export function isSpeechRecipe(recipe: Recipe | null | undefined): boolean {
  if (!recipe) return false;
  const types = modelTypes(recipe);
  return isObject(recipe.speech) || recipe.engine === "speech" || types.includes("text_to_speech") || types.includes("speech_to_text");
}

/** Models whose answer is a picture ("text_to_image", "image_to_image", ...). */
export function isImageRecipe(recipe: Recipe | null | undefined): boolean {
  return modelTypes(recipe).some((t) => t.toLowerCase().endsWith("_to_image"));
}

/** A video model: one of the recipe's model types contains "video". */
export function isVideoRecipe(recipe: Recipe | null | undefined): boolean {
  return modelTypes(recipe).some((t) => t.toLowerCase().includes("video"));
}

/** Image and video models answer through "Genera" instead of "Chat". */
export function generates(recipe: Recipe | null | undefined): boolean {
  return isImageRecipe(recipe) || modelTypes(recipe).some((t) => /_to_video$/i.test(t));
}

export function isApplicationSession(s: Session, recipe: Recipe | null | undefined): boolean {
  return s.kind === "application" || text(s.application_url) !== "" || isApplicationRecipe(recipe);
}

export function isSpeechSession(s: Session, recipe: Recipe | null | undefined): boolean {
  return s.kind === "speech" || isSpeechRecipe(recipe);
}

export function isImageSession(s: Session, recipe: Recipe | null | undefined): boolean {
  return s.kind === "image" || isImageRecipe(recipe);
}

/** "Genera" instead of "Chat": the session answers with pictures or video. */
export function sessionGenerates(s: Session, recipe: Recipe | null | undefined): boolean {
  return s.kind === "image" || s.kind === "video" || generates(recipe);
}

export const kStartingStatuses: readonly string[] = ["creating", "holding", "provisioning", "probing"];

export function isRunning(s: Session): boolean {
  return s.status === "running";
}

/** Still on its way: not failed or stopped, and not yet answering through the tunnel. */
export function isStarting(s: Session): boolean {
  if (s.status !== undefined && kStartingStatuses.includes(s.status)) return true;
  return s.status === "running" && !s.publish_ready;
}

export function recipeFor(s: Session, recipes: readonly Recipe[] | null): Recipe | null {
  if (!recipes || !s.recipe_id) return null;
  return recipes.find((r) => r.id === s.recipe_id) ?? null;
}
