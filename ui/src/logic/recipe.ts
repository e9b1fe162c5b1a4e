// A catalog recipe as the page reads it. Recipes come from the control plane,
// from a downloaded bundle or from the files built into the page: all of it is
// outside input, so every member is checked for its type before it is used.

import { acceptExternalUrl } from "./links";

export type Obj = Record<string, unknown>;

/** Requirement members that may sit under `hardware` or directly on the recipe. */
export const kHardwareMembers = [
  "num_gpus",
  "min_vram_gb",
  "min_ram_gb",
  "min_disk_gb",
  "min_cpu_cores",
  "cuda_min",
  "disk_type",
  "min_pcie_gbs",
  "gpu_names",
  "gpu_class",
] as const;

export interface Recipe {
  id: string;
  model_id?: string;
  display_name?: string;
  alias?: string;
  description?: string;
  engine?: string;
  /** Always set after normalisation ("text_llm" unless the recipe says otherwise). */
  model_type: string;
  model_types?: string[];
  launch?: string;
  checkpoint?: string;
  measured_at?: string;
  advanced_only?: boolean;
  abliterated?: boolean;
  hardware?: Obj;
  inference_server?: Obj;
  speech?: Obj;
  application?: Obj;
  rating?: Obj;
  links?: Obj;
  license?: Obj;
  [member: string]: unknown;
}

