// The catalog for the life of the page: the files in use (built in, or the
// signed bundle the native side keeps), the live catalog and badges from the
// control plane, the resource snapshot, the user's filters and order, and
// the synchronisation with the control plane while signed in.

import { batch, computed, signal } from "@preact/signals";
import type { ControlPlane } from "../cp";
import { builtInCatalog, kBuiltInLists } from "../data/builtin";
import { catalogLabel, type CatalogState } from "../logic/bundle";
import { buildRecipeList, engineCatalog, engineFilterList, modelTypeList, type LiveCatalog } from "../logic/catalog";
import { OrderedList } from "../logic/catalog_view";
import { defaultFilters, type CatalogFilters, type SortOrder } from "../logic/filters";
import { localsByModel } from "../logic/fit";
import type { Native } from "../native";
import { LiveSource, type Badges } from "./live";
import { SnapshotSource } from "./snapshot";
import { CatalogSync, loadStoredCatalog } from "./sync";

export interface CatalogStoreDeps {
  native: Native;
  cp: ControlPlane;
  /** The control-plane key in use; empty when signed out. */
  apiKey(): string;
  /** A short notice ("Catalogo aggiornato: …"). */
  notify(text: string): void;
  /** Problems worth a line in the page's log, never shown. */
  log?(line: string): void;
  /** True when the page runs on a Mac (the label's tooltip says where the bundle is kept). */
  onMac?: boolean;
  now?(): number;
}

export class CatalogStore {
  readonly state = signal<CatalogState>(builtInCatalog());
  /** The live catalog in use, or null (offline list). */
  readonly live = signal<LiveCatalog | null>(null);
  /** Whether the live catalog was asked for since it was last dropped. */
  readonly liveAsked = signal(false);
  readonly badges = signal<Badges>({ store: null, sessions: new Map() });
  /** Filters, search and order last for the life of the page. */
  readonly filters = signal<CatalogFilters>(defaultFilters());
  readonly order = signal<SortOrder>("name");
  /** Bumped when a new bundle is in use, so an open catalog view shows it at once. */
  readonly revision = signal(0);
  readonly snapshot: SnapshotSource;
  /** Settles once the stored bundle has been read (or found missing). */
  readonly ready: Promise<void>;
  /** True once `ready` has settled: a view opened later draws its list at once. */
  readonly loaded = signal(false);

  readonly list = computed(() => new OrderedList(buildRecipeList(this.state.value, this.live.value, kBuiltInLists)));
  readonly locals = computed(() => localsByModel(this.list.value.all));
  readonly types = computed(() => modelTypeList(this.state.value, this.live.value, this.list.value.all));
  readonly engines = computed(() => engineFilterList(this.list.value.all, engineCatalog(this.state.value, this.live.value)));
  readonly label = computed(() => catalogLabel(this.state.value, this.deps.onMac ?? true));

  private readonly source: LiveSource;
  private readonly sync: CatalogSync;
  private liveSeq = 0;

  constructor(private readonly deps: CatalogStoreDeps) {
    const now = deps.now ?? (() => Date.now());
    const log = deps.log ?? ((line: string) => console.warn(line));
    this.source = new LiveSource(deps.cp, () => deps.apiKey() !== "");
    this.snapshot = new SnapshotSource({
      desktop: deps.native.desktop,
      inventory: () => deps.native.invoke("local_inventory"),
      now,
    });
    this.sync = new CatalogSync({
      apiKey: deps.apiKey,
      fetchMeta: (signal) => deps.cp.get("/v1/catalog/bundle/meta", { signal }),
      fetchBundle: (signal) => deps.cp.getText("/v1/catalog/bundle", { signal }),
      install: (args) => deps.native.invoke("catalog_install", args),
      current: () => this.state.peek(),
      installed: (state, notice) => {
        this.use(state);
        deps.notify(notice);
      },
      log,
    });
    this.ready = (
      deps.native.desktop
        ? loadStoredCatalog({ readStored: () => deps.native.invoke("catalog_local"), log }).then((state) => {
            if (state) this.use(state);
          })
        : Promise.resolve()
    ).then(() => {
      this.loaded.value = true;
    });
  }

  /** A new set of catalog files: the live catalog asked before it is dropped with the old files. */
  private use(state: CatalogState): void {
    this.source.drop();
    batch(() => {
      this.state.value = state;
      this.live.value = null;
      this.liveAsked.value = false;
      this.revision.value++;
    });
  }

  /** After sign-in: run now, then every six hours. */
  startSync(): void {
    this.dropLive();
    this.sync.start();
  }

  /** At sign-out: the signed-out page keeps no trace of the user's store or sessions. */
  stopSync(): void {
    this.sync.stop();
    this.dropLive();
    this.badges.value = { store: null, sessions: new Map() };
  }

  /** One synchronisation now (also what the six-hour timer runs). */
  syncNow(): Promise<void> {
    return this.sync.run();
  }

  /** "Ricarica catalogo", sign-in, sign-out: the live catalog is asked for again. */
  dropLive(): void {
    this.source.drop();
    this.liveSeq++;
    batch(() => {
      this.live.value = null;
      this.liveAsked.value = false;
    });
  }

  /** The live catalog (kept) and fresh badges; each arrives as it comes. */
  async refreshLive(signal?: AbortSignal): Promise<void> {
    const seq = ++this.liveSeq;
    const badges = this.source.badges(signal).then((b) => {
      if (seq === this.liveSeq && !signal?.aborted) this.badges.value = b;
    });
    const live = await this.source.catalog();
    if (seq === this.liveSeq) {
      batch(() => {
        this.live.value = live;
        this.liveAsked.value = true;
      });
    }
    await badges;
  }
}
