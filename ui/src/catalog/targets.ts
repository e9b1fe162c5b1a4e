// Where a card's action leads: every view the catalog sends the user to, in
// one place. A card offers its action only once that view exists in the page.

import { agentTarget, deploymentKind, isAgentPlatform, isCodingTool, isLocalApplication, kPiperRuntime, kQwenTtsRuntime, speechRuntime, str, type Recipe } from "../logic/recipe";

export interface CardAction {
  /** The view it opens. */
  view: string;
  label: string;
  /** A local action: disabled when the fit verdict blocks the recipe. */
  local: boolean;
  /** What the opened view receives as ctx.params. */
  params: Record<string, unknown>;
}

export const kTargetViews = {
  codingTools: "coding-tools",
  agentEnvironments: "agent-environments",
  dockerConfig: "docker-config",
  speech: "speech",
  cloud: "cloud",
} as const;

const kActions = new WeakMap<Recipe, CardAction | null>();

/** The card's action (the same object every time for one recipe). */
export function cardAction(r: Recipe): CardAction | null {
  let a = kActions.get(r);
  if (a === undefined) {
    a = actionOf(r);
    kActions.set(r, a);
  }
  return a;
}

function actionOf(r: Recipe): CardAction | null {
  const app = r.application ?? {};
  if (isCodingTool(r)) {
    if (r.launch !== "local") return null;
    return { view: kTargetViews.codingTools, label: "Apri Strumenti di coding", local: false, params: { recipeId: r.id, toolId: str(app.tool_id) ?? null } };
  }
  if (isAgentPlatform(r)) {
    return {
      view: kTargetViews.agentEnvironments,
      label: "Apri Ambienti agenti",
      local: false,
      params: { recipeId: r.id, agentId: str(app.agent_id) ?? null, target: agentTarget(r) },
    };
  }
  if (r.launch === "local" && isLocalApplication(r)) {
    return { view: kTargetViews.dockerConfig, label: "Configura applicazione locale", local: true, params: { recipeId: r.id } };
  }
  const runtime = speechRuntime(r);
  if (r.launch === "local" && (runtime === kPiperRuntime || runtime === kQwenTtsRuntime)) {
    return { view: kTargetViews.speech, label: "Apri runtime speech locali", local: true, params: { recipeId: r.id, modelId: r.model_id ?? null } };
  }
  if (deploymentKind(r) === "cloud") {
    return { view: kTargetViews.cloud, label: "Avvia nel cloud", local: false, params: { recipeId: r.id } };
  }
  return null;
}