export function isObj(v: unknown): v is Obj {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function str(v: unknown): string | undefined {
  return typeof v === "string" ? v : undefined;
}

export function strList(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

const kTextMembers = ["model_id", "display_name", "alias", "description", "engine", "model_type", "launch", "checkpoint", "measured_at"] as const;
const kObjectMembers = ["hardware", "inference_server", "speech", "application", "rating", "links", "license"] as const;

function defaultModelType(speech: Obj | undefined): string {
  if (!speech) return "text_llm";
  return speech.kind === "stt" ? "speech_to_text" : "text_to_speech";
}

/**
 * One recipe from outside, or null when it has no usable id. Requirement
 * members under `hardware` are copied to the top level (they win over a top-level
 * copy), and a missing `model_type` gets its default.
 */
export function normaliseRecipe(raw: unknown): Recipe | null {
  if (!isObj(raw)) return null;
  const id = str(raw.id);
  if (!id) return null;
  // Members of the wrong type are set to undefined rather than deleted:
  // deleting turns the object into a slow dictionary for every later read.
  const out: Obj = { ...raw };
  for (const k of kTextMembers) if (k in out && typeof out[k] !== "string") out[k] = undefined;
  for (const k of kObjectMembers) if (k in out && !isObj(out[k])) out[k] = undefined;
  if (out.model_types !== undefined) out.model_types = strList(out.model_types);
  if (out.advanced_only !== undefined && out.advanced_only !== true) out.advanced_only = false;
  if (out.abliterated !== undefined && out.abliterated !== true) out.abliterated = false;
  const hw = out.hardware as Obj | undefined;
  if (hw) for (const k of kHardwareMembers) if (k in hw) out[k] = hw[k];
  if (!out.model_type) out.model_type = defaultModelType(out.speech as Obj | undefined);
  return out as Recipe;
}

export function displayName(r: Recipe): string {
  return r.display_name || r.id;
}

/** Service kinds: `model_types` when given, else `model_type`. */
export function recipeTypes(r: Recipe): string[] {
  if (r.model_types && r.model_types.length > 0) return r.model_types;
  return [r.model_type || "text_llm"];
}

function appRuntime(r: Recipe): string {
  return str(r.application?.runtime) ?? "";
}

export function speechRuntime(r: Recipe): string {
  return str(r.speech?.runtime) ?? "";
}

export const kPiperRuntime = "norva_speech";
export const kQwenTtsRuntime = "qwen3_tts";

export function isAgentPlatform(r: Recipe): boolean {
  return appRuntime(r) === "agent_environment";
}

export function isCodingTool(r: Recipe): boolean {
  return appRuntime(r) === "local_coding_tool";
}

/** The local web application that this program builds and runs in Docker. */
export function isLocalApplication(r: Recipe): boolean {
  return appRuntime(r) === "docker_local_remote_endpoints";
}

/** What the "Applicazioni" service type matches. */
export function isApplication(r: Recipe): boolean {
  if (isAgentPlatform(r) || isCodingTool(r)) return false;
  return r.engine === "application" || recipeTypes(r).includes("application") || r.application !== undefined;
}

export function agentTarget(r: Recipe): string {
  return str(r.application?.target) ?? "local";
}

/** Inference-server platforms, lower case. */
export function serverPlatforms(r: Recipe): string[] {
  return strList(r.inference_server?.platforms).map((p) => p.toLowerCase());
}

const kAbliteratedWords = /abliterat|uncensor|heretic/i;

// Recipes are not changed after they are read, so what filters ask of every
// recipe on every change is worked out once per recipe.
const kAbliterated = new WeakMap<Recipe, boolean>();
const kKinds = new WeakMap<Recipe, DeploymentKind>();

export function isAbliterated(r: Recipe): boolean {
  let v = kAbliterated.get(r);
  if (v === undefined) {
    v = r.abliterated === true || [r.id, r.model_id, r.alias, r.display_name, r.checkpoint].some((x) => !!x && kAbliteratedWords.test(x));
    kAbliterated.set(r, v);
  }
  return v;
}

export type DeploymentKind = "docker" | "native" | "cloud" | "reference";

export const kDeploymentKinds: readonly DeploymentKind[] = ["docker", "native", "cloud", "reference"];

export const kDeploymentLabels: Record<DeploymentKind, string> = {
  docker: "Locale Docker",
  native: "Locale nativo",
  cloud: "Cloud",
  reference: "Solo riferimento",
};

export function deploymentKind(r: Recipe): DeploymentKind {
  let k = kKinds.get(r);
  if (k === undefined) {
    k = kindOf(r);
    kKinds.set(r, k);
  }
  return k;
}

function kindOf(r: Recipe): DeploymentKind {
  if (isAgentPlatform(r)) return agentTarget(r) === "ssh" ? "cloud" : "docker";
  if (r.launch === "local") {
    const rt = speechRuntime(r);
    if (appRuntime(r).includes("docker") || rt === kPiperRuntime || rt === kQwenTtsRuntime || serverPlatforms(r).includes("docker")) {
      return "docker";
    }
    return "native";
  }
  if (r.launch === "vast" || r.launch === "cloud") return "cloud";
  return "reference";
}

/** Stars 1..5, or null for an unrated recipe. */
export function stars(r: Recipe): number | null {
  const s = r.rating?.stars;
  return typeof s === "number" && Number.isFinite(s) && s >= 1 && s <= 5 ? s : null;
}

export interface RecipeLink {
  /** What the link leads to, as the card shows it. */
  label: string;
  url: string;
}

const kLinkLabels: [string, string][] = [
  ["weights", "Pesi del modello"],
  ["source", "Sorgente"],
  ["docs", "Documentazione"],
  ["release", "Note di rilascio"],
  ["providers", "Configurare i provider"],
  ["license", "Licenza"],
];

function acceptedUrl(v: unknown): string | null {
  if (typeof v !== "string") return null;
  try {
    return acceptExternalUrl(v);
  } catch {
    return null;
  }
}

/**
 * The links of a recipe that pass the page's link rule, in a fixed order,
 * without repeats. Anything else (other schemes, broken addresses, non-text)
 * is left out rather than shown as a dead or dangerous link.
 */
export function recipeLinks(r: Recipe): RecipeLink[] {
  const out: RecipeLink[] = [];
  const seen = new Set<string>();
  const push = (label: string, raw: unknown) => {
    const url = acceptedUrl(raw);
    if (url && !seen.has(url)) {
      seen.add(url);
      out.push({ label, url });
    }
  };
  const links = r.links ?? {};
  for (const [key, label] of kLinkLabels) push(label, links[key]);
  push("Licenza", r.license?.url);
  push("Documentazione del server", r.inference_server?.docs_url);
  return out;
}
