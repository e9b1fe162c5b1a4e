// "Verifica server locale esistente": for a native recipe, look at the
// OpenAI-style server the user runs outside this app, without running anything.

import { deploymentKind, isObj, str, type Recipe } from "./recipe";
import type { FitVerdict } from "./fit";

export const kServerCheckLabel = "Verifica server locale esistente";
/** Time allowed for the `/models` request. */
export const kServerCheckTimeoutMs = 2000;

/** The recipe's default port when it is a usable TCP port. */
export function serverPort(r: Recipe): number | null {
  const p = r.inference_server?.default_port;
  return typeof p === "number" && Number.isInteger(p) && p >= 1 && p <= 65535 ? p : null;
}

/** Offered for local recipes of the native kind that the verdict does not block. */
export function canCheckServer(r: Recipe, v: FitVerdict): boolean {
  return r.launch === "local" && deploymentKind(r) === "native" && !v.blocked && serverPort(r) !== null;
}

export function modelsUrl(port: number): string {
  return `http://127.0.0.1:${port}/v1/models`;
}

/** Model ids of an OpenAI `/models` answer; null when the answer is not one. */
export function readModelIds(body: unknown): string[] | null {
  if (!isObj(body) || !Array.isArray(body.data)) return null;
  const ids: string[] = [];
  for (const m of body.data) {
    const id = isObj(m) ? str(m.id) : undefined;
    if (id) ids.push(id);
  }
  return ids;
}

export function serverFoundMessage(port: number, ids: readonly string[]): string {
  const list = ids.length > 0 ? ids.join(", ") : "nessuno";
  return `Server rilevato sulla porta ${port}. Modelli esposti: ${list}. Verifica che corrispondano al modello scelto; nessuna inferenza eseguita.`;
}

export function serverMissingMessage(port: number, r: Recipe): string {
  const name = str(r.inference_server?.name) || r.engine || "il server";
  return `Server non verificabile sulla porta ${port}. Avvia e configura ${name} esternamente, con i pesi del modello. Questa app non installa ne avvia il server nativo.`;
}
