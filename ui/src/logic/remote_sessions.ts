// "Istanze remote": what a session has cost so far, the wallet after
// stopping it, and the list's filters and pages.

import type { Wallet } from "./launch";
import { usd } from "./offers";
import { stringList, type Session } from "./session";

export const kPageSize = 10;

/**
 * A time from the control plane in milliseconds: ISO text, or a number of
 * seconds (milliseconds when it is too large to be seconds). Null when unreadable.
 */
export function timeMs(v: unknown): number | null {
  if (typeof v === "number" && Number.isFinite(v) && v > 0) return v > 1e12 ? v : v * 1000;
  if (typeof v === "string" && v.trim() !== "") {
    const t = v.trim();
    if (/^\d+(\.\d+)?$/.test(t)) return timeMs(Number(t));
    const ms = Date.parse(t);
    return Number.isFinite(ms) ? ms : null;
  }
  return null;
}

function money(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null;
}

export type StartField = "t_start" | "ready_confirmed_at" | "created_at";

export interface Consumption {
  /** Which time the estimate counts from; null when the session has none. */
  from: StartField | null;
  hours: number;
  customerUsd: number | null;
  providerUsd: number | null;
}

/** Customer (and provider) price × hours since the session started, up to its end or now. */
export function consumption(s: Session, now: number): Consumption {
  let from: StartField | null = null;
  let start: number | null = null;
  for (const f of ["t_start", "ready_confirmed_at", "created_at"] as const) {
    start = timeMs(s[f]);
    if (start !== null) {
      from = f;
      break;
    }
  }
  const end = timeMs(s.t_end) ?? now;
  const hours = start === null ? 0 : Math.max(0, end - start) / 3_600_000;
  const customer = money(s.customer_usd_h);
  const provider = money(s.provider_usd_h);
  return { from, hours, customerUsd: customer === null ? null : customer * hours, providerUsd: provider === null ? null : provider * hours };
}

/** Balance − consumption, when both are known. */
export function balanceAfter(w: Wallet | null, c: Consumption): number | null {
  if (!w || w.balanceUsd === null || c.customerUsd === null) return null;
  return w.balanceUsd - c.customerUsd;
}

/** "1 h 05 min", "12 min". */
export function durationText(hours: number): string {
  const minutes = Math.round(hours * 60);
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return h > 0 ? `${h} h ${String(m).padStart(2, "0")} min` : `${m} min`;
}

/** The lines of the stop confirmation. */
export function stopLines(s: Session, c: Consumption, w: Wallet | null): string[] {
  const lines = [
    `Consumo stimato finora: $${usd(c.customerUsd)} (${durationText(c.hours)} a $${usd(money(s.customer_usd_h))}/h)`,
    `Stima del provider: $${usd(c.providerUsd)}`,
  ];
  if (w) lines.push(`Wallet: saldo $${usd(w.balanceUsd)}, riservato $${usd(w.reservedUsd)}, disponibile $${usd(w.availableUsd)}`);
  else lines.push("Wallet: non disponibile");
  lines.push(`Saldo stimato dopo l'arresto: $${usd(balanceAfter(w, c))}`);
  return lines;
}

// ---------------------------------------------------------------- the list

export type Period = "all" | "24h" | "7d" | "30d";
export type ArchivedFilter = "active" | "archived" | "all";

export const kPeriods: readonly { id: Period; label: string; ms: number }[] = [
  { id: "all", label: "Sempre", ms: Infinity },
  { id: "24h", label: "Ultime 24 ore", ms: 24 * 3_600_000 },
  { id: "7d", label: "Ultimi 7 giorni", ms: 7 * 24 * 3_600_000 },
  { id: "30d", label: "Ultimi 30 giorni", ms: 30 * 24 * 3_600_000 },
];

export const kArchivedChoices: readonly { id: ArchivedFilter; label: string }[] = [
  { id: "active", label: "Non archiviate" },
  { id: "archived", label: "Archiviate" },
  { id: "all", label: "Tutte" },
];

export interface SessionFilters {
  period: Period;
  archived: ArchivedFilter;
  /** Empty: any tag. */
  tag: string;
}

export const kDefaultSessionFilters: SessionFilters = { period: "all", archived: "active", tag: "" };

export function tagsOf(s: Session): string[] {
  return stringList(s.tags);
}

export function isArchived(s: Session): boolean {
  return s.archived === true;
}

/** When the session was made: `created_at`, else `t_start`. */
export function createdMs(s: Session): number | null {
  return timeMs(s.created_at) ?? timeMs(s.t_start);
}

export function matchesSessionFilters(s: Session, f: SessionFilters, now: number): boolean {
  if (f.archived === "active" && isArchived(s)) return false;
  if (f.archived === "archived" && !isArchived(s)) return false;
  if (f.tag !== "" && !tagsOf(s).includes(f.tag)) return false;
  const period = kPeriods.find((p) => p.id === f.period);
  if (period && Number.isFinite(period.ms)) {
    const at = createdMs(s);
    if (at === null || now - at > period.ms) return false;
  }
  return true;
}

/** Newest first (highest id), filtered. */
export function filterSessions(list: readonly Session[], f: SessionFilters, now: number): Session[] {
  return list.filter((s) => matchesSessionFilters(s, f, now)).sort((a, b) => b.id - a.id);
}

export function pageCount(total: number): number {
  return Math.max(1, Math.ceil(total / kPageSize));
}

/** Page `page` (from 0, clamped to the last one) of the list. */
export function pageOf<T>(list: readonly T[], page: number): { items: T[]; page: number; pages: number } {
  const pages = pageCount(list.length);
  const p = Math.min(Math.max(0, Math.floor(page)), pages - 1);
  return { items: list.slice(p * kPageSize, (p + 1) * kPageSize), page: p, pages };
}

/** Every tag used, in alphabetical order. */
export function allTags(list: readonly Session[]): string[] {
  return [...new Set(list.flatMap(tagsOf))].sort((a, b) => a.localeCompare(b, "it"));
}

/** Tags typed as "a, b c": trimmed, without repeats or empties. */
export function parseTags(input: string): string[] {
  return [...new Set(input.split(/[,\s]+/).map((t) => t.trim()).filter((t) => t !== ""))];
}

export function isDryRun(s: Session): boolean {
  return typeof s.instance_id === "string" && s.instance_id.startsWith("dry");
}

/** Sessions that can still be stopped (not failed or stopped already). */
export function isStoppable(s: Session): boolean {
  return s.status !== "stopped" && s.status !== "failed";
}

/** What the row offers besides "Log" and "Tag": a running session is stopped; an ended one relaunched or archived; an archived one restored. */
export function sessionActions(s: Session): { stop: boolean; relaunch: boolean; archive: boolean; restore: boolean } {
  const ended = !isStoppable(s);
  const archived = isArchived(s);
  return { stop: !ended, relaunch: ended && !archived, archive: ended && !archived, restore: archived };
}
