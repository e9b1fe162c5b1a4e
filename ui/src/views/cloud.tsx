// "Cloud Resource": search the control plane's GPU offers for a recipe, see
// what each costs the customer and what the wallet must hold, and start a
// simulated or a real session from an offer.

import { computed, signal } from "@preact/signals";
import { useEffect, useMemo, useState } from "preact/hooks";
import { createGate, startOnce, type ConfirmDetails, type StartOutcome, type StartRequest } from "../flows/cloud";
import { kCreateInFlight, readWallet } from "../logic/launch";
import {
  applyGpuClass,
  cloudRecipes,
  countsLine,
  effectiveFilters,
  emptyAnswer,
  filtersLine,
  formFromRecipe,
  gpuNameChoices,
  kEmptyForm,
  kNotLaunchableNote,
  kProviderChoices,
  kStubNote,
  launchBlock,
  offersPath,
  offerTable,
  preselectRecipe,
  providersFor,
  queryText,
  readFeePolicy,
  readGpuClasses,
  readOffersAnswer,
  readSkus,
  requirementsOf,
  softLabel,
  stubOffers,
  usd,
  type FeePolicy,
  type FilterForm,
  type Filters,
  type GpuClass,
  type Offer,
  type OfferRow,
  type ProviderChoice,
} from "../logic/offers";
import { displayName, str, type Obj, type Recipe } from "../logic/recipe";
import { readRecipeList } from "../logic/session";
import type { ViewContext, ViewDef, ViewProps } from "../shell/view";
import { openDialog, showMessage } from "../ui/dialog";
import { Data, errorMessage } from "../ui/text";
import { toast } from "../ui/toast";
import { newPanel, openPanel, panelSignal, SessionPanel, watchInPanel, type PanelModel } from "./session_panel";
import "./cloud.css";

export const kFeeMissing = "Politica tariffaria non disponibile dal control plane: prezzo cliente e hold non calcolabili, l'avvio reale è bloccato.";
export const kFailureShownMs = 2500;

interface SearchResult {
  recipe: Recipe;
  filters: Filters;
  fee: FeePolicy | null;
  offers: Offer[];
  warnings: string[];
  queries: unknown[];
  asked: string[];
  errors: { provider: string; message: string }[];
}

function createState(ctx: ViewContext) {
  return {
    loaded: signal(false),
    recipes: signal<Recipe[]>([]),
    classes: signal<GpuClass[]>([]),
    skus: signal<Obj[]>([]),
    me: signal<unknown>(null),
    notes: signal<string[]>([]),
    recipeId: signal(""),
    form: signal<FilterForm>(kEmptyForm),
    provider: signal<ProviderChoice>("vast"),
    budget: signal(""),
    searching: signal(false),
    result: signal<SearchResult | null>(null),
    panel: panelSignal(),
    /** Ends the watch of the panel shown now. */
    panelCtl: null as AbortController | null,
    ctx,
  };
}

type CloudState = ReturnType<typeof createState>;

function currentRecipe(st: CloudState): Recipe | null {
  return st.recipes.value.find((r) => r.id === st.recipeId.value) ?? null;
}

