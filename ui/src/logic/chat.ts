// "Chat": which models the user can talk to, which one is chosen first, what
// a request carries, where it goes (and where it goes again when the local
// address fails), how fast the answer came, and what is reported back to the
// control plane afterwards.

import { gatewayAddress, kDefaultAlias, normaliseUpstream, sessionPort } from "./gateway";
import type { KeyDestination } from "./keys";
import { mediaKind, type MediaKind } from "./media";
import { isApplicationSession, isSpeechRecipe, recipeFor, stringList, type Recipe, type Session } from "./session";

export const kMaxTokenChoices = [256, 512, 1024, 2048, 4096] as const;
export const kDefaultMaxTokens = 512;

export type Reasoning = "off" | "low" | "medium" | "high";
export const kReasoningChoices: readonly Reasoning[] = ["off", "low", "medium", "high"];
export const kDefaultReasoning: Reasoning = "medium";

export const kEmptyAnswer = "(risposta vuota)";
export const kNotReadyToSend = "La sessione non è ancora pronta (publish_ready): attendi che risponda attraverso il tunnel.";
export const kNoTarget = "Nessun modello disponibile: avvia una sessione o un server locale.";

export function kConnectionFailed(address: string): string {
  return `Connessione al gateway fallita (${address}).`;
}

/** A message of the conversation as the page keeps it. */
export interface Turn {
  role: "user" | "assistant";
  content: string;
  /** The exchange failed: neither the question nor the error goes back to the model. */
  error?: boolean;
}

export interface ChatMessage {
  role: "user" | "assistant";
  content: string;
}

/**
 * The earlier messages the model sees: user and assistant messages that are
 * not errors and not empty. A question whose answer failed is left out too,
 * so the model never sees two questions in a row for one answer.
 */
export function historyMessages(turns: readonly Turn[]): ChatMessage[] {
  const out: ChatMessage[] = [];
  for (let i = 0; i < turns.length; i++) {
    const t = turns[i]!;
    if (t.error || t.content.trim() === "") continue;
    if (t.role === "user" && turns[i + 1]?.role === "assistant" && turns[i + 1]?.error) continue;
    out.push({ role: t.role, content: t.content });
  }
  return out;
}

export function reasoningFields(choice: Reasoning): Record<string, unknown> {
  if (choice === "off") return { enable_thinking: false, chat_template_kwargs: { enable_thinking: false } };
  return { enable_thinking: true, reasoning_effort: choice, chat_template_kwargs: { enable_thinking: true } };
}

export function readMaxTokens(v: unknown): number {
  const n = typeof v === "number" ? v : typeof v === "string" ? Number(v) : NaN;
  return (kMaxTokenChoices as readonly number[]).includes(n) ? n : kDefaultMaxTokens;
}

export function readReasoning(v: unknown): Reasoning {
  return kReasoningChoices.includes(v as Reasoning) ? (v as Reasoning) : kDefaultReasoning;
}

export interface ChatAsk {
  model: string;
  history: readonly Turn[];
  prompt: string;
  maxTokens: number;
  reasoning: Reasoning;
}

/** The body of `chat/completions`: model, earlier messages and the new one, max_tokens, stream, the reasoning option. */
export function chatRequestBody(ask: ChatAsk): Record<string, unknown> {
  return {
    model: ask.model,
    messages: [...historyMessages(ask.history), { role: "user", content: ask.prompt }],
    max_tokens: readMaxTokens(ask.maxTokens),
    stream: true,
    ...reasoningFields(ask.reasoning),
  };
}

// ---------------------------------------------------------------- targets

export interface LocalChatServer {
  label: string;
  port: number;
  models: readonly string[];
}

export type ChatTarget =
  | { kind: "local"; key: string; label: string; port: number; models: readonly string[] }
  | { kind: "session"; key: string; session: Session; recipe: Recipe | null; media: MediaKind | null };

const kEndedStatuses = ["stopped", "failed"];

/** A session the chat can talk to: not an application, not speech, not ended or archived. */
export function isChatSession(s: Session, recipe: Recipe | null): boolean {
  if (isApplicationSession(s, recipe) || isSpeechRecipe(recipe)) return false;
  if (s.kind === "speech" || s.kind === "application") return false;
  const types = stringList(s.model_types).map((t) => t.toLowerCase());
  if (types.includes("text_to_speech") || types.includes("speech_to_text")) return false;
  if (s.archived === true) return false;
  return !(typeof s.status === "string" && kEndedStatuses.includes(s.status));
}

/** Local servers ("Locale — hardware") first, then the sessions ("Remote — cloud"). */
export function chatTargets(servers: readonly LocalChatServer[], sessions: readonly Session[], recipes: readonly Recipe[] | null): ChatTarget[] {
  const out: ChatTarget[] = [];
  for (const s of servers) out.push({ kind: "local", key: `local:${s.port}`, label: s.label, port: s.port, models: s.models });
  for (const s of sessions) {
    const recipe = recipeFor(s, recipes);
    if (!isChatSession(s, recipe)) continue;
    out.push({ kind: "session", key: `session:${s.id}`, session: s, recipe, media: mediaKind(s, recipe) });
  }
  return out;
}

/**
 * The target chosen when the view opens: the session the user came from, else
 * the first running publish-ready session, else the first running one, else
 * the first local server.
 */
