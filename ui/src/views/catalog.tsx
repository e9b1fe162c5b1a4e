// "Catalogo", the start view: one list from the live catalog, the catalog
// files in use and the page's own lists, filtered and ordered as the user
// chose, with a fit verdict on every card. Only the cards on the page are
// judged and drawn; the list behind them is sorted once per order.

import { batch, useComputed, useSignal, useSignalEffect, type ReadonlySignal, type Signal } from "@preact/signals";
import { useEffect, useMemo } from "preact/hooks";
import type { CatalogStore } from "../catalog/store";
import { cardAction, type CardAction } from "../catalog/targets";
import { cardId, kPageSize, revealFilters, type VisibleList } from "../logic/catalog_view";
import { countLine, defaultFilters, type AbliteratedFilter, type CacheFilter, type CatalogFilters, type SortOrder, type StarFilter } from "../logic/filters";
import { FitJudge } from "../logic/fit";
import { resourceSummary } from "../logic/inventory";
import { kDeploymentKinds, kDeploymentLabels, type Recipe } from "../logic/recipe";
import type { ViewContext, ViewDef, ViewProps } from "../shell/view";
import { RecipeCard } from "./catalog_card";

/** Verdicts and "Risorse di questo PC" are worked out again this often while the view is open. */
export const kVerdictEveryMs = 15_000;

const kStarOptions: [StarFilter, string][] = [
  ["all", "Tutte"],
  ["5", "5 stelle"],
  ["4+", "4 stelle o più"],
  ["3", "3 stelle"],
  ["2", "2 stelle"],
  ["1+", "1 stella o più"],
  ["unrated", "Senza valutazione"],
];
const kAbliteratedOptions: [AbliteratedFilter, string][] = [
  ["all", "Tutte"],
  ["only", "Solo abliterated"],
  ["hide", "Nascondi abliterated"],
];
const kCacheOptions: [CacheFilter, string][] = [
  ["all", "Tutte"],
  ["fixed", "Nel model store"],
  ["local", "Anche in locale"],
  ["none", "Senza cache"],
];
const kOrderOptions: [SortOrder, string][] = [
  ["name", "A → Z"],
  ["date", "Data recente"],
  ["stars", "Più stelle"],
];

export const kLiveNote = "Catalogo live del control plane, con le recipe locali e gli elenchi inclusi nell'app.";
export const kOfflineBuiltIn = "Catalogo live non disponibile (control plane non raggiungibile o accesso non effettuato): sono mostrati i file JSON inclusi nell'app.";
export function offlineDownloaded(version: string): string {
  return `Catalogo live non disponibile (control plane non raggiungibile o accesso non effettuato): è mostrato il catalogo v${version} scaricato e firmato.`;
}

function Resources({ store, now }: { store: CatalogStore; now: ReadonlySignal<number> }) {
  const summary = resourceSummary(store.snapshot.current.value, now.value);
  const taking = store.snapshot.taking.value;
  return (
    <section class="panel resources" aria-labelledby="resources-title">
      <div class="resources-head">
        <h2 id="resources-title">Risorse di questo PC</h2>
        <button type="button" class="btn" disabled={taking} onClick={() => void store.snapshot.take()}>
          Aggiorna risorse
        </button>
      </div>
      <ul class={summary.stale ? "resource-lines stale" : "resource-lines"}>
        {summary.lines.map((line, i) => (
          <li key={i}>{line}</li>
        ))}
      </ul>
    </section>
  );
}

/** value, label, and whether the label is catalog data (never translated). */
type Option<T extends string> = [T, string] | [T, string, "data"];

function Select<T extends string>(props: { id: string; label: string; value: T; options: Option<T>[]; onChange(v: T): void }) {
  return (
    <div class="field">
      <label for={props.id}>{props.label}</label>
      <select id={props.id} value={props.value} onChange={(e) => props.onChange(e.currentTarget.value as T)}>
        {props.options.map(([value, label, data]) => (
          <option key={value} value={value} translate={data ? false : undefined}>
            {label}
          </option>
        ))}
      </select>
    </div>
  );
}

