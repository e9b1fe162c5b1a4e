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