export function defaultTarget(targets: readonly ChatTarget[], preselected?: number | null): ChatTarget | null {
  const sessions = targets.filter((t): t is Extract<ChatTarget, { kind: "session" }> => t.kind === "session");
  if (preselected !== undefined && preselected !== null) {
    const chosen = sessions.find((t) => t.session.id === preselected);
    if (chosen) return chosen;
  }
  return (
    sessions.find((t) => t.session.status === "running" && t.session.publish_ready === true) ??
    sessions.find((t) => t.session.status === "running") ??
    targets.find((t) => t.kind === "local") ??
    null
  );
}

export function sessionModel(s: Session): string {
  return typeof s.alias === "string" && s.alias.trim() !== "" ? s.alias : kDefaultAlias;
}

// ---------------------------------------------------------------- routes

/** One address a request may go to, and whose key it carries. */
export interface Route {
  /** Base address ending in "/v1". */
  base: string;
  destination: KeyDestination;
}

export function localRoute(port: number): Route {
  return { base: `http://127.0.0.1:${port}/v1`, destination: "local-server" };
}

/** The session's proxy upstream as a base address ending in "/v1", or null when it has none. */
export function proxyRoute(s: Session): Route | null {
  const proxy = typeof s.proxy_upstream === "string" ? normaliseUpstream(s.proxy_upstream) : "";
  if (!proxy || !/^https?:\/\//i.test(proxy)) return null;
  return { base: `${proxy}/v1`, destination: "proxy-upstream" };
}

export function gatewayRoute(s: Session): Route {
  return { base: gatewayAddress(sessionPort(s)), destination: "session-gateway" };
}

/** Where a session's request is retried when the local address fails: its proxy upstream, when it is another address. */
export function retryRoute(s: Session, tried: Route): Route | null {
  const proxy = proxyRoute(s);
  if (!proxy) return null;
  return normaliseUpstream(proxy.base) === normaliseUpstream(tried.base) ? null : proxy;
}

/**
 * A failure worth repeating at the other address: nothing answered, or the
 * gateway said its upstream could not be reached. A model's own refusal
 * (a 4xx) would come back the same from anywhere.
 */
export function failedToReach(f: { network: true } | { status: number }): boolean {
  return "network" in f ? true : f.status === 502 || f.status === 503 || f.status === 504;
}

export function endpoint(route: Route, path: string): string {
  return `${route.base.replace(/\/+$/, "")}/${path.replace(/^\/+/, "")}`;
}

// ---------------------------------------------------------------- speed

export const kRateAfterMs = 200;

/** Tokens per second since the first token, shown once more than 200 ms have passed. */
export function tokenRate(tokens: number, firstTokenAt: number | null, now: number): number | null {
  if (firstTokenAt === null || tokens <= 0) return null;
  const ms = now - firstTokenAt;
  if (ms <= kRateAfterMs) return null;
  return tokens / (ms / 1000);
}

export function rateText(rate: number | null): string {
  return rate === null ? "" : `${rate.toFixed(1)} token/s`;
}

export interface Measured {
  startedAt: number;
  firstTokenAt: number | null;
  endedAt: number;
  /** Pieces of text received (one per token on the usual servers). */
  tokens: number;
}

export interface ServerFigures {
  usage: { prompt_tokens: number | null; completion_tokens: number | null } | null;
  timings: {
    prompt_n: number | null;
    prompt_per_second: number | null;
    predicted_n: number | null;
    predicted_per_second: number | null;
  } | null;
}

function positive(v: number | null | undefined): number | null {
  return typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null;
}

function count(v: number | null | undefined): number | null {
  const n = positive(v);
  return n === null ? null : Math.round(n);
}

/**
 * The body posted to the session's `bench`: the server's own timings where it
 * sent them, else what the page measured. Members it cannot know are left
 * out; null when there is no speed at all to report.
 */
export function benchBody(m: Measured, f: ServerFigures): Record<string, unknown> | null {
  if (m.firstTokenAt === null) return null;
  const ttft = Math.max(0, m.firstTokenAt - m.startedAt) / 1000;
  const decodeMs = m.endedAt - m.firstTokenAt;
  const measuredDecode = m.tokens > 1 && decodeMs > 0 ? (m.tokens - 1) / (decodeMs / 1000) : null;
  const promptN = count(f.timings?.prompt_n) ?? count(f.usage?.prompt_tokens);
  const predictedN = count(f.timings?.predicted_n) ?? count(f.usage?.completion_tokens) ?? m.tokens;
  const decode = positive(f.timings?.predicted_per_second) || measuredDecode;
  const prompt = positive(f.timings?.prompt_per_second) || (promptN !== null && ttft > 0 ? promptN / ttft : null);
  if (decode === null && prompt === null) return null;
  const body: Record<string, unknown> = {};
  if (prompt !== null) body.prompt_tok_s = round(prompt);
  if (decode !== null) body.decode_tok_s = round(decode);
  body.ttft_s = round(ttft);
  if (promptN !== null) body.prompt_n = promptN;
  body.predicted_n = predictedN;
  body.source = "chat";
  return body;
}

/** The body posted to the session's `usage` when the server counted the tokens; null when it did not. */
export function usageBody(f: ServerFigures, model: string): Record<string, unknown> | null {
  const prompt = count(f.usage?.prompt_tokens) ?? count(f.timings?.prompt_n);
  const completion = count(f.usage?.completion_tokens) ?? count(f.timings?.predicted_n);
  if (prompt === null && completion === null) return null;
  return { prompt_tokens: prompt ?? 0, completion_tokens: completion ?? 0, model, source: "chat" };
}

function round(v: number): number {
  return Math.round(v * 1000) / 1000;
}