function Filters({ store, onChange }: { store: CatalogStore; onChange(f: CatalogFilters, order?: SortOrder): void }) {
  const f = store.filters.value;
  const draft = useSignal(f.search);
  const applied = useComputed(() => store.filters.value.search);
  // A search set from elsewhere (a jump that had to clear it) shows in the
  // box; other filters leave what is being typed alone.
  useSignalEffect(() => {
    draft.value = applied.value;
  });
  const set = (patch: Partial<CatalogFilters>) => onChange({ ...store.filters.peek(), ...patch });
  // "Applicazioni" is the page's own word, also where the type list had to make it up.
  const types: Option<string>[] = [
    ["all", "Tutti"],
    ...store.types.value.filter((t) => t.id !== "application").map((t): Option<string> => [t.id, t.label, "data"]),
    ["application", "Applicazioni"],
  ];
  const engines: Option<string>[] = [["all", "Tutti"], ...store.engines.value.map((e): Option<string> => [e.id, e.label, "data"])];
  const deployments: Option<string>[] = [["all", "Tutti"], ...kDeploymentKinds.map((k): Option<string> => [k, kDeploymentLabels[k]])];
  return (
    <form
      class="panel catalog-filters"
      role="search"
      aria-label="Filtri del catalogo"
      onSubmit={(e) => {
        e.preventDefault();
        set({ search: draft.peek() });
      }}
    >
      <div class="field catalog-search">
        <label for="catalog-search">Cerca per nome</label>
        <div class="search-row">
          <input
            id="catalog-search"
            type="search"
            autocomplete="off"
            placeholder="Nome, id, modello, alias o checkpoint"
            value={draft.value}
            onInput={(e) => (draft.value = e.currentTarget.value)}
          />
          <button type="submit" class="btn">
            Cerca
          </button>
        </div>
      </div>
      <Select id="catalog-deployment" label="Deployment" value={f.deployment} options={deployments} onChange={(v) => set({ deployment: v as CatalogFilters["deployment"] })} />
      <Select id="catalog-type" label="Tipo di servizio" value={f.type} options={types} onChange={(v) => set({ type: v })} />
      <Select id="catalog-engine" label="Server di inferenza" value={f.engine} options={engines} onChange={(v) => set({ engine: v })} />
      <Select id="catalog-stars" label="Stelle" value={f.stars} options={kStarOptions} onChange={(v) => set({ stars: v })} />
      <Select id="catalog-abliterated" label="Abliterated" value={f.abliterated} options={kAbliteratedOptions} onChange={(v) => set({ abliterated: v })} />
      <Select id="catalog-cache" label="Cache" value={f.cache} options={kCacheOptions} onChange={(v) => set({ cache: v })} />
      <Select id="catalog-order" label="Ordine" value={store.order.value} options={kOrderOptions} onChange={(v) => onChange({ ...store.filters.peek() }, v)} />
      <label class="check catalog-advanced">
        <input type="checkbox" checked={f.advanced} onChange={(e) => set({ advanced: e.currentTarget.checked })} />
        Mostra recipe avanzate e riferimenti sostituiti
      </label>
    </form>
  );
}

interface ListProps {
  ctx: ViewContext;
  store: CatalogStore;
  visible: ReadonlySignal<VisibleList>;
  judge: ReadonlySignal<FitJudge>;
  shown: Signal<number>;
  onJump(target: Recipe): void;
}

/** Cards drawn at once for a new list; the rest of its page follows in the next frame. */
export const kFirstBatch = 6;

const nextFrame = (f: () => void): (() => void) => {
  if (typeof requestAnimationFrame === "function") {
    const id = requestAnimationFrame(f);
    return () => cancelAnimationFrame(id);
  }
  const id = setTimeout(f, 16);
  return () => clearTimeout(id);
};