async function load(st: CloudState): Promise<void> {
  const { cp } = st.ctx.app;
  const signal = st.ctx.signal;
  const [skus, recipes, gpus, me] = await Promise.allSettled([
    cp.get<unknown>("/v1/cloud/skus", { signal }),
    cp.get<unknown>("/v1/catalog/recipes?include_advanced=true", { signal }),
    cp.get<unknown>("/v1/catalog/gpus", { signal }),
    cp.get<unknown>("/v1/me", { signal }),
  ]);
  if (!st.ctx.alive) return;
  if (recipes.status === "rejected") return st.ctx.fail(recipes.reason);
  if (me.status === "rejected") return st.ctx.fail(me.reason);
  const notes: string[] = [];
  if (skus.status === "rejected") notes.push(`SKU cloud non disponibili: ${errorMessage(skus.reason)}`);
  if (gpus.status === "rejected") notes.push(`Classi GPU non disponibili: ${errorMessage(gpus.reason)}`);
  const list = cloudRecipes(readRecipeList(recipes.value));
  const chosen = preselectRecipe(list, st.ctx.params.recipeId);
  st.recipes.value = list;
  st.skus.value = skus.status === "fulfilled" ? readSkus(skus.value) : [];
  st.classes.value = gpus.status === "fulfilled" ? readGpuClasses(gpus.value) : [];
  st.me.value = me.value;
  st.notes.value = notes;
  st.recipeId.value = chosen?.id ?? "";
  st.form.value = chosen ? formFromRecipe(chosen) : kEmptyForm;
  st.loaded.value = true;
}

async function search(st: CloudState): Promise<void> {
  const recipe = currentRecipe(st);
  if (!recipe || st.searching.peek()) return;
  st.searching.value = true;
  try {
    const filters = effectiveFilters(st.form.peek(), recipe);
    const { live, stubs } = providersFor(st.provider.peek());
    const asked = live.map((p) => offersPath(recipe.id, p, filters));
    const answers = await Promise.allSettled(asked.map((path) => st.ctx.app.cp.get<unknown>(path, { signal: st.ctx.signal })));
    if (!st.ctx.alive) return;
    const result: SearchResult = { recipe, filters, fee: readFeePolicy(st.me.peek()), offers: [], warnings: [], queries: [], asked, errors: [] };
    answers.forEach((a, i) => {
      const provider = live[i]!;
      if (a.status === "rejected") {
        result.errors.push({ provider: kProviderChoices.find((c) => c.id === provider)!.label, message: errorMessage(a.reason) });
        return;
      }
      const read = readOffersAnswer(a.value, provider);
      result.offers.push(...read.offers);
      if (read.warning) result.warnings.push(read.warning);
      if (read.query !== null) result.queries.push(read.query);
    });
    for (const p of stubs) result.offers.push(...stubOffers(st.skus.peek(), p));
    st.result.value = result;
  } finally {
    st.searching.value = false;
  }
}

// ---------------------------------------------------------------- start

function ConfirmBody({ d, close }: { d: ConfirmDetails; close: (v: "yes" | "no") => void }) {
  const [accepted, setAccepted] = useState(false);
  const server = str(d.recipe.inference_server?.name) ?? d.recipe.engine ?? "—";
  const o = d.offer;
  return (
    <div class="start-confirm">
      <h2>{d.real ? "Conferma avvio reale" : "Conferma avvio simulato"}</h2>
      <dl class="facts">
        <dt>Recipe</dt>
        <dd>
          <Data>{displayName(d.recipe)}</Data>
        </dd>
        <dt>Inference server</dt>
        <dd>
          <Data>{server}</Data>
        </dd>
        <dt>Offerta</dt>
        <dd>
          <Data>{[o.offerId, o.provider, o.numGpus ? `${o.numGpus}× ${o.gpuName}` : o.gpuName, o.geo].filter(Boolean).join(" · ")}</Data>
        </dd>
        <dt>Filtri del template</dt>
        <dd>{filtersLine(d.filters)}</dd>
        <dt>Prezzo provider</dt>
        <dd>{`$${usd(d.price.providerUsdH)}/h`}</dd>
        <dt>Prezzo cliente</dt>
        <dd>{`$${usd(d.price.customerUsdH)}/h`}</dd>
        <dt>Hold sul wallet</dt>
        <dd class="hold">{`$${usd(d.price.holdUsd)}`}</dd>
      </dl>
      {d.real ? <p class="notice">La macchina viene noleggiata davvero e addebitata sul wallet finché non la fermi in Istanze remote.</p> : null}
      {d.speechAcceptance ? (
        <label class="check consent">
          <input type="checkbox" checked={accepted} onChange={(e) => setAccepted((e.currentTarget as HTMLInputElement).checked)} />
          <span>Accetto la licenza Apache-2.0 del modello Qwen3-TTS e i costi della GPU: vale solo per questa sessione.</span>
        </label>
      ) : null}
      <div class="dialog-actions">
        <button type="button" class="btn" onClick={() => close("no")}>
          Annulla
        </button>
        <button type="button" class={d.real ? "btn btn-danger" : "btn btn-primary"} disabled={d.speechAcceptance && !accepted} onClick={() => close("yes")}>
          {d.real ? "Avvia e addebita" : "Avvia simulazione"}
        </button>
      </div>
    </div>
  );
}

