// "NAS modelli": the control plane's private model store as the page reads
// it (store machine, models, jobs, folders), what the page sends to it, and
// the figures shown before a model is copied to this computer.

import { list, num, record, str } from "./read";

export type StoreStatus = "absent" | "creating" | "running" | "destroying";

export interface Store {
  status: StoreStatus;
  country: string;
  diskGb: number | null;
  usedGb: number | null;
  freeGb: number | null;
  usdH: number | null;
  since: string;
}

export interface StoreEntry {
  id: number;
  repo: string;
  modelId: string;
  revision: string;
  source: string;
  sizeBytes: number | null;
  path: string;
  verified: boolean;
  verifiedAt: string;
  local: boolean;
}

export interface StoreJob {
  id: number;
  kind: string;
  status: "running" | "done" | "failed" | string;
  progress: number;
  bytesTotal: number | null;
  bytesDone: number | null;
  etaS: number | null;
  repo: string;
  sessionId: number | null;
  entryId: number | null;
  error: string;
}

export interface Country {
  code: string;
  name: string;
  usdH: number | null;
  available: boolean;
}

export interface BrowseItem {
  name: string;
  dir: boolean;
  sizeBytes: number | null;
  modifiedAt: string;
}

function id(v: unknown): number | null {
  return typeof v === "number" && Number.isSafeInteger(v) ? v : null;
}

const kStoreStatuses: readonly StoreStatus[] = ["absent", "creating", "running", "destroying"];

export function readStore(v: unknown): Store {
  const s = record(v);
  const status = kStoreStatuses.includes(s.status as StoreStatus) ? (s.status as StoreStatus) : "absent";
  return { status, country: str(s.country), diskGb: num(s.disk_gb), usedGb: num(s.used_gb), freeGb: num(s.free_gb), usdH: num(s.usd_h), since: str(s.since) };
}

export function readEntry(v: unknown): StoreEntry | null {
  const e = record(v);
  const entryId = id(e.id);
  if (entryId === null) return null;
  const locations = list(e.locations).filter((l): l is string => typeof l === "string");
  const sizeGb = num(e.size_gb);
  return {
    id: entryId,
    repo: str(e.repo),
    modelId: str(e.model_id),
    revision: str(e.revision),
    source: str(e.source),
    sizeBytes: num(e.size_bytes) ?? (sizeGb !== null ? sizeGb * 1024 ** 3 : null),
    path: str(e.path),
    verified: e.status === "verified",
    verifiedAt: str(e.verified_at),
    local: e.local_copy === true || locations.includes("local"),
  };
}

export function readJob(v: unknown): StoreJob | null {
  const j = record(v);
  const jobId = id(j.id);
  if (jobId === null) return null;
  const progress = num(j.progress) ?? 0;
  return {
    id: jobId,
    kind: str(j.kind),
    status: str(j.status),
    progress: Math.min(1, Math.max(0, progress)),
    bytesTotal: num(j.bytes_total),
    bytesDone: num(j.bytes_done),
    etaS: num(j.eta_s),
    repo: str(j.repo),
    sessionId: id(j.session_id),
    entryId: id(j.entry_id),
    error: str(j.error),
  };
}

export interface ModelCache {
  store: Store;
  entries: StoreEntry[];
  jobs: StoreJob[];
}

/** `/v1/model-cache`: the store, its models and its jobs (newest job first). */
export function readModelCache(v: unknown): ModelCache {
  const r = record(v);
  const entries = list(r.entries).map(readEntry).filter((e): e is StoreEntry => e !== null);
  const jobs = list(r.jobs).map(readJob).filter((j): j is StoreJob => j !== null).sort((a, b) => b.id - a.id);
  return { store: readStore(r.store), entries, jobs };
}

export function readCountries(v: unknown): Country[] {
  return list(record(v).countries)
    .map((c) => record(c))
    .filter((c) => typeof c.code === "string" && c.code !== "")
    .map((c) => ({ code: str(c.code), name: str(c.name) || str(c.code), usdH: num(c.usd_h), available: c.available !== false }));
}

export function readBrowse(v: unknown): { path: string; items: BrowseItem[] } {
  const r = record(v);
  const items = list(r.entries)
    .map((i) => record(i))
    .filter((i) => typeof i.name === "string" && i.name !== "")
    .map((i) => ({ name: str(i.name), dir: i.kind === "dir", sizeBytes: num(i.size_bytes), modifiedAt: str(i.modified_at) }));
  return { path: str(r.path) || "/", items };
}

// ---------------------------------------------------------------- requests

export const kDiskMinGb = 50;
export const kDiskMaxGb = 10000;
export const kDefaultDiskGb = 500;

