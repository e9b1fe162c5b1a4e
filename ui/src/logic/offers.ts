// Cloud offers: which recipes can be rented, the search filters a recipe and a
// GPU class fill, the offers query, how marketplace rows are read, the price
// the customer pays and the hold the wallet must cover, the soft hardware
// checks, and the table with its counts. Everything the control plane answers
// is outside input: members are checked for their type before use.

import { isObj, normaliseRecipe, speechRuntime, str, strList, type Obj, type Recipe } from "./recipe";

export type Provider = "vast" | "digitalocean" | "aws" | "azure";
export type ProviderChoice = Provider | "all";

export const kProviderChoices: readonly { id: ProviderChoice; label: string }[] = [
  { id: "vast", label: "Vast (live)" },
  { id: "digitalocean", label: "DigitalOcean (live)" },
  { id: "aws", label: "AWS (stub)" },
  { id: "azure", label: "Azure (stub)" },
  { id: "all", label: "Tutti" },
];

export const kLiveProviders: readonly Provider[] = ["vast", "digitalocean"];
export const kStubProviders: readonly Provider[] = ["aws", "azure"];
export const kVastLimit = 100;
export const kStubNote = "stub — non avviabile in MVP";
export const kNotLaunchableNote = "non avviabile";

/** Live marketplaces asked for one provider choice, and stub providers built from SKUs. */
export function providersFor(choice: ProviderChoice): { live: Provider[]; stubs: Provider[] } {
  if (choice === "all") return { live: [...kLiveProviders], stubs: [...kStubProviders] };
  return kLiveProviders.includes(choice) ? { live: [choice], stubs: [] } : { live: [], stubs: [choice] };
}

/** A positive finite number, or null. */
export function positive(v: unknown): number | null {
  const n = typeof v === "string" && v.trim() !== "" ? Number(v) : v;
  return typeof n === "number" && Number.isFinite(n) && n > 0 ? n : null;
}

