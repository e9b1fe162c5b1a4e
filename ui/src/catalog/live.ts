// What the control plane adds to the catalog: the live catalog (kept until
// the catalog is reloaded, a new bundle is installed, or the user signs in or
// out), and the model-store and session badges (asked for each time the
// catalog opens). Every failure counts as "no data": the catalog still shows
// what the page has.

import type { ControlPlane } from "../cp";
import { readModelStore, readSessions, type SessionBadge, type StoreBadges } from "../logic/badges";
import { readLiveCatalog, type LiveCatalog } from "../logic/catalog";

export const kLiveCatalogPath = "/v1/catalog/models?include_advanced=true";
export const kLiveCatalogTimeoutMs = 4000;
export const kStoreTimeoutMs = 4000;
export const kCountriesTimeoutMs = 3000;
export const kSessionsTimeoutMs = 3000;

export interface Badges {
  store: StoreBadges | null;
  sessions: Map<string, SessionBadge[]>;
}

async function orNull<T>(p: Promise<T>): Promise<T | null> {
  try {
    return await p;
  } catch {
    return null;
  }
}

export class LiveSource {
  private cached: Promise<LiveCatalog | null> | null = null;
  private generation = 0;

  constructor(
    private readonly cp: ControlPlane,
    private readonly signedIn: () => boolean,
  ) {}

  /** The live catalog, asked for once and then kept; null without sign-in or on any failure. */
  catalog(): Promise<LiveCatalog | null> {
    if (!this.signedIn()) return Promise.resolve(null);
    if (!this.cached) {
      const gen = this.generation;
      const p = orNull(this.cp.get<unknown>(kLiveCatalogPath, { timeoutMs: kLiveCatalogTimeoutMs })).then(readLiveCatalog);
      // A failure is not kept: the next opening of the catalog asks again.
      p.then((v) => {
        if (v === null && this.generation === gen && this.cached === p) this.cached = null;
      });
      this.cached = p;
    }
    return this.cached;
  }

  /** Forget the kept answer ("Ricarica catalogo", a new bundle, sign-in, sign-out). */
  drop(): void {
    this.generation++;
    this.cached = null;
  }

  /** The model store and the sessions, each with its own deadline. */
  async badges(signal?: AbortSignal): Promise<Badges> {
    if (!this.signedIn()) return { store: null, sessions: new Map() };
    const get = (path: string, timeoutMs: number) => orNull(this.cp.get<unknown>(path, { timeoutMs, ...(signal ? { signal } : {}) }));
    const [store, countries, sessions] = await Promise.all([
      get("/v1/model-cache", kStoreTimeoutMs),
      get("/v1/model-cache/instance/countries", kCountriesTimeoutMs),
      get("/v1/sessions", kSessionsTimeoutMs),
    ]);
    return { store: readModelStore(store, countries), sessions: readSessions(sessions) };
  }
}