export const kBadDisk = `Disco del NAS: indica un numero intero di GB tra ${kDiskMinGb} e ${kDiskMaxGb}.`;
export const kNoCountry = "Scegli il paese della macchina del NAS.";
export const kBadRepo = "Repository non valido: scrivi organizzazione/nome (lettere, cifre, - _ .).";
export const kBadRevision = "Revisione non valida: lettere, cifre, - _ . / (al massimo 100 caratteri).";
export const kNoSession = "Scegli la sessione da cui copiare i pesi.";

export type Checked<T> = { ok: true; body: T } | { ok: false; error: string };

export function createStoreBody(country: string, disk: string): Checked<{ country: string; disk_gb: number }> {
  if (!country) return { ok: false, error: kNoCountry };
  const t = disk.trim();
  const n = /^\d+$/.test(t) ? Number(t) : NaN;
  if (!Number.isSafeInteger(n) || n < kDiskMinGb || n > kDiskMaxGb) return { ok: false, error: kBadDisk };
  return { ok: true, body: { country, disk_gb: n } };
}

const kRepo = /^[A-Za-z0-9][A-Za-z0-9._-]*\/[A-Za-z0-9][A-Za-z0-9._-]*$/;

export function hubCopyBody(repo: string, revision: string): Checked<{ source: "hub"; repo: string; revision?: string }> {
  const r = repo.trim();
  if (!kRepo.test(r) || r.length > 200 || r.includes("..")) return { ok: false, error: kBadRepo };
  const rev = revision.trim();
  if (rev === "") return { ok: true, body: { source: "hub", repo: r } };
  if (rev.length > 100 || !/^[A-Za-z0-9][A-Za-z0-9._/-]*$/.test(rev) || rev.includes("..")) return { ok: false, error: kBadRevision };
  return { ok: true, body: { source: "hub", repo: r, revision: rev } };
}

export function sessionCopyBody(sessionId: number | null): Checked<{ source: "session"; session_id: number }> {
  if (sessionId === null || !Number.isSafeInteger(sessionId) || sessionId <= 0) return { ok: false, error: kNoSession };
  return { ok: true, body: { source: "session", session_id: sessionId } };
}

/** The store's browse path one level into `name`, or up to the parent. */
export function childPath(path: string, name: string): string {
  return path === "/" ? `/${name}` : `${path}/${name}`;
}

export function parentPath(path: string): string {
  const i = path.lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

/** `/v1/model-cache/browse?path=…` (query encoded: names come from the control plane). */
export function browsePath(path: string): string {
  return `/v1/model-cache/browse?path=${encodeURIComponent(path)}`;
}

// ---------------------------------------------------------------- copy to this computer

export interface DownloadLink {
  url: string;
  sizeBytes: number | null;
  estimatedSeconds: number | null;
  expiresAt: string;
  files: { name: string; sizeBytes: number | null }[];
  note: string;
}

export function readDownloadLink(v: unknown): DownloadLink {
  const r = record(v);
  return {
    url: str(r.url),
    sizeBytes: num(r.size_bytes),
    estimatedSeconds: num(r.estimated_seconds),
    expiresAt: str(r.expires_at),
    files: list(r.files)
      .map((f) => record(f))
      .filter((f) => typeof f.name === "string")
      .map((f) => ({ name: str(f.name), sizeBytes: num(f.size_bytes) })),
    note: str(r.note),
  };
}

export type DiskVerdict = "fits" | "too-small" | "unknown";

/** Whether the model fits in the free space this computer reports (`local_inventory`), with a 5 % margin. */
export function diskVerdict(sizeBytes: number | null, freeBytes: number | null): DiskVerdict {
  if (sizeBytes === null || freeBytes === null) return "unknown";
  return sizeBytes * 1.05 <= freeBytes ? "fits" : "too-small";
}

/** The free space of the data directory's disk from a `local_inventory` answer, or null. */
export function freeDiskBytes(inventory: unknown): number | null {
  return num(record(record(inventory).host).disk_available_bytes);
}

// ---------------------------------------------------------------- figures

export function formatBytes(bytes: number | null): string {
  if (bytes === null || bytes < 0) return "—";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${u === 0 ? v.toFixed(0) : v.toFixed(v < 10 ? 2 : 1)} ${units[u]}`;
}

/** "45 s", "12 min", "2 h 05 min". */
export function formatDuration(seconds: number | null): string {
  if (seconds === null || !Number.isFinite(seconds) || seconds < 0) return "—";
  const s = Math.ceil(seconds);
  if (s < 60) return `${s} s`;
  const m = Math.ceil(s / 60);
  if (m < 60) return `${m} min`;
  const h = Math.floor(m / 60);
  return `${h} h ${String(m % 60).padStart(2, "0")} min`;
}

export function formatPercent(fraction: number): string {
  return `${Math.round(Math.min(1, Math.max(0, fraction)) * 100)}%`;
}
