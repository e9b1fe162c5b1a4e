// Starting a cloud session: the wallet, the checks before anything is asked
// of the control plane, the create request, and the monitoring rounds that
// follow it until the session is ready or has ended.

import { isObj, str, type Obj, type Recipe } from "./recipe";
import { isCloudQwenTts, usd, type FeePolicy, type Offer } from "./offers";
import type { Session } from "./session";

export interface Wallet {
  balanceUsd: number | null;
  reservedUsd: number | null;
  availableUsd: number | null;
}

function finite(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

/** `wallet` of `/v1/me`, or the answer of `/v1/wallet` itself. */
export function readWallet(answer: unknown): Wallet | null {
  const w = isObj(answer) && isObj(answer.wallet) ? answer.wallet : isObj(answer) ? answer : null;
  if (!w) return null;
  return { balanceUsd: finite(w.balance_usd), reservedUsd: finite(w.reserved_usd), availableUsd: finite(w.available_usd) };
}

export function walletMessage(holdUsd: number, availableUsd: number): string {
  return `Wallet insufficiente: hold $${usd(holdUsd)}, disponibile $${usd(availableUsd)}.`;
}

export const kMoneyUnknown =
  "Avvio reale rifiutato: il control plane non ha fornito la politica tariffaria o il saldo disponibile del wallet, quindi l'hold non si può calcolare. Nessuna macchina avviata.";
export const kRecipeChanged = "La recipe è cambiata dopo la ricerca: cerca di nuovo le offerte prima di avviare.";
export const kNotLaunchable = "Questa offerta non è avviabile: scegline un'altra.";
export const kNoRecipe = "Scegli una recipe.";
export const kCreateInFlight = "Un avvio è già in corso: attendi la risposta del control plane.";
export const kNoSessionId = "Creazione sessione senza id — risposta control plane non valida";

/** Cents, so that a hold equal to the available amount is not refused for a rounding crumb. */
function cents(v: number): number {
  return Math.round(v * 100);
}

export interface StartCheck {
  real: boolean;
  recipe: Recipe | null;
  /** The recipe chosen when the offers were searched. */
  searchedRecipeId: string | null;
  offer: Offer;
  fee: FeePolicy | null;
  wallet: Wallet | null;
  holdUsd: number | null;
  /** The recipe's launch block, when the control plane sets one. */
  blocked: string | null;
}

/**
 * Why this start may not go ahead, or null. A real start needs a hold that
 * can be computed and an available amount to compare it with: a missing or
 * unreadable figure is a refusal, never a pass.
 */
export function startRefusal(c: StartCheck): string | null {
  if (!c.recipe) return kNoRecipe;
  if (c.blocked) return c.blocked;
  if (c.searchedRecipeId !== c.recipe.id) return kRecipeChanged;
  if (c.real && !c.offer.launchable) return kNotLaunchable;
  const hold = c.holdUsd;
  const available = c.wallet?.availableUsd ?? null;
  if (c.real && (c.fee === null || hold === null || !Number.isFinite(hold) || available === null)) return kMoneyUnknown;
  if (hold !== null && Number.isFinite(hold) && available !== null && cents(hold) > cents(available)) return walletMessage(hold, available);
  return null;
}

/** A real start, and every start of the cloud Qwen3-TTS recipes, is confirmed first. */
export function needsConfirmation(real: boolean, r: Recipe): boolean {
  return real || isCloudQwenTts(r);
}

/** Qwen3-TTS asks for its licence and the GPU costs to be accepted, for this session only. */
export function needsSpeechAcceptance(r: Recipe): boolean {
  return isCloudQwenTts(r);
}

export const kLocalPort = 8788;

export interface CreateInput {
  recipe: Recipe;
  offer: Offer;
  real: boolean;
  providerUsdH: number;
  speechLicenseAccepted: boolean;
}

/** The POST `/v1/sessions` body. `machine` (the offer's machine, real starts) and `weight_source` only when the offer or recipe names one. */
export function createBody(c: CreateInput): Obj {
  const body: Obj = {
    recipe_id: c.recipe.id,
    offer_id: c.real ? c.offer.offerId : `synth-${c.recipe.id}`,
    provider_usd_h: c.providerUsdH,
    local_port: kLocalPort,
    dry_run: !c.real,
  };
  const machine = str(c.offer.raw.machine);
  if (c.real && machine) body.machine = machine;
  if (c.speechLicenseAccepted) body.speech_license_accepted = true;
  const weights = str(c.recipe.weight_source);
  if (weights) body.weight_source = weights;
  return body;
}

/** The id of the session just created; the control plane must answer one. */
export function createdId(answer: unknown): number {
  const v = isObj(answer) ? answer.id : undefined;
  const id = typeof v === "number" ? v : typeof v === "string" && /^\d+$/.test(v) ? Number(v) : NaN;
  if (!Number.isSafeInteger(id) || id <= 0) throw new Error(kNoSessionId);
  return id;
}

// ---------------------------------------------------------------- monitoring

export interface MonitorPlan {
  everyMs: number;
  maxRounds: number;
}

/** A real machine takes minutes to hours; a simulation a few seconds. */
export function monitorPlan(real: boolean): MonitorPlan {
  return real ? { everyMs: 2000, maxRounds: 7200 } : { everyMs: 700, maxRounds: 90 };
}

const kStarting = ["creating", "holding", "provisioning", "probing"];

/** Ready: running and answering through the tunnel, or an application with its address. */
export function isReady(s: Session): boolean {
  if (s.status !== "running") return false;
  return s.publish_ready === true || (typeof s.application_url === "string" && s.application_url.trim() !== "");
}

/** Round numbers start at 1: progress is asked on rounds 2, 4, 6, … while it tells something. */
export function wantsProgress(real: boolean, s: Session | null, round: number): boolean {
  if (round % 2 !== 0) return false;
  if (real) return true;
  if (!s) return true;
  return (s.status !== undefined && kStarting.includes(s.status)) || (s.status === "running" && !isReady(s));
}

export type MonitorEnd = { kind: "failed"; text: string } | { kind: "ready" } | null;

/** Monitoring ends when the session failed or stopped, or once it is ready. */
export function monitorEnd(s: Session): MonitorEnd {
  if (s.status === "failed" || s.status === "stopped") {
    const error = str(s.error) ?? str(s.status_message) ?? s.status;
    return { kind: "failed", text: `Fallita: ${error}` };
  }
  return isReady(s) ? { kind: "ready" } : null;
}

/** The `summary` of the `progress` sub-path, when it has one. */
export function progressSummary(answer: unknown): string {
  if (typeof answer === "string") return answer;
  return isObj(answer) ? (str(answer.summary) ?? "") : "";
}

export function monitorTimeout(rounds: number): string {
  return `Monitoraggio terminato dopo ${rounds} controlli senza che la sessione fosse pronta: la sessione continua, seguila in Istanze remote.`;
}

/** Log lines of a session's `events`: text entries, or objects with a message and a time. */
export function eventLines(s: Session | null): string[] {
  const events = s?.events;
  if (!Array.isArray(events)) return [];
  const out: string[] = [];
  for (const e of events) {
    if (typeof e === "string") out.push(e);
    else if (isObj(e)) {
      const msg = str(e.message) ?? str(e.msg) ?? str(e.text) ?? str(e.event) ?? "";
      const at = str(e.at) ?? str(e.ts) ?? str(e.time) ?? (typeof e.ts === "number" ? new Date(e.ts * 1000).toISOString() : "");
      const kind = str(e.kind) ?? str(e.level) ?? "";
      const line = [at, kind, msg].filter((p) => p !== "").join(" ");
      if (line) out.push(line);
    }
  }
  return out;
}
