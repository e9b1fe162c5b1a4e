// This computer's resources as `local_inventory` reports them, read
// defensively, and the snapshot the catalog judges recipes against.

import { isObj, str } from "./recipe";

export const kGiB = 1024 ** 3;
/** A snapshot older than this is stale. */
export const kStaleAfterMs = 60_000;

export interface Gpu {
  name: string;
  total_bytes: number | null;
  free_bytes: number | null;
}

export interface HostInventory {
  os: string | null;
  arch: string | null;
  ram_total_bytes: number | null;
  ram_available_bytes: number | null;
  disk_available_bytes: number | null;
  unified_memory: boolean;
  gpus: Gpu[];
}

export interface DockerInventory {
  available: boolean;
  error: string | null;
  ram_total_bytes: number | null;
  disk_available_bytes: number | null;
  containers: unknown[];
  images: unknown[];
}

export interface LocalInventory {
  host: HostInventory;
  docker: DockerInventory;
}

export interface Snapshot {
  inventory: LocalInventory | null;
  /** When it was taken, in milliseconds since the epoch. */
  at: number;
  error: string;
}

export const kInventoryWebMode = "Inventario disponibile solo nell'applicazione desktop.";
export const kInventoryFailed = "Inventario locale non disponibile. Riprova con Aggiorna risorse.";

function bytes(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null;
}

/** The command's answer with every field checked; null when it is not an inventory at all. */
export function readInventory(raw: unknown): LocalInventory | null {
  if (!isObj(raw) || !isObj(raw.host)) return null;
  const h = raw.host;
  const d = isObj(raw.docker) ? raw.docker : {};
  const gpus: Gpu[] = [];
  for (const g of Array.isArray(h.gpus) ? h.gpus : []) {
    if (!isObj(g)) continue;
    gpus.push({ name: str(g.name) ?? "", total_bytes: bytes(g.total_bytes), free_bytes: bytes(g.free_bytes) });
  }
  return {
    host: {
      os: str(h.os) ?? null,
      arch: str(h.arch) ?? null,
      ram_total_bytes: bytes(h.ram_total_bytes),
      ram_available_bytes: bytes(h.ram_available_bytes),
      disk_available_bytes: bytes(h.disk_available_bytes),
      unified_memory: h.unified_memory === true,
      gpus,
    },
    docker: {
      available: d.available === true,
      error: str(d.error) ?? null,
      ram_total_bytes: bytes(d.ram_total_bytes) || null,
      disk_available_bytes: bytes(d.disk_available_bytes),
      containers: Array.isArray(d.containers) ? d.containers : [],
      images: Array.isArray(d.images) ? d.images : [],
    },
  };
}

export function isStale(s: Snapshot, now: number): boolean {
  return now - s.at > kStaleAfterMs;
}

/** A number the Italian way: at most one decimal, comma as separator. */
export function formatNumber(n: number): string {
  const rounded = Math.round(n * 10) / 10;
  return String(rounded).replace(".", ",");
}

/** A measured amount in GiB, rounded down so that it never looks larger than it is. */
export function formatGiB(b: number): string {
  return `${formatNumber(Math.floor((b / kGiB) * 10) / 10)} GiB`;
}

const kUnknownAmount = "n/d";

function amount(b: number | null): string {
  return b === null ? kUnknownAmount : formatGiB(b);
}

function clock(at: number): string {
  const d = new Date(at);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

export interface ResourceSummary {
  lines: string[];
  stale: boolean;
}

/** "Risorse di questo PC": what the last snapshot found, and how old it is. */
export function resourceSummary(s: Snapshot | null, now: number): ResourceSummary {
  if (!s) return { lines: ["Nessuna rilevazione delle risorse."], stale: true };
  const stale = isStale(s, now);
  const when = `Rilevazione delle ${clock(s.at)}${stale ? " - OBSOLETA" : ""}`;
  const inv = s.inventory;
  if (!inv) return { lines: [s.error || kInventoryFailed, when], stale };
  const h = inv.host;
  const d = inv.docker;
  const lines = [
    `Sistema: ${h.os ?? kUnknownAmount} ${h.arch ?? kUnknownAmount}${h.unified_memory ? ", memoria unificata" : ""}`,
    `RAM host: libera ${amount(h.ram_available_bytes)} su ${amount(h.ram_total_bytes)}`,
    `Disco host libero: ${amount(h.disk_available_bytes)}`,
  ];
  if (h.gpus.length === 0) lines.push("GPU: nessuna rilevata");
  h.gpus.forEach((g, i) => lines.push(`GPU ${i} ${g.name}: libera ${amount(g.free_bytes)} su ${amount(g.total_bytes)}`));
  if (d.available) {
    lines.push(`Docker: RAM assegnata ${amount(d.ram_total_bytes)} (non è RAM libera)`);
    lines.push(`Disco virtuale Docker libero: ${amount(d.disk_available_bytes)}`);
  } else {
    lines.push("Docker: non disponibile");
  }
  lines.push(when);
  return { lines, stale };
}
