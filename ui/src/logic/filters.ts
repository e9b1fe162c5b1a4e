// The catalog's filters, its three orders and the count line under them.

import {
  deploymentKind,
  displayName,
  isAbliterated,
  isApplication,
  recipeTypes,
  stars,
  type DeploymentKind,
  type Recipe,
} from "./recipe";

// Italian order that ignores case and accents and reads digit runs as
// numbers, so "Qwen 2.5 7B" comes before "Qwen 2.5 14B".
const kCollator = new Intl.Collator("it", { sensitivity: "base", numeric: true });

export function compareText(a: string, b: string): number {
  return kCollator.compare(a, b);
}

export type StarFilter = "all" | "5" | "4+" | "3" | "2" | "1+" | "unrated";
export type AbliteratedFilter = "all" | "only" | "hide";
export type CacheFilter = "all" | "fixed" | "local" | "none";
export type SortOrder = "name" | "date" | "stars";

export interface CatalogFilters {
  /** The search as last applied (with Enter), not as it is being typed. */
  search: string;
  deployment: "all" | DeploymentKind;
  /** "all", a model type id, or "application". */
  type: string;
  engine: string;
  stars: StarFilter;
  abliterated: AbliteratedFilter;
  cache: CacheFilter;
  /** "Mostra recipe avanzate e riferimenti sostituiti". */
  advanced: boolean;
}

export function defaultFilters(): CatalogFilters {
  return { search: "", deployment: "all", type: "all", engine: "all", stars: "all", abliterated: "all", cache: "all", advanced: false };
}

/** Where the model store holds a recipe's model; absent means nowhere. */
export interface CachePresence {
  fixed: boolean;
  local: boolean;
}

export type CacheLookup = (r: Recipe) => CachePresence | undefined;

// The searched members of a recipe in lower case, one per line (a search
// never holds a line break once trimmed, so it cannot match across two).
const kHaystacks = new WeakMap<Recipe, string>();

function haystack(r: Recipe): string {
  let h = kHaystacks.get(r);
  if (h === undefined) {
    h = [r.display_name, r.id, r.model_id, r.alias, r.checkpoint].map((v) => (v ?? "").toLowerCase().replace(/\n/g, " ")).join("\n");
    kHaystacks.set(r, h);
  }
  return h;
}

export function matchesSearch(r: Recipe, search: string): boolean {
  const q = search.trim().toLowerCase();
  if (q === "") return true;
  if ((q.startsWith("abli") || q.startsWith("obli")) && isAbliterated(r)) return true;
  if (q.includes("\n")) return [r.display_name, r.id, r.model_id, r.alias, r.checkpoint].some((v) => !!v && v.toLowerCase().includes(q));
  return haystack(r).includes(q);
}

export function matchesStars(r: Recipe, filter: StarFilter): boolean {
  const s = stars(r);
  switch (filter) {
    case "all":
      return true;
    case "5":
      return s === 5;
    case "4+":
      return s !== null && s >= 4;
    case "3":
      return s === 3;
    case "2":
      return s === 2;
    case "1+":
      return s !== null;
    case "unrated":
      return s === null;
  }
}

function matchesCache(r: Recipe, filter: CacheFilter, lookup: CacheLookup | undefined): boolean {
  if (filter === "all") return true;
  const at = lookup?.(r);
  if (filter === "fixed") return at?.fixed === true;
  if (filter === "local") return at?.local === true;
  return !at || (!at.fixed && !at.local);
}

export function matchesFilters(r: Recipe, f: CatalogFilters, cache?: CacheLookup): boolean {
  if (r.advanced_only && !f.advanced && f.search.trim() === "" && f.abliterated !== "only") return false;
  if (f.deployment !== "all" && deploymentKind(r) !== f.deployment) return false;
  if (f.type !== "all") {
    if (f.type === "application" ? !isApplication(r) : !recipeTypes(r).includes(f.type)) return false;
  }
  if (f.engine !== "all" && r.engine !== f.engine) return false;
  if (!matchesStars(r, f.stars)) return false;
  if (f.abliterated !== "all" && isAbliterated(r) !== (f.abliterated === "only")) return false;
  if (!matchesCache(r, f.cache, cache)) return false;
  return matchesSearch(r, f.search);
}

export function applyFilters(list: readonly Recipe[], f: CatalogFilters, cache?: CacheLookup): Recipe[] {
  return list.filter((r) => matchesFilters(r, f, cache));
}

/**
 * `measured_at` as a sortable number: year-month-day, digits separated by "-";
 * a month-only date counts as day 00. Anything else has no date.
 */
export function measuredKey(v: unknown): number | null {
  if (typeof v !== "string") return null;
  const m = /^(\d{4})-(\d{1,2})(?:-(\d{1,2}))?$/.exec(v.trim());
  if (!m) return null;
  return Number(m[1]) * 10000 + Number(m[2]) * 100 + (m[3] ? Number(m[3]) : 0);
}

function byName(a: Recipe, b: Recipe): number {
  return compareText(displayName(a), displayName(b)) || compareText(a.id, b.id) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
}

type OrderKey = number | null;

function orderKey(order: "date" | "stars"): (r: Recipe) => OrderKey {
  return order === "date" ? (r) => measuredKey(r.measured_at) : stars;
}

// Larger keys first, missing keys last, ties by name.
function byKey(a: Recipe, ka: OrderKey, b: Recipe, kb: OrderKey): number {
  if (ka === null || kb === null) return ka === kb ? byName(a, b) : ka === null ? 1 : -1;
  return kb - ka || byName(a, b);
}

/** The comparison sortRecipes sorts by (each recipe's key worked out once per comparator). */
function recipeComparator(order: SortOrder): (a: Recipe, b: Recipe) => number {
  if (order === "name") return byName;
  const key = orderKey(order);
  const keys = new Map<Recipe, OrderKey>();
  const keyOf = (r: Recipe): OrderKey => {
    let k = keys.get(r);
    if (k === undefined) {
      k = key(r);
      keys.set(r, k);
    }
    return k;
  };
  return (a, b) => byKey(a, keyOf(a), b, keyOf(b));
}

/** A sorted copy. Missing dates and missing stars go last; ties by name. */
export function sortRecipes(list: readonly Recipe[], order: SortOrder): Recipe[] {
  if (order === "name") return [...list].sort(byName);
  const key = orderKey(order);
  const keyed = list.map((r) => ({ r, k: key(r) }));
  keyed.sort((a, b) => byKey(a.r, a.k, b.r, b.k));
  return keyed.map((x) => x.r);
}

/**
 * sortRecipes(list, order).slice(0, n) without sorting the rest: one
 * comparison for most recipes instead of a dozen (the Italian collation is
 * what a sort of thousands of names spends its time on).
 */
export function firstInOrder(list: readonly Recipe[], order: SortOrder, n: number): Recipe[] {
  const out: Recipe[] = [];
  if (n <= 0) return out;
  const cmp = recipeComparator(order);
  for (const r of list) {
    // Ties keep list order, as the (stable) sort keeps them.
    if (out.length === n && cmp(r, out[n - 1]!) >= 0) continue;
    let lo = 0;
    let hi = out.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (cmp(r, out[mid]!) < 0) hi = mid;
      else lo = mid + 1;
    }
    out.splice(lo, 0, r);
    if (out.length > n) out.pop();
  }
  return out;
}

export function countLine(shown: number, total: number): string {
  const line = `${shown} di ${total} recipe`;
  return shown === 0 ? `${line}: nessun risultato per questi filtri` : line;
}
