// The account as the control plane describes it: profile and wallet from
// `/v1/me` (and `/v1/wallet`), and the operations-agent setting.

import { checkServerUrl } from "./servers";

function record(v: unknown): Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

function text(v: unknown): string {
  return typeof v === "string" ? v.trim() : "";
}

function money(v: unknown): number | null {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string" && /^-?\d+(\.\d+)?$/.test(v.trim())) return Number(v);
  return null;
}

export interface Profile {
  displayName: string;
  email: string;
  /** Dollars available to spend, when the answer says. */
  available: number | null;
}

export function readProfile(me: unknown): Profile {
  const r = record(me);
  return { displayName: text(r.display_name), email: text(r.email), available: money(record(r.wallet).available_usd) };
}

export interface Wallet {
  balance: number | null;
  reserved: number | null;
  available: number | null;
}

/** `/v1/wallet`, or the `wallet` member of `/v1/me`: `balance_usd`, `reserved_usd`, `available_usd`. */
export function readWallet(answer: unknown): Wallet {
  const r = record(answer);
  const w = Object.keys(record(r.wallet)).length > 0 ? record(r.wallet) : r;
  return { balance: money(w.balance_usd), reserved: money(w.reserved_usd), available: money(w.available_usd) };
}

export function usd(v: number | null): string {
  return v === null ? "—" : `$${v.toFixed(2)}`;
}

export interface OpsAgent {
  enabled: boolean;
  baseUrl: string;
  model: string;
}

export function readOpsAgent(answer: unknown): OpsAgent {
  const r = record(answer);
  const inner = Object.keys(record(r.ops_agent)).length > 0 ? record(r.ops_agent) : r;
  return { enabled: inner.enabled === true, baseUrl: text(inner.base_url), model: text(inner.model) };
}

export const kOpsAgentBadUrl = "Indirizzo dell'agente operativo non valido: usa un indirizzo http o https.";
export const kOpsAgentNoModel = "Indica il modello dell'agente operativo.";

/** The body of `PUT /v1/settings/ops-agent`, or the reason it cannot be sent. */
export function opsAgentUpdate(a: OpsAgent): { ok: true; body: { enabled: boolean; base_url: string; model: string } } | { ok: false; error: string } {
  const model = a.model.trim();
  const raw = a.baseUrl.trim();
  if (!a.enabled && raw === "") return { ok: true, body: { enabled: false, base_url: "", model } };
  const base = checkServerUrl(raw);
  if (!base) return { ok: false, error: kOpsAgentBadUrl };
  if (a.enabled && !model) return { ok: false, error: kOpsAgentNoModel };
  return { ok: true, body: { enabled: a.enabled, base_url: base, model } };
}