/** Runs f once the page has nothing else to do (or after a second at the latest); returns its cancellation. */
function whenIdle(f: () => void): () => void {
  if (typeof requestIdleCallback === "function") {
    const id = requestIdleCallback(f, { timeout: 1000 });
    return () => cancelIdleCallback(id);
  }
  const id = setTimeout(f, 250);
  return () => clearTimeout(id);
}

/** The page of cards: re-drawn when the list, the page size, the verdicts or the badges change, card by card. */
function CardList({ ctx, store, visible, judge, shown, onJump }: ListProps) {
  const app = ctx.app;
  const all = store.list.value;
  const list = visible.value;
  // A new list (a filter, a search, an order) shows its first cards at once,
  // the ones that can be on screen; the rest of the page is drawn a frame later.
  const frame = useSignal(0);
  const firstFrameOf = useMemo(() => ({ list: null as VisibleList | null, frame: -1 }), []);
  if (firstFrameOf.list !== list) {
    firstFrameOf.list = list;
    firstFrameOf.frame = frame.peek();
  }
  const partial = firstFrameOf.frame === frame.value && shown.value > kFirstBatch && list.length > kFirstBatch;
  useEffect(() => (partial ? nextFrame(() => frame.value++) : undefined));
  const page = list.head(partial ? kFirstBatch : shown.value);
  const j = judge.value;
  const badges = store.badges.value;
  const labels = useComputed(() => ({
    types: new Map(store.types.value.map((t) => [t.id, t.label])),
    engines: new Map(store.engines.value.map((e) => [e.id, e.label])),
  })).value;
  const onAction = (a: CardAction) => void app.navigate(a.view, a.params);
  const checkServer = (port: number) => app.loopback.models(port, ctx.signal);
  return (
    <div class="recipe-list">
      {page.map((r) => {
        const action = cardAction(r);
        return (
          <RecipeCard
            key={r.id}
            recipe={r}
            verdict={j.verdict(r)}
            action={action && app.hasView(action.view) ? action : null}
            jumps={all.jumps(r)}
            store={badges.store?.lookup(r)}
            storeCountry={badges.store?.country ?? null}
            sessions={badges.sessions.get(r.id)}
            labels={labels}
            onAction={onAction}
            onJump={onJump}
            checkServer={checkServer}
          />
        );
      })}
    </div>
  );
}

function CountLine({ store, visible }: { store: CatalogStore; visible: ReadonlySignal<VisibleList> }) {
  return (
    <p class="catalog-count" role="status">
      {countLine(visible.value.length, store.list.value.all.length)}
    </p>
  );
}

function More({ visible, shown }: { visible: ReadonlySignal<VisibleList>; shown: Signal<number> }) {
  const more = Math.min(kPageSize, visible.value.length - shown.value);
  return more > 0 ? (
    <button type="button" class="btn catalog-more" onClick={() => (shown.value += kPageSize)}>
      {`Mostra altre ${more} recipe`}
    </button>
  ) : null;
}

function SourceNote({ ctx, store }: { ctx: ViewContext; store: CatalogStore }) {
  const state = store.state.value;
  const note = store.live.value ? kLiveNote : state.version ? offlineDownloaded(state.version) : kOfflineBuiltIn;
  return <p class="muted catalog-source">{store.liveAsked.value || !ctx.app.settings.current.apiKey ? note : "Caricamento del catalogo live…"}</p>;
}

