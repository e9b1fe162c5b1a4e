// The account as the control plane describes it: profile and wallet from
// `/v1/me` (and `/v1/wallet`), and the operations-agent setting.

import { record } from "./read";
import { checkServerUrl } from "./servers";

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

// ---------------------------------------------------------------- profile

export const kDisplayNameLength = "Il nome visualizzato deve avere da 1 a 80 caratteri.";

export function displayNameBody(name: string): { ok: true; body: { display_name: string } } | { ok: false; error: string } {
  const n = name.trim();
  if (n.length < 1 || n.length > 80) return { ok: false, error: kDisplayNameLength };
  return { ok: true, body: { display_name: n } };
}

// ---------------------------------------------------------------- wallet

export interface WalletTransaction {
  id: string;
  at: string;
  kind: string;
  amount: number | null;
  note: string;
  sessionId: number | null;
}

/** `/v1/wallet`'s `transactions`, newest first as the control plane lists them. */
export function readTransactions(answer: unknown): WalletTransaction[] {
  const list = record(answer).transactions;
  if (!Array.isArray(list)) return [];
  return list
    .map((t) => record(t))
    .filter((t) => t.id !== undefined)
    .map((t) => ({
      id: String(t.id),
      at: text(t.at),
      kind: text(t.kind),
      amount: money(t.amount_usd),
      note: text(t.note),
      sessionId: typeof t.session_id === "number" && Number.isSafeInteger(t.session_id) ? t.session_id : null,
    }));
}

export const kTransactionKinds: Record<string, string> = {
  seed: "Credito iniziale",
  topup: "Ricarica",
  hold: "Blocco",
  release: "Sblocco",
  charge: "Addebito",
};

export function signedUsd(v: number | null): string {
  if (v === null) return "—";
  return `${v < 0 ? "−" : "+"}$${Math.abs(v).toFixed(2)}`;
}

export const kTopupMin = 1;
export const kTopupMax = 10000;
export const kTopupAmount = `Importo della ricarica: da ${kTopupMin} a ${kTopupMax} dollari, al massimo due decimali.`;
export const kTopupNote = "Nota della ricarica: al massimo 200 caratteri.";

/** The body of a top-up request, from what the user typed ("25", "25.50", "25,50"). */
export function topupBody(amount: string, note: string): { ok: true; body: { amount_usd: number; note?: string } } | { ok: false; error: string } {
  const a = amount.trim().replace(",", ".");
  if (!/^\d{1,5}(\.\d{1,2})?$/.test(a)) return { ok: false, error: kTopupAmount };
  const value = Number(a);
  if (value < kTopupMin || value > kTopupMax) return { ok: false, error: kTopupAmount };
  const n = note.trim();
  if (n.length > 200) return { ok: false, error: kTopupNote };
  return { ok: true, body: n ? { amount_usd: value, note: n } : { amount_usd: value } };
}

// ---------------------------------------------------------------- cloud-provider keys

export interface ProviderKey {
  provider: string;
  set: boolean;
  /** What the control plane shows of the key ("…abcd"); the key itself never comes back. */
  masked: string;
  fingerprint: string;
  updatedAt: string;
}

export const kProviderLabels: Record<string, string> = { vast: "Vast", digitalocean: "DigitalOcean", aws: "AWS", azure: "Azure" };

export function readProviderKeys(answer: unknown): ProviderKey[] {
  const list = record(answer).keys;
  if (!Array.isArray(list)) return [];
  return list
    .map((k) => record(k))
    .filter((k) => typeof k.provider === "string" && /^[a-z0-9_-]{1,40}$/.test(k.provider))
    .map((k) => ({ provider: text(k.provider), set: k.set === true, masked: text(k.masked), fingerprint: text(k.fingerprint), updatedAt: text(k.updated_at) }));
}

export const kProviderKeyShape = "Chiave non valida: da 8 a 512 caratteri, senza spazi.";

export function providerKeyBody(key: string): { ok: true; body: { api_key: string } } | { ok: false; error: string } {
  // Not trimmed: a key is taken exactly as pasted, and white space anywhere is refused.
  if (key.length < 8 || key.length > 512 || /[\s\u0000-\u001f\u007f]/.test(key)) return { ok: false, error: kProviderKeyShape };
  return { ok: true, body: { api_key: key } };
}

// ---------------------------------------------------------------- keys for agents (the manual)

export interface AgentKey {
  id: string;
  name: string;
  prefix: string;
  createdAt: string;
  lastUsedAt: string;
}

export function readAgentKeys(answer: unknown): AgentKey[] {
  const list = record(answer).keys;
  if (!Array.isArray(list)) return [];
  return list
    .map((k) => record(k))
    .filter((k) => (typeof k.id === "string" || typeof k.id === "number") && String(k.id) !== "")
    .map((k) => ({ id: String(k.id), name: text(k.name), prefix: text(k.prefix), createdAt: text(k.created_at), lastUsedAt: text(k.last_used_at) }));
}

export const kAgentKeyName = "Nome della chiave: da 1 a 60 caratteri.";

export function agentKeyBody(name: string): { ok: true; body: { name: string } } | { ok: false; error: string } {
  const n = name.trim();
  if (n.length < 1 || n.length > 60) return { ok: false, error: kAgentKeyName };
  return { ok: true, body: { name: n } };
}

/** The one answer that carries a new agent key: the key, and the rest of the row. */
export function readNewAgentKey(answer: unknown): { key: string; row: AgentKey } | null {
  const r = record(answer);
  const key = typeof r.api_key === "string" ? r.api_key : "";
  const row = readAgentKeys({ keys: [r] })[0];
  return key && row ? { key, row } : null;
}

// ---------------------------------------------------------------- organisation

export interface Org {
  name: string;
  role: string;
  members: { email: string; name: string; role: string }[];
  invitations: { id: string; email: string; role: string; at: string }[];
}

export function readOrg(answer: unknown): Org | null {
  const r = record(answer);
  const org = record(r.org);
  if (typeof org.name !== "string" || org.name === "") return null;
  const members = (Array.isArray(r.members) ? r.members : []).map((m) => record(m)).map((m) => ({ email: text(m.email), name: text(m.display_name), role: text(m.role) }));
  const invitations = (Array.isArray(r.invitations) ? r.invitations : [])
    .map((i) => record(i))
    .filter((i) => i.id !== undefined)
    .map((i) => ({ id: String(i.id), email: text(i.email), role: text(i.role), at: text(i.at) }));
  return { name: text(org.name), role: text(org.role), members, invitations };
}

export const kRoles: Record<string, string> = { owner: "proprietario", admin: "amministratore", member: "membro" };

export function canInvite(org: Org | null): boolean {
  return org !== null && (org.role === "owner" || org.role === "admin");
}

export const kInviteEmail = "Indirizzo email non valido.";

export function invitationBody(email: string, role: string): { ok: true; body: { email: string; role: "member" | "admin" } } | { ok: false; error: string } {
  const e = email.trim().toLowerCase();
  if (e.length > 320 || !/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(e)) return { ok: false, error: kInviteEmail };
  return { ok: true, body: { email: e, role: role === "admin" ? "admin" : "member" } };
}
