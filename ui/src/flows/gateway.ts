// Making sure a session's gateway runs, reconnecting every ready session's
// gateway after sign-in, and stopping a session. Everything outside the page
// comes in through `GatewayDeps`, so the flows run the same in the window,
// under `serve`, in a browser and in tests.

import {
  gatewayAddress,
  gatewayStartArgs,
  isOwnGateway,
  kApplicationNoGateway,
  kNotListening,
  kNotReady,
  manualStartCommand,
  mayBePortHeld,
  reconnectable,
  reconnectSummary,
  sessionPort,
  wantedGateway,
  type GatewayHealth,
  type GatewayOutcome,
  type WantedGateway,
} from "../logic/gateway";
import { isApplicationSession, readRecipeList, readSessionList, recipeFor, type Recipe, type Session } from "../logic/session";

export const kReadyPollMs = 250;
export const kReadyWaitMs = 10_000;

export interface ControlPlaneLike {
  get<T>(path: string, opts?: { signal?: AbortSignal }): Promise<T>;
  post<T>(path: string, body: unknown, opts?: { signal?: AbortSignal }): Promise<T>;
}

export interface GatewayDeps {
  desktop: boolean;
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  health(port: number, signal?: AbortSignal): Promise<GatewayHealth | null>;
  apiUrl(): string;
  /** The catalog's recipes, or null when they cannot be read. */
  recipes(): Promise<Recipe[] | null>;
  log(line: string): void;
  sleep?(ms: number, signal?: AbortSignal): Promise<void>;
  now?(): number;
}

export interface RunningGateway {
  port: number;
  address: string;
  wanted: WantedGateway;
  /** True when a gateway already running was taken over instead of started. */
  reused: boolean;
}

function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(signal.reason ?? new Error("aborted"));
    const t = setTimeout(() => {
      signal?.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(t);
      reject(signal?.reason ?? new Error("aborted"));
    };
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** Caches the catalog's recipes for the flows; a failed read is not cached. */
export class RecipeCache {
  private value: Recipe[] | null = null;
  private pending: Promise<Recipe[] | null> | null = null;

  constructor(private readonly cp: ControlPlaneLike) {}

  get(): Promise<Recipe[] | null> {
    if (this.value) return Promise.resolve(this.value);
    this.pending ??= this.cp
      .get<unknown>("/v1/catalog/recipes?include_advanced=true")
      .then((answer) => (this.value = readRecipeList(answer)))
      .catch(() => null)
      .finally(() => (this.pending = null));
    return this.pending;
  }

  clear(): void {
    this.value = null;
  }
}

async function waitForOwn(w: WantedGateway, deps: GatewayDeps, signal?: AbortSignal): Promise<boolean> {
  const now = deps.now ?? Date.now;
  const pause = deps.sleep ?? sleep;
  const deadline = now() + kReadyWaitMs;
  for (;;) {
    if (isOwnGateway(await deps.health(w.port, signal), w)) return true;
    if (now() + kReadyPollMs > deadline) return false;
    await pause(kReadyPollMs, signal);
  }
}

/**
 * Makes sure the session's gateway runs and answers for this session.
 * `force` skips taking over a gateway already answering (the "Gateway" button).
 */
export async function ensureGateway(
  s: Session,
  deps: GatewayDeps,
  opts: { force?: boolean; signal?: AbortSignal } = {},
): Promise<RunningGateway> {
  let recipe: Recipe | null = null;
  const recipes = await deps.recipes();
  recipe = recipeFor(s, recipes);
  if (isApplicationSession(s, recipe)) throw new Error(kApplicationNoGateway);
  // Throws on a port beyond 65535, before any command.
  const w = wantedGateway(s, deps.apiUrl(), recipe);
  const done = (reused: boolean): RunningGateway => ({ port: w.port, address: gatewayAddress(w.port), wanted: w, reused });

  if (!opts.force && isOwnGateway(await deps.health(w.port, opts.signal), w)) return done(true);

  if (!deps.desktop) {
    deps.log(`Avvia il gateway a mano: ${manualStartCommand(w)}`);
    if (await waitForOwn(w, deps, opts.signal)) return done(false);
    throw new Error(kNotListening(w.port, w.upstream));
  }

  try {
    await deps.invoke("gateway_start", gatewayStartArgs(w));
  } catch (e) {
    const message = errorText(e);
    // Perhaps our own gateway from an earlier run of the app still holds the port.
    if (mayBePortHeld(message) && isOwnGateway(await deps.health(w.port, opts.signal), w)) return done(true);
    throw e instanceof Error ? e : new Error(message);
  }
  if (await waitForOwn(w, deps, opts.signal)) return done(false);
  throw new Error(kNotReady(w));
}

export interface ReconnectResult {
  outcomes: GatewayOutcome[];
  summary: string;
}

/**
 * After sign-in (and from "Avvia gateway per tutte le ready"): reconcile,
 * list the sessions, and make sure every ready session's gateway runs, all
 * at once. Counts go to the page's log.
 */
export async function reconnectGateways(cp: ControlPlaneLike, deps: GatewayDeps, signal?: AbortSignal): Promise<ReconnectResult> {
  try {
    await cp.post("/v1/sessions/reconcile", {}, { signal });
  } catch {
    // the list below is still worth reading
  }
  const sessions = readSessionList(await cp.get<unknown>("/v1/sessions", { signal }));
  const recipes = await deps.recipes();
  const chosen = sessions.filter((s) => reconnectable(s, recipeFor(s, recipes)));
  const outcomes = await Promise.all(
    chosen.map(async (s): Promise<GatewayOutcome> => {
      try {
        const g = await ensureGateway(s, deps, { signal });
        return { sessionId: s.id, port: g.port, ok: true };
      } catch (e) {
        let port: number | null = null;
        try {
          port = sessionPort(s);
        } catch {
          // no valid port for this session
        }
        return { sessionId: s.id, port, ok: false, error: errorText(e) };
      }
    }),
  );
  const summary = reconnectSummary(outcomes);
  deps.log(`Gateway: ${summary}`);
  for (const o of outcomes) if (!o.ok) deps.log(`Gateway sessione #${o.sessionId}: ${o.error ?? ""}`);
  return { outcomes, summary };
}

/** Stops the session's gateway first (desktop, errors ignored), then the session. */
export async function stopSession(s: Pick<Session, "id">, cp: ControlPlaneLike, deps: Pick<GatewayDeps, "desktop" | "invoke">): Promise<unknown> {
  if (deps.desktop) {
    try {
      await deps.invoke("gateway_stop", { port: sessionPort(s) });
    } catch {
      // a gateway that is already gone, or a session without a valid port
    }
  }
  return await cp.post(`/v1/sessions/${s.id}/stop`, { destroy_reason: "user" });
}
