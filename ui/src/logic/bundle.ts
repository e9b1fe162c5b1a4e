// The signed catalog bundle as the page sees it: the check applied before a
// bundle is used, the catalog state, and the decisions of the synchronisation
// with the control plane. The native side verifies the signature; these rules
// decide what the page accepts on top of that.

import { isObj, type Obj } from "./recipe";

export const kRequiredFiles = [
  "recipes.json",
  "recipes_multimodal.json",
  "recipes_applications.json",
  "recipes_audio.json",
  "recipes_coding_agents.json",
  "recipes_agent_platforms.json",
  "model_types.json",
  "gpus.json",
] as const;

/** The four files whose recipes the page shows, in reading order. */
export const kRecipeFiles = ["recipes.json", "recipes_multimodal.json", "recipes_applications.json", "recipes_audio.json"] as const;

export const kSchemaUnsupported = "schema del catalogo non supportato";
export const kVersionInvalid = "versione del catalogo non valida: ";
export const kFileMissing = "file mancante nel catalogo: ";
export const kRecipesMissing = "ricette mancanti in ";
export const kUnreadable = "catalogo non leggibile: ";
export const kVersionMismatch = "versione del catalogo diversa da quella annunciata";
export const kSyncFailed = "Aggiornamento catalogo non riuscito";
export const kStoredIgnored = "Catalogo salvato non usato dalla pagina, restano i file inclusi nell'app: ";

export type BundleFiles = Record<string, Obj>;

export interface Bundle {
  version: string;
  files: BundleFiles;
}

export type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

// year . month . day . sequence: stricter than the native store, which takes
// any four groups of digits.
const kVersionPattern = /^\d{4}\.\d{2}\.\d{2}\.\d+$/;

export function checkBundle(text: string): Checked<Bundle> {
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch (e) {
    return { ok: false, error: kUnreadable + (e instanceof Error ? e.message : String(e)) };
  }
  if (!isObj(doc) || doc.schema !== 1) return { ok: false, error: kSchemaUnsupported };
  const version = typeof doc.version === "string" ? doc.version : "";
  if (!kVersionPattern.test(version)) return { ok: false, error: kVersionInvalid + version };
  const files = isObj(doc.files) ? doc.files : {};
  for (const name of kRequiredFiles) {
    if (!isObj(files[name])) return { ok: false, error: kFileMissing + name };
  }
  for (const name of kRecipeFiles) {
    if (!Array.isArray((files[name] as Obj).recipes)) return { ok: false, error: kRecipesMissing + name };
  }
  return { ok: true, value: { version, files: files as BundleFiles } };
}

export interface CatalogState {
  source: "build" | "downloaded";
  version: string | null;
  sha256: string | null;
  files: BundleFiles;
}

export function builtInState(files: BundleFiles): CatalogState {
  return { source: "build", version: null, sha256: null, files };
}

export type StoredDecision = { state: CatalogState; log: null } | { state: null; log: string | null };

/**
 * What to do with the answer of `catalog_local` at start. Nothing stored is
 * no news; a stored bundle that the page refuses (the native store is more
 * lenient about versions) is logged so it does not go unnoticed, and the
 * built-in files stay.
 */
export function storedCatalogDecision(answer: unknown): StoredDecision {
  if (answer === null || answer === undefined) return { state: null, log: null };
  if (!isObj(answer) || typeof answer.bundle !== "string") return { state: null, log: kStoredIgnored + "risposta non valida" };
  const checked = checkBundle(answer.bundle);
  if (!checked.ok) return { state: null, log: kStoredIgnored + checked.error };
  const sha = typeof answer.sha256 === "string" ? answer.sha256.toLowerCase() : null;
  return { state: { source: "downloaded", version: checked.value.version, sha256: sha, files: checked.value.files }, log: null };
}

export interface Announcement {
  source: string;
  sha256: string;
  signature: string;
  version: string;
}

export function readAnnouncement(meta: unknown): Announcement | null {
  if (!isObj(meta)) return null;
  const s = (k: string) => (typeof meta[k] === "string" ? (meta[k] as string) : "");
  return { source: s("source"), sha256: s("sha256"), signature: s("signature"), version: s("version") };
}

/**
 * Whether the announced bundle is worth downloading: a remote bundle with a
 * well-formed digest (any letter case) and a signature, and not the catalog
 * already in use.
 */
export function shouldDownload(meta: Announcement | null, currentSha: string | null): boolean {
  if (!meta || meta.source !== "remote") return false;
  const sha = meta.sha256.toLowerCase();
  if (!/^[0-9a-f]{64}$/.test(sha)) return false;
  if (meta.signature === "") return false;
  return sha !== (currentSha ?? "").toLowerCase();
}

/** The downloaded text must pass the check and be the version that was announced. */
export function checkDownloaded(text: string, meta: Announcement): Checked<Bundle> {
  const checked = checkBundle(text);
  if (!checked.ok) return checked;
  if (checked.value.version !== meta.version) return { ok: false, error: kVersionMismatch };
  return checked;
}

/** Distinct models across the four recipe files (`model_id`, or `id` when absent). */
export function modelCount(files: BundleFiles): number {
  const ids = new Set<string>();
  for (const name of kRecipeFiles) {
    const list = files[name]?.recipes;
    if (!Array.isArray(list)) continue;
    for (const r of list) {
      if (!isObj(r)) continue;
      const id = typeof r.model_id === "string" && r.model_id ? r.model_id : typeof r.id === "string" ? r.id : "";
      if (id) ids.add(id);
    }
  }
  return ids.size;
}

export function updatedNotice(version: string, models: number): string {
  return `Catalogo aggiornato: versione ${version}, ${models} modelli`;
}

export interface CatalogLabel {
  label: string;
  title: string;
}

export function catalogLabel(state: Pick<CatalogState, "version">, onMac = true): CatalogLabel {
  if (state.version) {
    return {
      label: `Catalogo v${state.version}`,
      title: onMac ? "Catalogo scaricato dal server, firmato e salvato sul Mac" : "Catalogo scaricato dal server, firmato e salvato su questo computer",
    };
  }
  return { label: "Catalogo incluso nell'app", title: "" };
}
