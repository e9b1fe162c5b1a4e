// Gateway rules: which port a session's gateway uses, what the health probe
// must report for a gateway to count as the session's own, the values a
// session's gateway is started with, and how a failed start is read.

import { normaliseApiUrl } from "./settings";
import { isApplicationSession, type Recipe, type Session } from "./session";

export const kGatewayPortBase = 8800;
export const kFallbackGatewayPort = 8788;
export const kDefaultAlias = "tarvex-model";
export const kDefaultUpstreamPort = 8080;

/** What a gateway is for: a control-plane session, or a server found on this machine. */
export type GatewayTarget = { kind: "session"; id: number } | { kind: "local"; port: number } | { kind: "other" };

export function kPortOverflow(id: number): string {
  return `Sessione #${id}: la porta del gateway sarebbe ${kGatewayPortBase + id}, oltre 65535. Nessun gateway avviato.`;
}

/** Session N > 0 listens on 8800 + N; a local endpoint keeps its port; anything else uses 8788. */
export function gatewayPort(target: GatewayTarget): number {
  if (target.kind === "session" && Number.isSafeInteger(target.id) && target.id > 0) {
    const port = kGatewayPortBase + target.id;
    if (port > 65535) throw new Error(kPortOverflow(target.id));
    return port;
  }
  if (target.kind === "local" && Number.isInteger(target.port) && target.port >= 1 && target.port <= 65535) return target.port;
  return kFallbackGatewayPort;
}

export function sessionPort(s: Pick<Session, "id">): number {
  return gatewayPort({ kind: "session", id: s.id });
}

/** The OpenAI address of a gateway: plain HTTP on loopback, path "/v1". */
export function gatewayAddress(port: number): string {
  return `http://127.0.0.1:${port}/v1`;
}

/** An upstream as the probe compares it: without a trailing "/" and a trailing "/v1". */
export function normaliseUpstream(url: string): string {
  return url.trim().replace(/\/+$/, "").replace(/\/v1$/, "").replace(/\/+$/, "");
}

/** A control-plane address as the probe compares it: the form the page stores and sends. */
export function normaliseCpUrl(url: string): string {
  return normaliseApiUrl(url);
}

export interface GatewayHealth {
  alias: string;
  upstream: string;
  sessionId: number | null;
  cpUrl: string;
}

/** A healthy answer is JSON with `ok` true; anything else is not a gateway of ours. */
export function readHealth(body: unknown): GatewayHealth | null {
  if (typeof body !== "object" || body === null || Array.isArray(body)) return null;
  const b = body as Record<string, unknown>;
  if (b.ok !== true) return null;
  let sessionId: number | null = null;
  if (typeof b.session_id === "number" && Number.isSafeInteger(b.session_id)) sessionId = b.session_id;
  else if (typeof b.session_id === "string" && /^-?\d+$/.test(b.session_id)) sessionId = Number(b.session_id);
  return {
    alias: typeof b.alias === "string" ? b.alias : "",
    upstream: typeof b.upstream === "string" ? b.upstream : "",
    sessionId,
    cpUrl: typeof b.cp_url === "string" ? b.cp_url : "",
  };
}

export interface WantedGateway {
  port: number;
  alias: string;
  /** Already normalised (no trailing "/" or "/v1"). */
  upstream: string;
  sessionId: number;
  cpUrl: string;
  tunnelToken: string | null;
  videoApi: string | null;
}

/** Same model behind it: equal alias and upstream (after normalisation). */
export function servesWanted(h: GatewayHealth, w: Pick<WantedGateway, "alias" | "upstream">): boolean {
  return h.alias === w.alias && normaliseUpstream(h.upstream) === normaliseUpstream(w.upstream);
}

/**
 * The session's own gateway: same alias and upstream, and linked to this
 * session on this control plane. Another account's or another control
 * plane's gateway on the same port is not ours, whatever it relays.
 */
export function isOwnGateway(h: GatewayHealth | null, w: WantedGateway): boolean {
  if (!h || !servesWanted(h, w)) return false;
  if (h.sessionId !== w.sessionId) return false;
  const cp = normaliseCpUrl(h.cpUrl);
  return cp !== "" && cp === normaliseCpUrl(w.cpUrl);
}

