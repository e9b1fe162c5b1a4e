// What the control plane knows about a recipe beyond the catalog: whether
// its weights sit in the user's model store (and also on this computer), and
// which of the user's sessions run it. All of it is outside input, read
// defensively; anything unreadable counts as "no data".

import type { CacheLookup, CachePresence } from "./filters";
import { isObj, str, type Recipe } from "./recipe";

export interface StoreBadges {
  /** Where the model store holds a recipe's model; undefined when nowhere. */
  lookup: CacheLookup;
  /** The country the store runs in, by name when the country list names it. */
  country: string | null;
}

function countryName(code: string, countries: unknown): string {
  const list = isObj(countries) && Array.isArray(countries.countries) ? countries.countries : Array.isArray(countries) ? countries : [];
  for (const c of list) {
    if (isObj(c) && str(c.code) === code) return str(c.name) || code;
  }
  return code;
}

/**
 * `/v1/model-cache` (with `/v1/model-cache/instance/countries` for the
 * country's name): entries are matched to recipes by model id, and by the
 * recipe's checkpoint where that names the same repository.
 */
export function readModelStore(raw: unknown, countries: unknown): StoreBadges | null {
  if (!isObj(raw) || !Array.isArray(raw.entries)) return null;
  const at = new Map<string, CachePresence>();
  const note = (key: string | undefined, local: boolean) => {
    if (!key) return;
    const was = at.get(key);
    at.set(key, { fixed: true, local: local || (was?.local ?? false) });
  };
  for (const e of raw.entries) {
    if (!isObj(e)) continue;
    const locations = Array.isArray(e.locations) ? e.locations : [];
    const local = e.local_copy === true || locations.includes("local");
    note(str(e.model_id), local);
    note(str(e.repo), local);
  }
  const store = isObj(raw.store) ? raw.store : {};
  const code = str(store.country);
  return {
    lookup: (r: Recipe) => (r.model_id ? at.get(r.model_id) : undefined) ?? (r.checkpoint ? at.get(r.checkpoint) : undefined),
    country: code ? countryName(code, countries) : null,
  };
}

export interface SessionBadge {
  id: number;
  status: string;
}

const kEnded = new Set(["stopped", "failed", "ended", "terminated", "destroyed"]);

/** `/v1/sessions`: the user's sessions that have not ended, by recipe id. */
export function readSessions(raw: unknown): Map<string, SessionBadge[]> {
  const list = isObj(raw) && Array.isArray(raw.sessions) ? raw.sessions : Array.isArray(raw) ? raw : [];
  const out = new Map<string, SessionBadge[]>();
  for (const s of list) {
    if (!isObj(s)) continue;
    const recipe = str(s.recipe_id);
    const id = typeof s.id === "number" && Number.isInteger(s.id) ? s.id : null;
    const status = str(s.status) ?? "";
    if (!recipe || id === null || kEnded.has(status)) continue;
    const bucket = out.get(recipe);
    const badge = { id, status };
    if (bucket) bucket.push(badge);
    else out.set(recipe, [badge]);
  }
  return out;
}

export function storeBadge(at: CachePresence, country: string | null): string {
  const where = country ? `Nel model store (${country})` : "Nel model store";
  return at.local ? `${where} · copia locale` : where;
}

export function sessionBadge(s: SessionBadge): string {
  return `Sessione #${s.id}: ${s.status}`;
}
