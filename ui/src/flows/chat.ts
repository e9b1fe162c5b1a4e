// Sending one chat message or one generation prompt: the session's gateway
// made sure first, the request sent to the gateway (or the local server), the
// stream read as it comes, the request repeated through the session's proxy
// upstream when the local address cannot be reached, and, after a remote
// answer, the measured speed and the token counts reported to the control
// plane. Everything outside the page comes in through `ChatDeps`.

import {
  benchBody,
  chatRequestBody,
  endpoint,
  failedToReach,
  gatewayRoute,
  kConnectionFailed,
  kNotReadyToSend,
  localRoute,
  proxyRoute,
  retryRoute,
  sessionModel,
  usageBody,
  type ChatAsk,
  type ChatTarget,
  type Measured,
  type Route,
  type ServerFigures,
} from "../logic/chat";
import { ChatStreamReader, type ChatPiece } from "../logic/chat_stream";
import { generationRequest, readMediaResult, type MediaKind, type MediaResult } from "../logic/media";
import type { Session } from "../logic/session";

export interface ChatDeps {
  post(url: string, route: Route, body: unknown, signal?: AbortSignal): Promise<Response>;
  /** Makes sure the session's gateway runs; resolves to its base address ("…/v1"). */
  ensureGateway(s: Session, signal?: AbortSignal): Promise<{ address: string }>;
  cpPost(path: string, body: unknown): Promise<unknown>;
  now(): number;
}

export interface ChatCallbacks {
  onPiece(piece: ChatPiece, at: number): void;
  /** A line about the route: the gateway being started, a retry elsewhere. */
  onNote?(text: string): void;
}

export interface ChatOutcome {
  route: Route;
  measured: Measured;
  figures: ServerFigures;
  /** The bench and usage posts after a remote answer (failures already swallowed). */
  reports: Promise<void>;
}

export const kGatewayStarting = "Avvio del gateway della sessione…";
export function kGatewayBypassed(message: string): string {
  return `Gateway non disponibile (${message}): richiesta diretta al proxy upstream.`;
}
export function kRetryingUpstream(address: string): string {
  return `Indirizzo locale non raggiungibile: nuovo tentativo tramite ${address}.`;
}
const kMaxErrorBody = 500;
export const kUnreadableAnswer = "Risposta del server del modello non leggibile.";

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function isAbort(e: unknown, signal?: AbortSignal): boolean {
  return signal?.aborted === true || (e instanceof DOMException && e.name === "AbortError");
}

/** "<status>: <body>", the body cut short: shown as text, never as HTML. */
async function httpFailure(res: Response): Promise<string> {
  let body = "";
  try {
    body = await res.text();
  } catch {
    // the status alone
  }
  body = body.trim();
  if (body.length > kMaxErrorBody) body = `${body.slice(0, kMaxErrorBody)}…`;
  return body ? `${res.status}: ${body}` : `${res.status}`;
}

type Attempt = { ok: true; res: Response; route: Route; sentAt: number } | { ok: false; route: Route; network: boolean; message: string; status?: number };

async function attempt(deps: ChatDeps, route: Route, path: string, body: unknown, signal?: AbortSignal): Promise<Attempt> {
  let res: Response;
  const sentAt = deps.now();
  try {
    res = await deps.post(endpoint(route, path), route, body, signal);
  } catch (e) {
    if (isAbort(e, signal)) throw e;
    return { ok: false, route, network: true, message: kConnectionFailed(route.base) };
  }
  if (res.ok) return { ok: true, res, route, sentAt };
  return { ok: false, route, network: false, status: res.status, message: await httpFailure(res) };
}

/** The first route of a target: the session's gateway once it runs (its proxy upstream when it cannot), or the local server. */
async function firstRoute(target: ChatTarget, deps: ChatDeps, cb: ChatCallbacks, signal?: AbortSignal): Promise<Route> {
  if (target.kind === "local") return localRoute(target.port);
  const s = target.session;
  if (s.publish_ready !== true) throw new Error(kNotReadyToSend);
  cb.onNote?.(kGatewayStarting);
  try {
    const g = await deps.ensureGateway(s, signal);
    return { ...gatewayRoute(s), base: g.address };
  } catch (e) {
    if (isAbort(e, signal)) throw e;
    const proxy = proxyRoute(s);
    if (!proxy) throw e instanceof Error ? e : new Error(errorText(e));
    cb.onNote?.(kGatewayBypassed(errorText(e)));
    return proxy;
  }
}

