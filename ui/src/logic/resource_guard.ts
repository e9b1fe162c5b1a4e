// The resource guard of the configurator and the speech view: a start or an
// install whose recipe the last resource snapshot shows to be impossible is
// stopped in the page, with the reason, before any native command is sent.

import { fitVerdict, type FitVerdict } from "./fit";
import type { Snapshot } from "./inventory";
import { isLocalApplication, kPiperRuntime, kQwenTtsRuntime, speechRuntime, str, type Recipe } from "./recipe";

/** What is about to be started or installed. */
export type Guarded = { kind: "application" } | { kind: "piper" } | { kind: "qwen"; model: string };

export const kGuardHead = "Operazione bloccata:";
export const kGuardSuffix = "Aggiorna le risorse dopo aver liberato memoria o disco.";

/** The catalog recipe that describes a guarded runtime, if the list has one. */
export function guardRecipe(list: readonly Recipe[], what: Guarded): Recipe | null {
  const local = list.filter((r) => r.launch === "local");
  switch (what.kind) {
    case "application":
      return local.find((r) => isLocalApplication(r) && str(r.application?.launcher_id) === "video-sales-agent") ?? null;
    case "piper":
      return local.find((r) => speechRuntime(r) === kPiperRuntime) ?? null;
    case "qwen":
      return local.find((r) => speechRuntime(r) === kQwenTtsRuntime && str(r.speech?.model_id) === what.model) ?? null;
  }
}

/**
 * "Operazione bloccata: " + the hardware note (unsupported hardware) or the
 * reasons + the advice, as separate sentences (each is translated on its
 * own); null when the action may go ahead.
 */
export function blockedParts(v: FitVerdict): string[] | null {
  if (!v.blocked) return null;
  const why = v.hardware === "unsupported" ? [v.hardwareNote] : v.reasons;
  return [kGuardHead, ...why, kGuardSuffix];
}

/** The guard's answer for one action against the snapshot at `now`: the sentences of the refusal, or null. */
export function guardCheck(list: readonly Recipe[], what: Guarded, snapshot: Snapshot | null, now: number): string[] | null {
  const recipe = guardRecipe(list, what);
  if (!recipe) return null;
  return blockedParts(fitVerdict(recipe, snapshot, { now }));
}