export async function confirmStart(d: ConfirmDetails): Promise<{ speechAccepted: boolean } | null> {
  const choice = await openDialog<"yes" | "no">((close) => <ConfirmBody d={d} close={close} />, "no", d.real ? "Conferma avvio reale" : "Conferma avvio simulato");
  return choice === "yes" ? { speechAccepted: d.speechAcceptance } : null;
}

function patchPanel(st: CloudState, ctl: AbortController, patch: Partial<PanelModel>): void {
  if (!ctl.signal.aborted && st.panel.peek()) st.panel.value = { ...st.panel.peek()!, ...patch };
}

async function startFromRow(st: CloudState, row: OfferRow, real: boolean): Promise<void> {
  // One create in flight per page: refused here before any panel opens.
  if (createGate.busy.peek()) {
    toast(kCreateInFlight, "error");
    return;
  }
  const result = st.result.peek();
  const recipe = currentRecipe(st);
  const req: StartRequest = {
    real,
    recipe,
    searchedRecipeId: result?.recipe.id ?? null,
    offer: row.offer,
    filters: result?.filters ?? effectiveFilters(st.form.peek(), recipe),
    blocked: recipe ? launchBlock(recipe) : null,
  };
  const ctl = openPanel(st.ctx);
  st.panelCtl = ctl;
  st.panel.value = newPanel(real ? "Avvio reale" : "Avvio simulato", real);
  let outcome: StartOutcome | null;
  try {
    // Takes the page's create gate synchronously, before anything is asked.
    outcome = await startOnce(createGate, req, { cp: st.ctx.app.cp, confirm: confirmStart, step: (step) => patchPanel(st, ctl, { step }) });
  } catch (e) {
    const message = errorMessage(e);
    patchPanel(st, ctl, { outcome: { kind: "error", text: `Errore: ${message}` }, done: true });
    await new Promise((r) => setTimeout(r, kFailureShownMs));
    closePanel(st, ctl);
    await showMessage("Sessione non avviata", `Avvio fallito: ${message}`);
    return;
  }
  if (!outcome) {
    closePanel(st, ctl);
    return;
  }
  const id = outcome.id;
  void refreshMe(st);
  if (ctl.signal.aborted) {
    toast(`Sessione #${id} creata: seguila in Istanze remote.`);
    return;
  }
  const end = await watchInPanel(st.ctx, st.panel, ctl, id, { real, autoEnd: true });
  if (end.kind === "aborted") return;
  if (end.kind === "ready") {
    const notice = end.gatewayError ?? (end.gateway ? `Sessione #${id} pronta · gateway ${end.gateway.address}` : `Sessione #${id} pronta`);
    closePanel(st, ctl);
    await st.ctx.app.navigate("sessions", { notice, noticeKind: end.gatewayError ? "error" : "ok" });
    return;
  }
  // Failed, stopped or still not ready: the sessions view opens with what happened.
  closePanel(st, ctl);
  await st.ctx.app.navigate("sessions", { notice: `Sessione #${id}: ${end.text}`, noticeKind: end.kind === "failed" ? "error" : "info" });
}

function closePanel(st: CloudState, ctl: AbortController): void {
  if (!ctl.signal.aborted) st.panel.value = null;
  ctl.abort();
}

