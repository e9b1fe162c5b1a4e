// The built-in recipes the local runtime views read: the local application,
// speech, coding tools and agent platforms (only these files, not the whole
// catalog).

import applications from "./catalog/recipes_applications.json";
import audio from "./catalog/recipes_audio.json";
import codingAgents from "./catalog/recipes_coding_agents.json";
import agentPlatforms from "./catalog/recipes_agent_platforms.json";
import { normaliseRecipe, type Recipe } from "../logic/recipe";

function recipes(file: { recipes: unknown[] }): Recipe[] {
  return file.recipes.map(normaliseRecipe).filter((r): r is Recipe => r !== null);
}

export const kLocalRecipes = {
  applications: recipes(applications),
  speech: recipes(audio),
  codingTools: recipes(codingAgents),
  agentPlatforms: recipes(agentPlatforms),
};
