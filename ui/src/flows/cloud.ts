// Starting a cloud session and watching it, and stopping one. The control
// plane, the confirmation and the gateway come in as dependencies, so the
// flows run the same in the page and in tests.

import { signal } from "@preact/signals";
import {
  createBody,
  createdId,
  eventLines,
  kCreateInFlight,
  monitorEnd,
  monitorPlan,
  monitorTimeout,
  needsConfirmation,
  needsSpeechAcceptance,
  progressSummary,
  readWallet,
  startRefusal,
  wantsProgress,
  type Wallet,
} from "../logic/launch";
import { priceOf, providerPrice, readFeePolicy, type FeePolicy, type Filters, type Offer, type Price } from "../logic/offers";
import type { Recipe } from "../logic/recipe";
import { isApplicationSession, readSession, type Recipe as SessionRecipe, type Session } from "../logic/session";
import { stopSession, type ControlPlaneLike, type GatewayDeps, type RunningGateway } from "./gateway";

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function isAbort(e: unknown, signal?: AbortSignal): boolean {
  return signal?.aborted === true || (e instanceof DOMException && e.name === "AbortError");
}

// ---------------------------------------------------------------- one create at a time

/**
 * One create request in flight per page: taken synchronously at the click,
 * so a second click (on any row, in any view) is refused before anything is
 * asked, and given back once the create request has answered or the start
 * ended before it.
 */
export class CreateGate {
  readonly busy = signal(false);

  take(): boolean {
    if (this.busy.peek()) return false;
    this.busy.value = true;
    return true;
  }

  release(): void {
    this.busy.value = false;
  }
}

export const createGate = new CreateGate();

// ---------------------------------------------------------------- one panel at a time

/** The start or log panel being watched; opening another ends the previous monitoring. */
export class PanelSlot {
  private current: AbortController | null = null;

  open(): AbortController {
    this.current?.abort();
    this.current = new AbortController();
    return this.current;
  }

  close(c: AbortController): void {
    c.abort();
    if (this.current === c) this.current = null;
  }
}

export const panelSlot = new PanelSlot();

// ---------------------------------------------------------------- start

export interface StartRequest {
  real: boolean;
  recipe: Recipe | null;
  searchedRecipeId: string | null;
  offer: Offer;
  filters: Filters;
  blocked: string | null;
}

export interface ConfirmDetails {
  real: boolean;
  recipe: Recipe;
  offer: Offer;
  filters: Filters;
  price: Price;
  /** Qwen3-TTS: the licence and the GPU costs must be accepted for this session. */
  speechAcceptance: boolean;
}

export interface StartDeps {
  cp: ControlPlaneLike;
  /** Resolves to null when the user does not confirm, else whether the speech terms were accepted. */
  confirm(d: ConfirmDetails): Promise<{ speechAccepted: boolean } | null>;
  step?(text: string): void;
  signal?: AbortSignal;
}

export interface StartOutcome {
  id: number;
  price: Price;
}

export const kCheckingWallet = "Controllo del wallet…";
export const kCreating = "Creazione della sessione…";

/**
 * Checks, confirms and creates the session. Null when the user did not
 * confirm; throws the refusal or the control plane's failure. The caller
 * holds the create gate across this call.
 */
export async function startSession(req: StartRequest, deps: StartDeps): Promise<StartOutcome | null> {
  deps.step?.(kCheckingWallet);
  const me = await deps.cp.get<unknown>("/v1/me", { signal: deps.signal });
  const fee: FeePolicy | null = readFeePolicy(me);
  const wallet: Wallet | null = readWallet(me);
  const price = priceOf(providerPrice(req.offer, req.recipe), fee);
  const refusal = startRefusal({
    real: req.real,
    recipe: req.recipe,
    searchedRecipeId: req.searchedRecipeId,
    offer: req.offer,
    fee,
    wallet,
    holdUsd: price.holdUsd,
    blocked: req.blocked,
  });
  if (refusal) throw new Error(refusal);
  const recipe = req.recipe!;
  let speechAccepted = false;
  if (needsConfirmation(req.real, recipe)) {
    const answer = await deps.confirm({ real: req.real, recipe, offer: req.offer, filters: req.filters, price, speechAcceptance: needsSpeechAcceptance(recipe) });
    if (!answer) return null;
    speechAccepted = answer.speechAccepted;
    if (needsSpeechAcceptance(recipe) && !speechAccepted) return null;
  }
  deps.step?.(kCreating);
  const body = createBody({ recipe, offer: req.offer, real: req.real, providerUsdH: price.providerUsdH, speechLicenseAccepted: speechAccepted });
  const id = createdId(await deps.cp.post<unknown>("/v1/sessions", body, { signal: deps.signal }));
  if (req.real) {
    try {
      await deps.cp.post(`/v1/sessions/${id}/watch`, {}, { signal: deps.signal });
    } catch {
      // the control plane watches real machines on its own too
    }
  }
  return { id, price };
}

