// "Local Resource": which servers on this machine are probed, what is kept of
// their answers, and how the endpoint table is ordered.

import { kFallbackGatewayPort } from "./gateway";

export interface LocalServer {
  label: string;
  port: number;
}

/** The usual OpenAI-compatible servers, all on 127.0.0.1. */
export const kLocalServers: readonly LocalServer[] = [
  { label: "Ollama", port: 11434 },
  { label: "LM Studio", port: 1234 },
  { label: "llama.cpp", port: 8080 },
  { label: "vLLM", port: 8000 },
  { label: "Text Generation WebUI", port: 5000 },
  { label: "Text Generation WebUI", port: 5001 },
];

export const kProbeTimeoutMs = 2000;
export const kMaxModelIds = 12;

/** Ports probed for gateways when the backend cannot list them: 8788 and 8801 to 8812. */
export function gatewayProbePorts(): number[] {
  const ports = [kFallbackGatewayPort];
  for (let p = 8801; p <= 8812; p++) ports.push(p);
  return ports;
}

export function modelsUrl(port: number): string {
  return `http://127.0.0.1:${port}/v1/models`;
}

/** Model ids of an OpenAI `/models` answer (`data[].id`; `models[]` as some servers write it), at most 12. */
export function readModelIds(body: unknown): string[] | null {
  if (typeof body !== "object" || body === null) return null;
  const b = body as Record<string, unknown>;
  const list = Array.isArray(b.data) ? b.data : Array.isArray(b.models) ? b.models : null;
  if (!list) return null;
  const ids: string[] = [];
  for (const item of list) {
    let id = "";
    if (typeof item === "string") id = item;
    else if (typeof item === "object" && item !== null) {
      const o = item as Record<string, unknown>;
      id = typeof o.id === "string" ? o.id : typeof o.name === "string" ? o.name : typeof o.model === "string" ? o.model : "";
    }
    if (id && !ids.includes(id)) ids.push(id);
    if (ids.length >= kMaxModelIds) break;
  }
  return ids;
}

export interface Endpoint {
  label: string;
  port: number;
  url: string;
  online: boolean;
  models: string[];
  /** Where it came from: a probe of this machine or the control plane's scan. */
  source: "probe" | "cp";
}

const collator = new Intl.Collator("it", { sensitivity: "base", numeric: true });

/** Online first, then by label, then by port. */
export function sortEndpoints(list: readonly Endpoint[]): Endpoint[] {
  return [...list].sort((a, b) => {
    if (a.online !== b.online) return a.online ? -1 : 1;
    return collator.compare(a.label, b.label) || a.port - b.port;
  });
}

/** One row per address: a probe of this machine wins over the control plane's report of the same port. */
export function mergeEndpoints(probed: readonly Endpoint[], reported: readonly Endpoint[]): Endpoint[] {
  const out = [...probed];
  for (const r of reported) if (!out.some((p) => p.port === r.port)) out.push(r);
  return sortEndpoints(out);
}

export function kCpFallbackNote(error: string): string {
  return `Scan locale ok · CP: ${error.slice(0, 80)}`;
}

/** The body of "Usa come ops": the endpoint becomes the control plane's operations agent. */
export function opsAgentBody(e: Pick<Endpoint, "url" | "models">, model?: string): { enabled: true; base_url: string; model: string } {
  return { enabled: true, base_url: e.url, model: model ?? e.models[0] ?? "" };
}

export interface GatewayRow {
  port: number;
  alias: string;
  upstream: string;
  address: string;
  sessionId: number | null;
}

/** Rows of `gateway_list` (`{ gateways: [...] }`), sorted by port. */
export function readGatewayList(answer: unknown): GatewayRow[] {
  const list = typeof answer === "object" && answer !== null ? (answer as { gateways?: unknown }).gateways : null;
  if (!Array.isArray(list)) return [];
  const rows: GatewayRow[] = [];
  for (const g of list) {
    if (typeof g !== "object" || g === null) continue;
    const o = g as Record<string, unknown>;
    if (o.running === false || typeof o.port !== "number" || !Number.isInteger(o.port)) continue;
    rows.push({
      port: o.port,
      alias: typeof o.alias === "string" ? o.alias : "",
      upstream: typeof o.upstream === "string" ? o.upstream : "",
      address: `http://127.0.0.1:${o.port}/v1`,
      sessionId: typeof o.session_id === "number" ? o.session_id : null,
    });
  }
  return rows.sort((a, b) => a.port - b.port);
}

export interface LocalResources {
  /** Local recipes the control plane knows for this machine; null when it does not say. */
  recipes: number | null;
  engines: string[];
  /** Servers the control plane's scan reported (kept only when they sit on this machine's loopback). */
  endpoints: Endpoint[];
  opsAgent: unknown;
}

function loopbackPort(url: string): number | null {
  try {
    const u = new URL(url);
    if (u.protocol !== "http:" && u.protocol !== "https:") return null;
    if (u.hostname !== "127.0.0.1" && u.hostname !== "localhost" && u.hostname !== "[::1]") return null;
    const port = u.port ? Number(u.port) : u.protocol === "https:" ? 443 : 80;
    return port;
  } catch {
    return null;
  }
}

/** `/v1/local/resources`: every member optional; rows it cannot use are skipped. */
export function readLocalResources(answer: unknown): LocalResources {
  const r = typeof answer === "object" && answer !== null && !Array.isArray(answer) ? (answer as Record<string, unknown>) : {};
  const recipes = Array.isArray(r.recipes) ? r.recipes.length : typeof r.recipes === "number" && r.recipes >= 0 ? Math.floor(r.recipes) : null;
  const engines: string[] = [];
  if (Array.isArray(r.engines)) {
    for (const e of r.engines) {
      const name = typeof e === "string" ? e : typeof e === "object" && e !== null ? String((e as Record<string, unknown>).label ?? (e as Record<string, unknown>).name ?? (e as Record<string, unknown>).id ?? "") : "";
      if (name && !engines.includes(name)) engines.push(name);
    }
  }
  const endpoints: Endpoint[] = [];
  const rawEndpoints = Array.isArray(r.endpoints) ? r.endpoints : Array.isArray(r.servers) ? r.servers : [];
  for (const e of rawEndpoints) {
    if (typeof e !== "object" || e === null) continue;
    const o = e as Record<string, unknown>;
    const url = typeof o.base_url === "string" ? o.base_url : typeof o.url === "string" ? o.url : "";
    const port = loopbackPort(url);
    if (port === null) continue;
    endpoints.push({
      label: typeof o.label === "string" ? o.label : typeof o.name === "string" ? o.name : `:${port}`,
      port,
      url: url.replace(/\/+$/, ""),
      online: o.online === true || o.ok === true,
      models: (readModelIds({ data: Array.isArray(o.models) ? o.models : [] }) ?? []),
      source: "cp",
    });
  }
  return { recipes, engines, endpoints, opsAgent: r.ops_agent ?? null };
}
