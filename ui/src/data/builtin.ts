// The catalog files and lists built into the page. The same directory is the
// source of the signed bundle that the development control plane serves.

import recipes from "./catalog/recipes.json";
import multimodal from "./catalog/recipes_multimodal.json";
import applications from "./catalog/recipes_applications.json";
import audio from "./catalog/recipes_audio.json";
import codingAgents from "./catalog/recipes_coding_agents.json";
import agentPlatforms from "./catalog/recipes_agent_platforms.json";
import modelTypes from "./catalog/model_types.json";
import gpus from "./catalog/gpus.json";
import type { BundleFiles, CatalogState } from "../logic/bundle";
import { builtInState } from "../logic/bundle";
import { fileRecipes, type BuiltInLists } from "../logic/catalog";

export const kBuiltInFiles: BundleFiles = {
  "recipes.json": recipes,
  "recipes_multimodal.json": multimodal,
  "recipes_applications.json": applications,
  "recipes_audio.json": audio,
  "recipes_coding_agents.json": codingAgents,
  "recipes_agent_platforms.json": agentPlatforms,
  "model_types.json": modelTypes,
  "gpus.json": gpus,
};

export function builtInCatalog(): CatalogState {
  return builtInState(kBuiltInFiles);
}

export const kBuiltInLists: BuiltInLists = {
  speech: fileRecipes(audio),
  codingTools: fileRecipes(codingAgents),
  agentPlatforms: fileRecipes(agentPlatforms),
};