/** The API name of the session's inference server, from the session or its recipe. */
export function videoApiFor(s: Session, recipe: Recipe | null): string | null {
  for (const v of [s.inference_api, s.video_api]) if (typeof v === "string" && v.trim() !== "") return v.trim();
  const api = recipe?.inference_server?.api;
  return typeof api === "string" && api.trim() !== "" ? api.trim() : null;
}

export function sessionUpstream(s: Session): string {
  const proxy = typeof s.proxy_upstream === "string" ? normaliseUpstream(s.proxy_upstream) : "";
  if (proxy) return proxy;
  return `http://127.0.0.1:${s.upstream_port ?? kDefaultUpstreamPort}`;
}

/** Everything a session's gateway is started with and probed for. Throws on a port beyond 65535. */
export function wantedGateway(s: Session, apiUrl: string, recipe: Recipe | null): WantedGateway {
  return {
    port: sessionPort(s),
    alias: s.alias && s.alias.trim() !== "" ? s.alias : kDefaultAlias,
    upstream: sessionUpstream(s),
    sessionId: s.id,
    cpUrl: normaliseCpUrl(apiUrl),
    tunnelToken: s.tunnel_token ? s.tunnel_token : null,
    videoApi: videoApiFor(s, recipe),
  };
}

/** The arguments of `gateway_start` for a wanted gateway. */
export function gatewayStartArgs(w: WantedGateway): Record<string, unknown> {
  return {
    port: w.port,
    upstream: w.upstream,
    alias: w.alias,
    sessionId: w.sessionId,
    cpUrl: w.cpUrl,
    tunnelToken: w.tunnelToken,
    videoApi: w.videoApi,
  };
}

/**
 * A failed `gateway_start` that may mean the port is already held (perhaps
 * by our own gateway from an earlier run of the app): worth a probe before
 * giving up. "exit status: 1" must stand alone, not begin "exit status: 12".
 */
export function mayBePortHeld(message: string): boolean {
  return /già occupata|address already in use|exit status: 1(?!\d)/i.test(message);
}

export function kNotListening(port: number, upstream: string): string {
  return `Gateway non in ascolto su :${port}. Avvialo manualmente verso ${upstream}.`;
}

export function kNotReady(w: Pick<WantedGateway, "port" | "alias" | "upstream">): string {
  return `Gateway non pronto su :${w.port} (alias=${w.alias}, upstream=${w.upstream})`;
}

export const kApplicationNoGateway = "Le applicazioni non usano gateway OpenAI. Usa Apri applicazione in Sessioni.";

/** Quoted for a POSIX shell when it holds anything but plain characters. */
export function shellWord(word: string): string {
  if (/^[A-Za-z0-9_@%+=:,./-]+$/.test(word)) return word;
  return `'${word.replace(/'/g, `'\\''`)}'`;
}

export const kTokenPlaceholder = "<tunnel-token>";

/**
 * The command a user of the browser page runs to start the gateway by hand.
 * The tunnel token is never written out: the line names where it goes.
 */
export function manualStartCommand(w: WantedGateway): string {
  const words = ["norva-gateway", "--host", "127.0.0.1", "--port", String(w.port), "--upstream", w.upstream, "--alias", w.alias];
  words.push("--session-id", String(w.sessionId));
  if (w.cpUrl) words.push("--cp-url", w.cpUrl);
  if (w.videoApi) words.push("--video-api", w.videoApi);
  const line = words.map(shellWord).join(" ");
  return w.tunnelToken ? `NORVA_TUNNEL_TOKEN=${kTokenPlaceholder} ${line}` : line;
}

/** Sessions whose gateway is started after sign-in and by "Avvia gateway per tutte le ready". */
export function reconnectable(s: Session, recipe: Recipe | null): boolean {
  if (s.status !== "running" || !s.publish_ready) return false;
  if (isApplicationSession(s, recipe)) return false;
  return (typeof s.proxy_upstream === "string" && s.proxy_upstream.trim() !== "") || s.upstream_port !== undefined;
}

export interface GatewayOutcome {
  sessionId: number;
  port: number | null;
  ok: boolean;
  error?: string;
}

/** "ok=2 fail=0 porte=[8832,8833]": the ports of the gateways that run, ascending. */
export function reconnectSummary(outcomes: readonly GatewayOutcome[]): string {
  const ok = outcomes.filter((o) => o.ok);
  const ports = ok.map((o) => o.port).filter((p): p is number => p !== null).sort((a, b) => a - b);
  return `ok=${ok.length} fail=${outcomes.length - ok.length} porte=[${ports.join(",")}]`;
}