/** Sends to the first route and, when it cannot be reached, once more through the session's proxy upstream. */
async function send(target: ChatTarget, path: string, body: unknown, deps: ChatDeps, cb: ChatCallbacks, signal?: AbortSignal): Promise<Attempt> {
  const route = await firstRoute(target, deps, cb, signal);
  const first = await attempt(deps, route, path, body, signal);
  if (first.ok || target.kind !== "session") return first;
  const again = retryRoute(target.session, route);
  if (!again || !failedToReach(first.network ? { network: true } : { status: first.status ?? 0 })) return first;
  cb.onNote?.(kRetryingUpstream(again.base));
  return attempt(deps, again, path, body, signal);
}

/**
 * One chat message. Resolves once the answer is complete; rejects with the
 * message to show (the text already shown stays where it is).
 */
export async function sendChat(
  target: ChatTarget,
  ask: Omit<ChatAsk, "model"> & { model?: string },
  deps: ChatDeps,
  cb: ChatCallbacks,
  signal?: AbortSignal,
): Promise<ChatOutcome> {
  const model = target.kind === "session" ? sessionModel(target.session) : (ask.model ?? "");
  const body = chatRequestBody({ ...ask, model });
  const sent = await send(target, "chat/completions", body, deps, cb, signal);
  if (!sent.ok) throw new Error(sent.message);
  // Time to first token counts from the request that answered, not from the gateway's start.
  const startedAt = sent.sentAt;

  const reader = new ChatStreamReader();
  const measured: Measured = { startedAt, firstTokenAt: null, endedAt: startedAt, tokens: 0 };
  const take = (pieces: ChatPiece[]) => {
    for (const p of pieces) {
      const at = deps.now();
      if (measured.firstTokenAt === null) measured.firstTokenAt = at;
      measured.tokens++;
      cb.onPiece(p, at);
    }
  };
  const stream = sent.res.body;
  if (stream) {
    const r = stream.getReader();
    try {
      for (;;) {
        let chunk: ReadableStreamReadResult<Uint8Array>;
        try {
          chunk = await r.read();
        } catch (e) {
          if (isAbort(e, signal)) throw e;
          throw new Error(kConnectionFailed(sent.route.base));
        }
        if (chunk.done) break;
        take(reader.push(chunk.value));
      }
    } finally {
      r.releaseLock();
    }
  } else {
    take(reader.push(new TextEncoder().encode(await sent.res.text())));
  }
  take(reader.end());
  measured.endedAt = deps.now();

  const figures: ServerFigures = { usage: reader.usage, timings: reader.timings };
  const reports = target.kind === "session" ? report(target.session, model, measured, figures, deps) : Promise.resolve();
  return { route: sent.route, measured, figures, reports };
}

/** The session's `bench` and `usage` after an answer; failures are ignored. */
async function report(s: Session, model: string, m: Measured, f: ServerFigures, deps: ChatDeps): Promise<void> {
  const posts: Promise<unknown>[] = [];
  const bench = benchBody(m, f);
  if (bench) posts.push(deps.cpPost(`/v1/sessions/${s.id}/bench`, bench));
  const usage = usageBody(f, model);
  if (usage) posts.push(deps.cpPost(`/v1/sessions/${s.id}/usage`, usage));
  await Promise.allSettled(posts);
}

/**
 * One image or video from a prompt, within the request's time-out. Rejects
 * with the message to show: the time-out's, the server's status and body, or
 * the result rules'.
 */
export async function generate(
  target: Extract<ChatTarget, { kind: "session" }>,
  kind: MediaKind,
  prompt: string,
  deps: ChatDeps,
  cb: Pick<ChatCallbacks, "onNote">,
  signal?: AbortSignal,
): Promise<MediaResult> {
  const req = generationRequest(kind, sessionModel(target.session), prompt);
  const ctl = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    ctl.abort();
  }, req.timeoutMs);
  const onAbort = () => ctl.abort();
  signal?.addEventListener("abort", onAbort);
  if (signal?.aborted) ctl.abort();
  try {
    const sent = await send(target, req.path, req.body, deps, { onPiece: () => {}, ...cb }, ctl.signal);
    if (!sent.ok) throw new Error(sent.message);
    let answer: unknown;
    try {
      answer = JSON.parse(await sent.res.text());
    } catch (e) {
      if (isAbort(e, ctl.signal)) throw e;
      throw new Error(kUnreadableAnswer);
    }
    return readMediaResult(answer, kind);
  } catch (e) {
    if (timedOut) throw new Error(req.timeoutMessage);
    throw e;
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener("abort", onAbort);
  }
}
