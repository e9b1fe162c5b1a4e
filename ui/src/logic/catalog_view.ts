// The catalog view's list work, kept out of rendering: one sort per list and
// order, filters over the sorted list, pages of cards, and the jumps between
// deployments of one model.

import { applyFilters, sortRecipes, type CacheLookup, type CatalogFilters, type SortOrder } from "./filters";
import { deploymentKind, displayName, kDeploymentLabels, type DeploymentKind, type Recipe } from "./recipe";

/** Cards shown at first, and added by each "Mostra altre". */
export const kPageSize = 20;

/** The merged list with its sorted copies, each made once when first asked for. */
export class OrderedList {
  private readonly sortedBy = new Map<SortOrder, readonly Recipe[]>();
  private siblingIndex: Map<string, Recipe[]> | null = null;
  private readonly jumpsOf = new Map<Recipe, Jump[]>();

  constructor(readonly all: readonly Recipe[]) {}

  sorted(order: SortOrder): readonly Recipe[] {
    let s = this.sortedBy.get(order);
    if (!s) {
      s = sortRecipes(this.all, order);
      this.sortedBy.set(order, s);
    }
    return s;
  }

  /** The recipes to show, in order; filtering keeps the sorted order. */
  visible(order: SortOrder, filters: CatalogFilters, cache?: CacheLookup): Recipe[] {
    return applyFilters(this.sorted(order), filters, cache);
  }

  /** Other recipes of the same model, in list order. */
  sameModel(r: Recipe): readonly Recipe[] {
    if (!r.model_id) return [];
    if (!this.siblingIndex) {
      const index = new Map<string, Recipe[]>();
      for (const x of this.all) {
        if (!x.model_id) continue;
        const bucket = index.get(x.model_id);
        if (bucket) bucket.push(x);
        else index.set(x.model_id, [x]);
      }
      this.siblingIndex = index;
    }
    return (this.siblingIndex.get(r.model_id) ?? []).filter((x) => x !== r);
  }

  /** jumpsFor(r), worked out once per recipe: the same array every time it is asked for. */
  jumps(r: Recipe): Jump[] {
    let j = this.jumpsOf.get(r);
    if (!j) {
      j = jumpsFor(r, this);
      this.jumpsOf.set(r, j);
    }
    return j;
  }
}

export interface Jump {
  target: Recipe;
  kind: DeploymentKind;
  label: string;
}

const kJumpKinds = new Set<DeploymentKind>(["docker", "native", "cloud"]);

/** Buttons to the same model's recipes of another deployment kind, local or cloud. */
export function jumpsFor(r: Recipe, list: OrderedList): Jump[] {
  const own = deploymentKind(r);
  const out: Jump[] = [];
  for (const target of list.sameModel(r)) {
    const kind = deploymentKind(target);
    if (kind === own || !kJumpKinds.has(kind)) continue;
    out.push({ target, kind, label: `Vai a ${kDeploymentLabels[kind]}: ${displayName(target)}` });
  }
  return out;
}

/** DOM id of a recipe's card (recipe ids are outside input, so they are encoded). */
export function cardId(r: Recipe): string {
  return `recipe-${encodeURIComponent(r.id).replace(/[^A-Za-z0-9-]/g, (c) => `_${c.charCodeAt(0).toString(16)}`)}`;
}

/**
 * Filters that show a recipe hidden by the current ones: the same choices
 * where they already let it through, the defaults otherwise (the advanced
 * checkbox ticked for an advanced recipe).
 */
export function revealFilters(target: Recipe, current: CatalogFilters, defaults: CatalogFilters, cache?: CacheLookup): CatalogFilters {
  const f: CatalogFilters = { ...current };
  const keys = ["search", "deployment", "type", "engine", "stars", "abliterated", "cache"] as const;
  for (const k of keys) {
    const one = { ...defaults, advanced: true, [k]: current[k] } as CatalogFilters;
    if (applyFilters([target], one, cache).length === 0) (f as unknown as Record<string, unknown>)[k] = defaults[k];
  }
  if (target.advanced_only) f.advanced = true;
  return f;
}