/** Runs `startSession` under the page's create gate; refuses at once while another create is on its way. */
export async function startOnce(gate: CreateGate, req: StartRequest, deps: StartDeps): Promise<StartOutcome | null> {
  if (!gate.take()) throw new Error(kCreateInFlight);
  try {
    return await startSession(req, deps);
  } finally {
    gate.release();
  }
}

// ---------------------------------------------------------------- monitoring

export interface MonitorState {
  round: number;
  session: Session | null;
  summary: string;
  log: string[];
  /** The last failed round's message (rounds go on). */
  error: string;
}

export type MonitorResult =
  | { kind: "ready"; session: Session; gateway: RunningGateway | null; gatewayError: string | null }
  | { kind: "failed"; session: Session; text: string }
  | { kind: "timeout"; text: string }
  | { kind: "aborted" };

export interface MonitorDeps {
  cp: ControlPlaneLike;
  sleep(ms: number, signal: AbortSignal): Promise<void>;
  ensureGateway(s: Session, signal: AbortSignal): Promise<RunningGateway>;
  /** The catalog recipe of the session, to tell an application from a model. */
  recipeOf?(s: Session): Promise<SessionRecipe | null>;
}

export interface MonitorOptions {
  real: boolean;
  /** False for the log panel: it watches until closed. */
  autoEnd: boolean;
  signal: AbortSignal;
  onUpdate(s: MonitorState): void;
}

export function gatewayFailure(message: string): string {
  return `Sessione OK ma gateway: ${message}`;
}

/**
 * Asks for the session every round (and for its progress every second
 * round while that says something); with `autoEnd`, stops once the session
 * failed, stopped or is ready, and then makes sure its gateway runs.
 */
export async function monitorSession(id: number, opts: MonitorOptions, deps: MonitorDeps): Promise<MonitorResult> {
  const plan = monitorPlan(opts.real);
  const state: MonitorState = { round: 0, session: null, summary: "", log: [], error: "" };
  for (let round = 1; round <= plan.maxRounds; round++) {
    if (opts.signal.aborted) return { kind: "aborted" };
    state.round = round;
    try {
      const s = readSession(await deps.cp.get<unknown>(`/v1/sessions/${id}`, { signal: opts.signal }));
      if (s) {
        state.session = s;
        state.log = eventLines(s);
        state.error = "";
      }
    } catch (e) {
      if (isAbort(e, opts.signal)) return { kind: "aborted" };
      state.error = errorText(e);
    }
    if (wantsProgress(opts.real, state.session, round)) {
      try {
        const summary = progressSummary(await deps.cp.get<unknown>(`/v1/sessions/${id}/progress`, { signal: opts.signal }));
        if (summary) state.summary = summary;
      } catch (e) {
        if (isAbort(e, opts.signal)) return { kind: "aborted" };
      }
    }
    if (opts.signal.aborted) return { kind: "aborted" };
    opts.onUpdate({ ...state });
    const end = opts.autoEnd && state.session ? monitorEnd(state.session) : null;
    if (end?.kind === "failed") return { kind: "failed", session: state.session!, text: end.text };
    if (end?.kind === "ready") {
      const s = state.session!;
      const recipe = (await deps.recipeOf?.(s)) ?? null;
      if (isApplicationSession(s, recipe)) return { kind: "ready", session: s, gateway: null, gatewayError: null };
      try {
        return { kind: "ready", session: s, gateway: await deps.ensureGateway(s, opts.signal), gatewayError: null };
      } catch (e) {
        if (isAbort(e, opts.signal)) return { kind: "aborted" };
        return { kind: "ready", session: s, gateway: null, gatewayError: gatewayFailure(errorText(e)) };
      }
    }
    if (round < plan.maxRounds) {
      try {
        await deps.sleep(plan.everyMs, opts.signal);
      } catch {
        return { kind: "aborted" };
      }
    }
  }
  return { kind: "timeout", text: monitorTimeout(plan.maxRounds) };
}

// ---------------------------------------------------------------- stop

export function kStopFailed(id: number, message: string, gatewayStopped: boolean): string {
  const head = `Arresto della sessione #${id} non riuscito: ${message}.`;
  const tail = "la macchina remota potrebbe essere ancora attiva e a pagamento: riprova o verifica lo stato in Istanze remote.";
  return gatewayStopped ? `${head} Il gateway locale è stato fermato, ma ${tail}` : `${head} Attenzione: ${tail}`;
}

export function kStopped(id: number): string {
  return `Sessione #${id} fermata`;
}

/**
 * The session's gateway first (desktop; a gateway already gone is fine),
 * then the control plane. A refused or failed stop is never quiet: the
 * machine may still be billing.
 */
export async function stopRemoteSession(s: Pick<Session, "id">, cp: ControlPlaneLike, deps: Pick<GatewayDeps, "desktop" | "invoke">): Promise<string> {
  try {
    await stopSession(s, cp, deps);
  } catch (e) {
    throw new Error(kStopFailed(s.id, errorText(e), deps.desktop));
  }
  return kStopped(s.id);
}