async function refreshMe(st: CloudState): Promise<void> {
  try {
    const me = await st.ctx.app.cp.get<unknown>("/v1/me", { signal: st.ctx.signal });
    if (st.ctx.alive) st.me.value = me;
  } catch {
    // the figures shown stay as they were
  }
}

// ---------------------------------------------------------------- view

function Cloud({ ctx }: ViewProps) {
  const st = useMemo(() => createState(ctx), []);
  useEffect(() => {
    load(st).catch((e) => ctx.fail(e));
  }, []);
  if (!st.loaded.value) {
    return (
      <section class="cloud">
        <h1>Cloud Resource</h1>
        <p class="muted">Caricamento di recipe, classi GPU e wallet…</p>
      </section>
    );
  }
  return (
    <section class="cloud">
      <h1>Cloud Resource</h1>
      <p class="muted">Cerca una macchina GPU per una recipe, confronta i prezzi e avvia una sessione simulata o reale.</p>
      {st.notes.value.map((n) => (
        <p class="form-message error" key={n}>
          {n}
        </p>
      ))}
      <MoneyLine st={st} />
      <SearchForm st={st} />
      {st.panel.value ? (
        <SessionPanel model={st.panel.value} onClose={() => closeCurrentPanel(st)} />
      ) : null}
      <Results st={st} />
    </section>
  );
}

/** Ends the watching; the session goes on. */
function closeCurrentPanel(st: CloudState): void {
  st.panel.value = null;
  st.panelCtl?.abort();
  st.panelCtl = null;
}

function MoneyLine({ st }: { st: CloudState }) {
  const fee = readFeePolicy(st.me.value);
  const wallet = readWallet(st.me.value);
  return (
    <div class="money-line">
      <p>{`Wallet disponibile: $${usd(wallet?.availableUsd ?? null)}`}</p>
      {fee ? (
        <p class="muted">{`Tariffa: margine ${Math.round(fee.marginPct * 10000) / 100}%, attivazione $${usd(fee.activationFeeUsd)}, ore minime ${fee.minHours}, fattore di sicurezza ${fee.safetyFactor}`}</p>
      ) : (
        <p class="form-message error">{kFeeMissing}</p>
      )}
    </div>
  );
}

function NumberField({ id, label, value, fallback, onInput }: { id: string; label: string; value: string; fallback: unknown; onInput: (v: string) => void }) {
  const hint = typeof fallback === "number" && Number.isFinite(fallback) ? String(fallback) : "—";
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <input id={id} type="number" min="0" step="any" inputMode="decimal" value={value} placeholder={hint} onInput={(e) => onInput((e.currentTarget as HTMLInputElement).value)} />
    </div>
  );
}

