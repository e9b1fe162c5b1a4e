// Registering a ready session's model in OpenCode through its gateway.

import { openCodeArgs, openCodeRefusal, openCodeStatusLine, type OpenCodeResult } from "../logic/opencode";
import { recipeFor, type Session } from "../logic/session";
import { ensureGateway, type GatewayDeps } from "./gateway";

export const kOpenCodeRestart = "Riavvia OpenCode per vedere il nuovo modello.";

export interface OpenCodeOutcome {
  result: OpenCodeResult;
  /** "OpenCode: <model> → <file>" for the status line. */
  status: string;
  /** The lines of the message shown after registering. */
  lines: string[];
}

export async function registerInOpenCode(s: Session, deps: GatewayDeps & { apiKey(): string }, signal?: AbortSignal): Promise<OpenCodeOutcome> {
  const recipes = await deps.recipes();
  const recipe = recipeFor(s, recipes);
  const refusal = openCodeRefusal(s, recipe, deps.desktop);
  if (refusal) throw new Error(refusal);
  const gateway = await ensureGateway(s, deps, { signal });
  // A catalog that cannot be read gives the defaults, not a refusal.
  const args = openCodeArgs(s, recipes === null ? null : recipe, gateway.address, deps.apiKey());
  const result = await deps.invoke<OpenCodeResult>("opencode_register_model", { ...args });
  return {
    result,
    status: openCodeStatusLine(result),
    lines: [result.display_name, `Seleziona: ${result.model_ref}`, `File: ${result.path}`, kOpenCodeRestart],
  };
}