function Catalog({ ctx }: ViewProps) {
  const store = ctx.app.catalog;
  const now = useSignal(Date.now());
  const shown = useSignal(kPageSize);
  const focusId = useSignal<string | null>(null);

  // The cards are drawn in this first render: the resources they are judged
  // against are asked for now, not after the first frame.
  useMemo(() => store.snapshot.ensureFresh(), []);
  useEffect(() => {
    void store.refreshLive(ctx.signal);
    ctx.setInterval(() => (now.value = Date.now()), kVerdictEveryMs);
  }, []);

  // A bundle installed while the view is open: its list shows at once, and
  // the live catalog (dropped with the old files) is asked for again.
  const seenRevision = useMemo(() => ({ current: store.revision.peek() }), []);
  useSignalEffect(() => {
    const rev = store.revision.value;
    if (rev === seenRevision.current) return;
    seenRevision.current = rev;
    store.snapshot.ensureFresh();
    void store.refreshLive(ctx.signal);
  });

  // The model store is read only by the cache filter: its badges arriving leave the list alone otherwise.
  const visible = useComputed(() => {
    const filters = store.filters.value;
    return store.list.value.visible(store.order.value, filters, filters.cache === "all" ? undefined : store.badges.value.store?.lookup);
  });

  // The first page was picked from the unsorted list; the whole list is
  // sorted when the page is idle, ready for the next filter or page.
  useSignalEffect(() => {
    const list = store.list.value;
    const order = store.order.value;
    if (list.hasSorted(order)) return;
    return whenIdle(() => void list.sorted(order));
  });
  // A new snapshot is judged at once, not at the next tick (it was asked for
  // just now, so it is never older than the clock of the last tick).
  const judge = useComputed(() => {
    const snapshot = store.snapshot.current.value;
    return new FitJudge(store.list.value.all, snapshot, Math.max(now.value, snapshot?.at ?? 0), store.locals.value);
  });

  // After a jump, once its card is drawn (a few frames at most): bring it
  // into view and give it the focus.
  useSignalEffect(() => {
    const id = focusId.value;
    if (!id) return;
    let tries = 0;
    const attempt = () => {
      if (focusId.peek() !== id || !ctx.alive) return;
      const el = document.getElementById(id);
      if (!el && ++tries < 30) return void nextFrame(attempt);
      focusId.value = null;
      el?.scrollIntoView({ block: "start" });
      el?.focus({ preventScroll: true });
    };
    nextFrame(attempt);
  });

  const actions = useMemo(
    () => ({
      changeFilters(f: CatalogFilters, order?: SortOrder) {
        // The list is worked out again: against a snapshot that is not too old.
        store.snapshot.ensureFresh();
        batch(() => {
          shown.value = kPageSize;
          store.filters.value = f;
          if (order) store.order.value = order;
        });
      },
      jump(target: Recipe) {
        let vis = visible.peek();
        if (!vis.includes(target)) {
          store.filters.value = revealFilters(target, store.filters.peek(), defaultFilters(), store.badges.peek().store?.lookup);
          vis = visible.peek();
        }
        const at = vis.indexOf(target);
        if (at < 0) return;
        batch(() => {
          if (at >= shown.peek()) shown.value = Math.ceil((at + 1) / kPageSize) * kPageSize;
          focusId.value = cardId(target);
        });
      },
    }),
    [],
  );

  return (
    <section class="catalog">
      <div class="catalog-head">
        <h1>Catalogo</h1>
        <button
          type="button"
          class="btn"
          onClick={() => {
            store.snapshot.ensureFresh();
            store.dropLive();
            void store.refreshLive(ctx.signal);
          }}
        >
          Ricarica catalogo
        </button>
      </div>
      <SourceNote ctx={ctx} store={store} />
      <Resources store={store} now={now} />
      <Filters store={store} onChange={actions.changeFilters} />
      {/* Until the stored bundle is read, the list it may replace is not shown. */}
      {store.loaded.value ? (
        <>
          <CountLine store={store} visible={visible} />
          <CardList ctx={ctx} store={store} visible={visible} judge={judge} shown={shown} onJump={actions.jump} />
          <More visible={visible} shown={shown} />
        </>
      ) : null}
    </section>
  );
}

export const catalogView: ViewDef = { id: "catalog", label: "Catalogo", needsLogin: false, component: Catalog };