function SearchForm({ st }: { st: CloudState }) {
  const recipe = currentRecipe(st);
  const form = st.form.value;
  const cls = st.classes.value.find((c) => c.id === form.gpuClass) ?? null;
  const names = gpuNameChoices(cls, recipe);
  const set = (patch: Partial<FilterForm>) => (st.form.value = { ...st.form.peek(), ...patch });
  const block = recipe ? launchBlock(recipe) : null;
  const changed = st.result.value !== null && st.result.value.recipe.id !== st.recipeId.value;
  return (
    <form
      class="cloud-form"
      onSubmit={(e) => {
        e.preventDefault();
        search(st).catch((err) => toast(errorMessage(err), "error"));
      }}
    >
      <div class="field wide">
        <label for="cloud-recipe">Recipe</label>
        <select
          id="cloud-recipe"
          value={st.recipeId.value}
          onChange={(e) => {
            const id = (e.currentTarget as HTMLSelectElement).value;
            const r = st.recipes.peek().find((x) => x.id === id) ?? null;
            st.recipeId.value = id;
            st.form.value = r ? formFromRecipe(r) : kEmptyForm;
          }}
        >
          {st.recipes.value.length === 0 ? <option value="">Nessuna recipe cloud nel catalogo</option> : null}
          {st.recipes.value.map((r) => (
            <option key={r.id} value={r.id} translate={false}>
              {displayName(r)}
            </option>
          ))}
        </select>
      </div>
      <div class="field">
        <label for="cloud-class">Classe GPU</label>
        <select id="cloud-class" value={form.gpuClass} onChange={(e) => (st.form.value = applyGpuClass(st.form.peek(), st.classes.peek().find((c) => c.id === (e.currentTarget as HTMLSelectElement).value) ?? null))}>
          <option value="">Dalla recipe</option>
          {st.classes.value.map((c) => (
            <option key={c.id} value={c.id} translate={false}>
              {c.label}
            </option>
          ))}
          {form.gpuClass && !cls ? (
            <option value={form.gpuClass} translate={false}>
              {form.gpuClass}
            </option>
          ) : null}
        </select>
      </div>
      <div class="field">
        <label for="cloud-gpu-name">Nome GPU</label>
        <input id="cloud-gpu-name" type="text" list="cloud-gpu-names" value={form.gpuName} placeholder="Qualsiasi" onInput={(e) => set({ gpuName: (e.currentTarget as HTMLInputElement).value })} />
        <datalist id="cloud-gpu-names">
          {names.map((n) => (
            <option key={n} value={n} />
          ))}
        </datalist>
      </div>
      <NumberField id="cloud-num-gpus" label="Numero GPU" value={form.numGpus} fallback={recipe?.num_gpus} onInput={(v) => set({ numGpus: v })} />
      <NumberField id="cloud-vram" label="VRAM minima (GB)" value={form.minVramGb} fallback={recipe?.min_vram_gb} onInput={(v) => set({ minVramGb: v })} />
      <NumberField id="cloud-ram" label="RAM minima (GB)" value={form.minRamGb} fallback={recipe?.min_ram_gb} onInput={(v) => set({ minRamGb: v })} />
      <NumberField id="cloud-cpu" label="Core CPU minimi" value={form.minCpuCores} fallback={recipe?.min_cpu_cores} onInput={(v) => set({ minCpuCores: v })} />
      <NumberField id="cloud-disk" label="Disco minimo (GB)" value={form.minDiskGb} fallback={recipe?.min_disk_gb} onInput={(v) => set({ minDiskGb: v })} />
      <NumberField id="cloud-pcie" label="PCIe minima (GB/s)" value={form.minPcieGbs} fallback={recipe?.min_pcie_gbs} onInput={(v) => set({ minPcieGbs: v })} />
      <div class="field">
        <label for="cloud-provider">Provider</label>
        <select id="cloud-provider" value={st.provider.value} onChange={(e) => (st.provider.value = (e.currentTarget as HTMLSelectElement).value as ProviderChoice)}>
          {kProviderChoices.map((p) => (
            <option key={p.id} value={p.id}>
              {p.label}
            </option>
          ))}
        </select>
      </div>
      <NumberField id="cloud-budget" label="Max $/h cliente" value={st.budget.value} fallback={undefined} onInput={(v) => (st.budget.value = v)} />
      <div class="form-actions">
        <button type="submit" class="btn btn-primary" disabled={!recipe || st.searching.value}>
          {st.searching.value ? "Ricerca…" : "Cerca offerte"}
        </button>
      </div>
      {block ? <p class="form-message error wide">{block}</p> : null}
      {changed ? <p class="form-message info wide">La recipe è cambiata dopo la ricerca: cerca di nuovo le offerte prima di avviare.</p> : null}
    </form>
  );
}

function cell(v: number | null): string {
  return v === null ? "—" : String(v);
}

