// One list of recipes from three sources, in this order: the live catalog of
// the control plane, the catalog files in use (a verified bundle or the files
// built into the page), and the lists built into the page. An earlier source
// wins for the same recipe id; agent platforms always come from the page,
// because only those match what the installer knows.

import { kRecipeFiles, type CatalogState } from "./bundle";
import { compareText } from "./filters";
import { isCodingTool, isObj, normaliseRecipe, recipeTypes, str, type Obj, type Recipe } from "./recipe";

export interface ModelType {
  id: string;
  label: string;
  description: string;
}

export interface Engine {
  id: string;
  label: string;
}

export interface LiveCatalog {
  models: Obj[];
  types: ModelType[];
  engines: Engine[];
}

export interface BuiltInLists {
  speech: readonly Recipe[];
  codingTools: readonly Recipe[];
  agentPlatforms: readonly Recipe[];
}

function readTypes(v: unknown): ModelType[] {
  if (!Array.isArray(v)) return [];
  const out: ModelType[] = [];
  for (const t of v) {
    if (!isObj(t)) continue;
    const id = str(t.id);
    if (!id) continue;
    out.push({ id, label: str(t.label) || id, description: str(t.description) ?? "" });
  }
  return out;
}

function readEngines(v: unknown): Engine[] {
  if (!Array.isArray(v)) return [];
  const out: Engine[] = [];
  for (const e of v) {
    if (!isObj(e)) continue;
    const id = str(e.id);
    if (id) out.push({ id, label: str(e.label) || id });
  }
  return out;
}

/** The answer of the live catalog request, or null when it cannot be read. */
export function readLiveCatalog(raw: unknown): LiveCatalog | null {
  const doc = Array.isArray(raw) ? { models: raw } : raw;
  if (!isObj(doc) || !Array.isArray(doc.models)) return null;
  return {
    models: doc.models.filter(isObj),
    types: readTypes(doc.model_types ?? doc.types),
    engines: readEngines(doc.engines),
  };
}

function recipesOf(file: Obj | undefined): Recipe[] {
  const list = file?.recipes;
  if (!Array.isArray(list)) return [];
  const out: Recipe[] = [];
  for (const raw of list) {
    const r = normaliseRecipe(raw);
    if (r) out.push(r);
  }
  return out;
}

/** Recipes of the four recipe files of a catalog state, in file order. */
export function stateRecipes(state: CatalogState): Recipe[] {
  return kRecipeFiles.flatMap((name) => recipesOf(state.files[name]));
}

/** Recipes of any one file shaped like a recipe file (the built-in lists). */
export function fileRecipes(file: unknown): Recipe[] {
  return isObj(file) ? recipesOf(file) : [];
}

function liveEntries(model: Obj): Recipe[] {
  const out: Recipe[] = [];
  const modelId = str(model.model_id) || str(model.id);
  for (const raw of Array.isArray(model.recipes) ? model.recipes : []) {
    const r = normaliseRecipe(raw);
    if (!r) continue;
    if (modelId) r.model_id = modelId;
    const alias = str(model.alias);
    if (alias) r.alias = alias;
    const name = str(r.application?.display_name) || r.display_name || str(model.display_name);
    if (name) r.display_name = name;
    out.push(r);
  }
  return out;
}

export function buildRecipeList(state: CatalogState, live: LiveCatalog | null, builtIn: BuiltInLists): Recipe[] {
  const out: Recipe[] = [];
  const at = new Map<string, number>();
  const add = (r: Recipe) => {
    if (at.has(r.id)) return;
    at.set(r.id, out.length);
    out.push(r);
  };
  if (live) for (const m of live.models) liveEntries(m).forEach(add);
  const local = [...stateRecipes(state), ...builtIn.codingTools, ...builtIn.agentPlatforms];
  for (const r of local) if (!live || r.launch === "local" || isCodingTool(r)) add(r);
  builtIn.speech.forEach(add);
  for (const r of builtIn.agentPlatforms) {
    const i = at.get(r.id);
    if (i === undefined) add(r);
    else out[i] = r;
  }
  return out;
}

/** The service types to offer: the live catalog's, else the catalog files', plus any a recipe uses. */
export function modelTypeList(state: CatalogState, live: LiveCatalog | null, recipes: readonly Recipe[]): ModelType[] {
  const base = live && live.types.length > 0 ? live.types : readTypes(state.files["model_types.json"]?.types);
  const out = [...base];
  const known = new Set(out.map((t) => t.id));
  for (const r of recipes) {
    for (const t of recipeTypes(r)) {
      if (known.has(t)) continue;
      known.add(t);
      out.push({ id: t, label: t === "application" ? "Applicazioni" : t, description: "" });
    }
  }
  return out;
}

/** The known engines in their catalog order (live catalog first). */
export function engineCatalog(state: CatalogState, live: LiveCatalog | null): Engine[] {
  const out: Engine[] = [];
  const seen = new Set<string>();
  const lists = [live?.engines ?? [], ...kRecipeFiles.map((n) => readEngines(state.files[n]?.engines))];
  for (const list of lists) {
    for (const e of list) {
      if (seen.has(e.id)) continue;
      seen.add(e.id);
      out.push(e);
    }
  }
  return out;
}

/** The engines the recipes use: catalog order, unknown ones after, each group by label. */
export function engineFilterList(recipes: readonly Recipe[], engines: readonly Engine[]): Engine[] {
  const position = new Map(engines.map((e, i) => [e.id, i]));
  const used = new Map<string, Engine>();
  for (const r of recipes) {
    if (!r.engine || used.has(r.engine)) continue;
    const i = position.get(r.engine);
    used.set(r.engine, i === undefined ? { id: r.engine, label: r.engine } : engines[i]!);
  }
  const rank = (e: Engine) => position.get(e.id) ?? Number.MAX_SAFE_INTEGER;
  return [...used.values()].sort((a, b) => rank(a) - rank(b) || compareText(a.label, b.label));
}