function finite(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

// ---------------------------------------------------------------- recipes

/** The cloud variants of Qwen3-TTS: the only speech recipes that may be rented. */
export function isCloudQwenTts(r: Recipe): boolean {
  if (r.launch !== "vast") return false;
  if (speechRuntime(r) === "qwen3_tts") return true;
  return [r.id, r.model_id ?? ""].some((v) => /qwen3[-_ ]?tts/i.test(v));
}

function isSpeech(r: Recipe): boolean {
  return r.speech !== undefined || r.engine === "speech" || r.model_type === "speech_to_text" || r.model_type === "text_to_speech";
}

/** Recipes offered for a cloud session: `launch` "vast"; speech only for the cloud Qwen3-TTS variants. */
export function cloudRecipes(raw: readonly unknown[]): Recipe[] {
  const out: Recipe[] = [];
  for (const item of raw) {
    const r = normaliseRecipe(item);
    if (!r || r.launch !== "vast") continue;
    if (isSpeech(r) && !isCloudQwenTts(r)) continue;
    out.push(r);
  }
  return out;
}

/** The catalog's choice when it is among them, else the first. */
export function preselectRecipe(list: readonly Recipe[], wanted: unknown): Recipe | null {
  if (typeof wanted === "string") {
    const hit = list.find((r) => r.id === wanted);
    if (hit) return hit;
  }
  return list[0] ?? null;
}

/** A recipe the control plane does not let anyone start (and why, when it says). */
export function launchBlock(r: Recipe): string | null {
  if (r.launch_blocked !== true && r.blocked !== true) return null;
  const why = str(r.launch_blocked_reason) ?? str(r.blocked_reason) ?? "";
  return why ? `Recipe bloccata per l'avvio: ${why}` : "Recipe bloccata per l'avvio.";
}

// ---------------------------------------------------------------- GPU classes and filters

export interface GpuClass {
  id: string;
  label: string;
  numGpusDefault: number | null;
  vramGb: number | null;
  /** Marketplace GPU names of the class, for the GPU name choice. */
  gpuNames: string[];
}

/** `/v1/catalog/gpus`: a list of classes, or an object holding `classes` (or `gpu_classes`); `local_only` ones are left out. */
export function readGpuClasses(answer: unknown): GpuClass[] {
  const list = Array.isArray(answer) ? answer : isObj(answer) ? (answer.classes ?? answer.gpu_classes) : null;
  if (!Array.isArray(list)) return [];
  const out: GpuClass[] = [];
  for (const c of list) {
    if (!isObj(c) || c.local_only === true) continue;
    const id = str(c.id);
    if (!id) continue;
    out.push({
      id,
      label: str(c.label) ?? id,
      numGpusDefault: positive(c.num_gpus_default),
      vramGb: positive(c.vram_gb),
      gpuNames: strList(c.marketplace_gpu_names ?? c.marketplace_names ?? c.gpu_names),
    });
  }
  return out;
}

/** The search form: text fields, empty meaning "the recipe's value". */
export interface FilterForm {
  gpuClass: string;
  gpuName: string;
  numGpus: string;
  minVramGb: string;
  minRamGb: string;
  minCpuCores: string;
  minDiskGb: string;
  minPcieGbs: string;
}

export const kEmptyForm: FilterForm = { gpuClass: "", gpuName: "", numGpus: "", minVramGb: "", minRamGb: "", minCpuCores: "", minDiskGb: "", minPcieGbs: "" };

function field(v: unknown): string {
  if (typeof v === "string") return v;
  return typeof v === "number" && Number.isFinite(v) ? String(v) : "";
}

/** Choosing a recipe fills every filter from it. */
export function formFromRecipe(r: Recipe): FilterForm {
  return {
    gpuClass: field(r.gpu_class),
    gpuName: "",
    numGpus: field(r.num_gpus),
    minVramGb: field(r.min_vram_gb),
    minRamGb: field(r.min_ram_gb),
    minCpuCores: field(r.min_cpu_cores),
    minDiskGb: field(r.min_disk_gb),
    minPcieGbs: field(r.min_pcie_gbs),
  };
}

/** Choosing a GPU class sets the number of GPUs and the VRAM from the class where it gives them. */
export function applyGpuClass(form: FilterForm, cls: GpuClass | null): FilterForm {
  const next = { ...form, gpuClass: cls?.id ?? "", gpuName: "" };
  if (cls?.numGpusDefault) next.numGpus = String(cls.numGpusDefault);
  if (cls?.vramGb) next.minVramGb = String(cls.vramGb);
  return next;
}

/** GPU names offered for the chosen class, else the recipe's. */
export function gpuNameChoices(cls: GpuClass | null, r: Recipe | null): string[] {
  if (cls && cls.gpuNames.length > 0) return cls.gpuNames;
  return r ? strList(r.gpu_names) : [];
}

export interface Filters {
  gpuClass: string | null;
  gpuName: string | null;
  numGpus: number | null;
  minVramGb: number | null;
  minRamGb: number | null;
  minCpuCores: number | null;
  minDiskGb: number | null;
  minPcieGbs: number | null;
}

function text(v: string): string | null {
  const t = v.trim();
  return t === "" ? null : t;
}

/** The filters in force: each field, or the recipe's value when the field is empty. */
export function effectiveFilters(form: FilterForm, r: Recipe | null): Filters {
  const num = (v: string, fallback: unknown) => (v.trim() !== "" ? positive(v) : positive(fallback));
  return {
    gpuClass: text(form.gpuClass) ?? (r ? (str(r.gpu_class) ?? null) : null),
    gpuName: text(form.gpuName),
    numGpus: num(form.numGpus, r?.num_gpus),
    minVramGb: num(form.minVramGb, r?.min_vram_gb),
    minRamGb: num(form.minRamGb, r?.min_ram_gb),
    minCpuCores: num(form.minCpuCores, r?.min_cpu_cores),
    minDiskGb: num(form.minDiskGb, r?.min_disk_gb),
    minPcieGbs: num(form.minPcieGbs, r?.min_pcie_gbs),
  };
}

/** `/v1/cloud/offers?…`: only the members that have a value; GPU class and PCIe only for Vast, which also gets a limit. */
export function offersPath(recipeId: string, provider: Provider, f: Filters): string {
  const q = new URLSearchParams();
  q.set("recipe_id", recipeId);
  q.set("provider", provider);
  const vast = provider === "vast";
  const put = (name: string, v: string | number | null) => {
    if (v !== null) q.set(name, String(v));
  };
  if (vast) put("gpu_class", f.gpuClass);
  put("gpu_name", f.gpuName);
  put("num_gpus", f.numGpus);
  put("min_vram_gb", f.minVramGb);
  put("min_ram_gb", f.minRamGb);
  put("min_disk_gb", f.minDiskGb);
  put("min_cpu_cores", f.minCpuCores);
  if (vast) {
    put("min_pcie_gbs", f.minPcieGbs);
    q.set("limit", String(kVastLimit));
  }
  return `/v1/cloud/offers?${q.toString()}`;
}

// ---------------------------------------------------------------- offers

export interface Offer {
  offerId: string;
  provider: string;
  gpuName: string;
  numGpus: number | null;
  vramGb: number | null;
  ramGb: number | null;
  vcpu: number | null;
  diskGb: number | null;
  pcieGbs: number | null;
  /** The offer's own price per hour, when it has one. */
  usdH: number | null;
  geo: string;
  launchable: boolean;
  synthetic: boolean;
  /** Built from a SKU of a provider the page cannot rent from yet. */
  stub: boolean;
  /** The row as the control plane sent it (its `machine`, if any, goes back with the create request). */
  raw: Obj;
}

function idText(v: unknown): string {
  if (typeof v === "string") return v;
  return typeof v === "number" && Number.isFinite(v) ? String(v) : "";
}

/** Vast lists VRAM in MiB on some rows: anything above 512 "GB" is read as MiB. */
export function vastVramGb(v: number | null): number | null {
  if (v === null) return null;
  return v > 512 ? Math.round(v / 1024) : v;
}

export function readOffer(raw: unknown, asked: Provider): Offer | null {
  if (!isObj(raw)) return null;
  const offerId = idText(raw.offer_id) || idText(raw.id);
  if (!offerId) return null;
  const provider = (str(raw.provider) ?? asked).toLowerCase();
  const vram = finite(raw.vram_gb);
  return {
    offerId,
    provider,
    gpuName: str(raw.gpu_name) ?? "",
    numGpus: finite(raw.num_gpus),
    vramGb: provider === "vast" ? vastVramGb(vram) : vram,
    ramGb: finite(raw.ram_gb),
    vcpu: finite(raw.vcpu),
    diskGb: finite(raw.disk_gb),
    pcieGbs: finite(raw.pcie_gbs),
    usdH: finite(raw.usd_h) ?? finite(raw.provider_usd_h),
    geo: str(raw.geo) ?? "",
    // DigitalOcean machines cannot be started from here.
    launchable: provider !== "digitalocean" && raw.launchable !== false,
    synthetic: raw.synthetic === true,
    stub: false,
    raw,
  };
}

export interface OffersAnswer {
  offers: Offer[];
  query: unknown;
  requirements: unknown;
  warning: string;
}

/** `/v1/cloud/offers` answers a list or an object with `offers`, `query`, `requirements` and `warning`. */
export function readOffersAnswer(answer: unknown, asked: Provider): OffersAnswer {
  const list = Array.isArray(answer) ? answer : isObj(answer) && Array.isArray(answer.offers) ? answer.offers : [];
  const o = isObj(answer) ? answer : {};
  return {
    offers: list.map((x) => readOffer(x, asked)).filter((x): x is Offer => x !== null),
    query: o.query ?? null,
    requirements: o.requirements ?? null,
    warning: str(o.warning) ?? "",
  };
}

/** `/v1/cloud/skus`: a list or an object with `skus`. */
export function readSkus(answer: unknown): Obj[] {
  const list = Array.isArray(answer) ? answer : isObj(answer) && Array.isArray(answer.skus) ? answer.skus : [];
  return list.filter(isObj);
}

/** The SKUs of a stub provider as rows that can be compared but never started. */
export function stubOffers(skus: readonly Obj[], provider: Provider): Offer[] {
  const out: Offer[] = [];
  for (const sku of skus) {
    if ((str(sku.provider) ?? "").toLowerCase() !== provider) continue;
    const id = idText(sku.sku_id) || idText(sku.id) || idText(sku.sku);
    if (!id) continue;
    out.push({
      offerId: id,
      provider,
      gpuName: str(sku.gpu_name) ?? "",
      numGpus: finite(sku.num_gpus),
      vramGb: finite(sku.vram_gb),
      ramGb: finite(sku.ram_gb),
      vcpu: finite(sku.vcpu),
      diskGb: finite(sku.disk_gb),
      pcieGbs: finite(sku.pcie_gbs),
      usdH: finite(sku.usd_h) ?? finite(sku.provider_usd_h),
      geo: str(sku.geo) ?? str(sku.region) ?? "",
      launchable: false,
      synthetic: false,
      stub: true,
      raw: sku,
    });
  }
  return out;
}

// ---------------------------------------------------------------- pricing

export interface FeePolicy {
  marginPct: number;
  activationFeeUsd: number;
  minHours: number;
  safetyFactor: number;
}

/** `fee_policy` of `/v1/me`; null unless every member is a finite number. */
export function readFeePolicy(me: unknown): FeePolicy | null {
  const p = isObj(me) && isObj(me.fee_policy) ? me.fee_policy : null;
  if (!p) return null;
  const marginPct = finite(p.margin_pct);
  const activationFeeUsd = finite(p.activation_fee_usd);
  const minHours = finite(p.min_hours);
  const safetyFactor = finite(p.safety_factor);
  if (marginPct === null || activationFeeUsd === null || minHours === null || safetyFactor === null) return null;
  return { marginPct, activationFeeUsd, minHours, safetyFactor };
}

export interface Price {
  providerUsdH: number;
  feeUsdH: number | null;
  customerUsdH: number | null;
  holdUsd: number | null;
}

/** The provider's price per hour: the offer's, else the recipe's measured one, else 0. */
export function providerPrice(o: Pick<Offer, "usdH">, r: Recipe | null): number {
  if (o.usdH !== null && o.usdH >= 0) return o.usdH;
  const measured = r ? finite(r.measured_usd_h) : null;
  return measured !== null && measured >= 0 ? measured : 0;
}

/** Fee, customer price and hold; without a usable fee policy only the provider price is known. */
export function priceOf(providerUsdH: number, fee: FeePolicy | null): Price {
  if (!fee) return { providerUsdH, feeUsdH: null, customerUsdH: null, holdUsd: null };
  const feeUsdH = providerUsdH * fee.marginPct;
  const customerUsdH = providerUsdH + feeUsdH;
  const holdUsd = fee.activationFeeUsd + customerUsdH * fee.minHours * fee.safetyFactor;
  return { providerUsdH, feeUsdH, customerUsdH, holdUsd };
}

/** Dollars with two decimals ("4.45"); "n/d" when unknown. */
export function usd(v: number | null): string {
  return v === null || !Number.isFinite(v) ? "n/d" : v.toFixed(2);
}

// ---------------------------------------------------------------- soft checks

export interface Requirements {
  minVramGb: number | null;
  minRamGb: number | null;
  minCpuCores: number | null;
  minDiskGb: number | null;
}

/**
 * Checks that do not hide an offer, only mark it: the names of the failed
 * ones. VRAM has generous tolerances (marketplaces round 24 GB cards down);
 * RAM, CPU and disk accept one unit less, and a row without a figure.
 */
export function softFailures(o: Offer, req: Requirements): string[] {
  const failed: string[] = [];
  const atLeast = (have: number | null, min: number | null) => o.synthetic || min === null || have === null || have + 1 >= min;
  const vramOk =
    o.synthetic ||
    req.minVramGb === null ||
    (o.vramGb !== null && (o.vramGb + 1 >= req.minVramGb || o.vramGb + 12 >= req.minVramGb || o.vramGb >= 0.92 * req.minVramGb));
  if (!vramOk) failed.push("VRAM");
  if (!atLeast(o.ramGb, req.minRamGb)) failed.push("RAM");
  if (!atLeast(o.vcpu, req.minCpuCores)) failed.push("CPU");
  if (!atLeast(o.diskGb, req.minDiskGb)) failed.push("disco");
  return failed;
}

export function softLabel(failed: readonly string[]): string {
  return failed.length === 0 ? "" : `soft: ${failed.join(", ")}`;
}

// ---------------------------------------------------------------- the table

export interface OfferRow {
  offer: Offer;
  price: Price;
  soft: string[];
}

export interface OfferCounts {
  shown: number;
  /** Rows the live marketplaces answered (before the budget). */
  fromMarket: number;
  overBudget: number;
  /** Shown rows that fail a soft check. */
  belowThresholds: number;
}

/**
 * Prices every offer, drops those above the budget (customer price per hour;
 * rows whose customer price is unknown stay), sorts by customer price and
 * counts. An empty, zero or unreadable budget means none.
 */
export function offerTable(
  offers: readonly Offer[],
  recipe: Recipe | null,
  fee: FeePolicy | null,
  req: Requirements,
  budget: string,
): { rows: OfferRow[]; counts: OfferCounts } {
  const max = positive(budget);
  const priced = offers.map((offer) => ({ offer, price: priceOf(providerPrice(offer, recipe), fee), soft: softFailures(offer, req) }));
  const rows = priced.filter((r) => max === null || r.price.customerUsdH === null || r.price.customerUsdH <= max);
  const key = (r: OfferRow) => r.price.customerUsdH ?? r.price.providerUsdH;
  rows.sort((a, b) => key(a) - key(b) || a.offer.offerId.localeCompare(b.offer.offerId));
  return {
    rows,
    counts: {
      shown: rows.length,
      fromMarket: offers.filter((o) => !o.stub).length,
      overBudget: priced.length - rows.length,
      belowThresholds: rows.filter((r) => r.soft.length > 0).length,
    },
  };
}

export function countsLine(c: OfferCounts): string {
  return `${c.shown} offerte mostrate · ${c.fromMarket} dal marketplace · ${c.overBudget} oltre il budget · ${c.belowThresholds} sotto le soglie hardware`;
}

export const kNoLiveOffers = "Nessuna offerta live.";
export const kRelaxFilters = "Allenta i filtri (classe GPU, VRAM, RAM, disco, CPU) o alza il budget, poi cerca di nuovo.";

/** The query as the control plane echoed it, else the paths the page asked. */
export function queryText(answered: readonly unknown[], asked: readonly string[]): string {
  const echoed = answered.filter((q) => q !== null && q !== undefined);
  if (echoed.length > 0) return echoed.map((q) => (typeof q === "string" ? q : JSON.stringify(q))).join(" · ");
  return asked.join(" · ");
}

/** What "Nessuna offerta live." says: counts, the control plane's warnings, the query and the advice. */
export function emptyAnswer(c: OfferCounts, warnings: readonly string[], query: string): string[] {
  const lines = [kNoLiveOffers, countsLine(c)];
  for (const w of warnings) if (w.trim() !== "") lines.push(`Avviso: ${w}`);
  if (query) lines.push(`Query: ${query}`);
  lines.push(kRelaxFilters);
  return lines;
}

/** The requirements the soft checks compare with: the filters in force. */
export function requirementsOf(f: Filters): Requirements {
  return { minVramGb: f.minVramGb, minRamGb: f.minRamGb, minCpuCores: f.minCpuCores, minDiskGb: f.minDiskGb };
}

/** The filters in one line, for the confirmation ("template filters"). */
export function filtersLine(f: Filters): string {
  const parts: string[] = [];
  if (f.gpuClass) parts.push(`classe ${f.gpuClass}`);
  if (f.gpuName) parts.push(`GPU ${f.gpuName}`);
  if (f.numGpus) parts.push(`${f.numGpus} GPU`);
  if (f.minVramGb) parts.push(`VRAM ≥ ${f.minVramGb} GB`);
  if (f.minRamGb) parts.push(`RAM ≥ ${f.minRamGb} GB`);
  if (f.minCpuCores) parts.push(`CPU ≥ ${f.minCpuCores}`);
  if (f.minDiskGb) parts.push(`disco ≥ ${f.minDiskGb} GB`);
  if (f.minPcieGbs) parts.push(`PCIe ≥ ${f.minPcieGbs} GB/s`);
  return parts.length > 0 ? parts.join(", ") : "nessuno";
}