function Results({ st }: { st: CloudState }) {
  const table = useMemo(
    () =>
      computed(() => {
        const r = st.result.value;
        return r ? offerTable(r.offers, r.recipe, r.fee, requirementsOf(r.filters), st.budget.value) : null;
      }),
    [],
  ).value;
  const r = st.result.value;
  if (!r || !table) return null;
  const creating = createGate.busy.value;
  return (
    <div class="offers">
      {r.errors.map((e) => (
        <p class="form-message error" key={e.provider}>
          <span translate={false}>{e.provider}</span>: <Data>{e.message}</Data>
        </p>
      ))}
      {table.rows.length === 0 ? (
        <div class="empty-offers" role="status">
          {emptyAnswer(table.counts, r.warnings, queryText(r.queries, r.asked)).map((line, i) => (
            <p key={i} class={i === 0 ? "strong" : undefined}>
              {line}
            </p>
          ))}
        </div>
      ) : (
        <>
          <p class="offer-counts">{countsLine(table.counts)}</p>
          {r.warnings.map((w) => (
            <p class="form-message info" key={w}>
              {`Avviso: ${w}`}
            </p>
          ))}
          <div class="table-wrap">
            <table class="offer-table">
              <thead>
                <tr>
                  <th scope="col">Provider</th>
                  <th scope="col">GPU</th>
                  <th scope="col">Luogo</th>
                  <th scope="col">N</th>
                  <th scope="col">VRAM (GB)</th>
                  <th scope="col">RAM (GB)</th>
                  <th scope="col">vCPU</th>
                  <th scope="col">Disco (GB)</th>
                  <th scope="col">PCIe (GB/s)</th>
                  <th scope="col">$/h provider</th>
                  <th scope="col">$/h cliente</th>
                  <th scope="col">Hold</th>
                  <th scope="col">Note</th>
                  <th scope="col">Azioni</th>
                </tr>
              </thead>
              <tbody>
                {table.rows.map((row) => (
                  <OfferLine key={`${row.offer.provider}:${row.offer.offerId}`} st={st} row={row} creating={creating} />
                ))}
              </tbody>
            </table>
          </div>
        </>
      )}
    </div>
  );
}

function OfferLine({ st, row, creating }: { st: CloudState; row: OfferRow; creating: boolean }) {
  const o = row.offer;
  const notes = [o.stub ? kStubNote : !o.launchable ? kNotLaunchableNote : "", o.synthetic ? "sintetica" : "", softLabel(row.soft)].filter(Boolean);
  return (
    <tr data-offer={o.offerId}>
      <td translate={false}>{o.provider}</td>
      <td translate={false}>{o.gpuName || "—"}</td>
      <td translate={false}>{o.geo || "—"}</td>
      <td class="num">{cell(o.numGpus)}</td>
      <td class="num">{cell(o.vramGb)}</td>
      <td class="num">{cell(o.ramGb)}</td>
      <td class="num">{cell(o.vcpu)}</td>
      <td class="num">{cell(o.diskGb)}</td>
      <td class="num">{cell(o.pcieGbs)}</td>
      <td class="num price">{`$${usd(row.price.providerUsdH)}`}</td>
      <td class="num price customer">{`$${usd(row.price.customerUsdH)}`}</td>
      <td class="num price hold">{`$${usd(row.price.holdUsd)}`}</td>
      <td class="notes">
        {notes.map((n) => (
          <span key={n}>{n}</span>
        ))}
      </td>
      <td>
        <div class="row-actions">
          <button type="button" class="btn" disabled={creating} onClick={() => void startFromRow(st, row, false)}>
            Simula
          </button>
          <button
            type="button"
            class="btn btn-primary"
            disabled={creating || !o.launchable}
            title={!o.launchable ? "Offerta non avviabile" : undefined}
            onClick={() => void startFromRow(st, row, true)}
          >
            Reale
          </button>
        </div>
      </td>
    </tr>
  );
}

export const cloudView: ViewDef = { id: "cloud", label: "Cloud Resource", needsLogin: true, component: Cloud };
