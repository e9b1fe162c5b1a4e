// The catalog view's list work, kept out of rendering: one sort per list and
// order, filters over the sorted list, pages of cards, and the jumps between
// deployments of one model.

import { applyFilters, firstInOrder, sortRecipes, type CacheLookup, type CatalogFilters, type SortOrder } from "./filters";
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

  /** Whether the list is already sorted in that order. */
  hasSorted(order: SortOrder): boolean {
    return this.sortedBy.has(order);
  }

  /**
   * The recipes to show, in order. Filtering keeps the sorted order; until
   * the list is sorted in this order, only the pages asked for are put in order.
   */
  visible(order: SortOrder, filters: CatalogFilters, cache?: CacheLookup): VisibleList {
    const sorted = this.sortedBy.get(order);
    return sorted ? new VisibleList(applyFilters(sorted, filters, cache), order, true) : new VisibleList(applyFilters(this.all, filters, cache), order, false);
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

// Past this many, a page is cut from the whole sorted list rather than picked.
const kMostPicked = 200;

/**
 * What the filters let through, in order. Until the whole of it is needed
 * (a long page, a jump), only the first pages are put in order: the rest of
 * the list is compared once with the last card of the page, never sorted.
 */
export class VisibleList {
  private ordered: readonly Recipe[] | null;
  private picked: readonly Recipe[] = [];

  constructor(
    private readonly items: readonly Recipe[],
    private readonly order: SortOrder,
    /** Whether `items` are already in order. */
    inOrder: boolean,
  ) {
    this.ordered = inOrder ? items : null;
  }

  get length(): number {
    return this.items.length;
  }

  /** The first n, in order. */
  head(n: number): Recipe[] {
    if (this.ordered) return this.ordered.slice(0, n);
    if (n > this.picked.length) {
      if (n > kMostPicked || n >= this.items.length) return this.all().slice(0, n);
      // A page at least: the first cards and then the rest of the page ask in turn.
      this.picked = firstInOrder(this.items, this.order, Math.max(n, kPageSize));
    }
    return this.picked.slice(0, n);
  }

  /** Every one, in order. */
  all(): readonly Recipe[] {
    this.ordered ??= sortRecipes(this.items, this.order);
    return this.ordered;
  }

  includes(r: Recipe): boolean {
    return this.items.includes(r);
  }

  /** Where r stands in the order, or -1 when it is not shown. */
  indexOf(r: Recipe): number {
    return this.includes(r) ? this.all().indexOf(r) : -1;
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
