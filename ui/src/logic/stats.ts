// "Stats": price statistics per cloud SKU as the control plane reports them,
// and the geometry of the small history chart the page draws itself (SVG).

import { list, num, record, str } from "./read";

export interface PricePoint {
  date: string;
  min: number | null;
  median: number | null;
  max: number | null;
}

export interface SkuStats {
  skuId: string;
  provider: string;
  gpuName: string;
  numGpus: number | null;
  listUsdH: number | null;
  offersNow: number | null;
  min: number | null;
  median: number | null;
  max: number | null;
  mean: number | null;
  history: PricePoint[];
}

/** `/v1/stats/prices`: one row per SKU with an id, sorted by provider, then median price. */
export function readPriceStats(v: unknown): { generatedAt: string; skus: SkuStats[] } {
  const r = record(v);
  const skus = list(r.skus)
    .map((x) => record(x))
    .filter((x) => typeof x.sku_id === "string" && x.sku_id !== "")
    .map(
      (x): SkuStats => ({
        skuId: str(x.sku_id),
        provider: str(x.provider),
        gpuName: str(x.gpu_name),
        numGpus: num(x.num_gpus),
        listUsdH: num(x.list_usd_h),
        offersNow: num(x.offers_now),
        min: num(x.min_usd_h),
        median: num(x.median_usd_h),
        max: num(x.max_usd_h),
        mean: num(x.mean_usd_h),
        history: list(x.history)
          .map((p) => record(p))
          .filter((p) => typeof p.date === "string")
          .map((p) => ({ date: str(p.date), min: num(p.min_usd_h), median: num(p.median_usd_h), max: num(p.max_usd_h) }))
          .sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : 0)),
      }),
    );
  skus.sort((a, b) => a.provider.localeCompare(b.provider) || (a.median ?? Infinity) - (b.median ?? Infinity) || a.skuId.localeCompare(b.skuId));
  return { generatedAt: str(r.generated_at), skus };
}

export function usdH(v: number | null): string {
  return v === null ? "—" : `$${v.toFixed(2)}`;
}

export interface ChartModel {
  width: number;
  height: number;
  /** Polyline points ("x,y x,y …") of the median, and the min–max band as a polygon. */
  median: string;
  band: string;
  yTicks: { y: number; label: string }[];
  xLabels: { x: number; label: string }[];
  /** One dot per day with a median, for the tooltip. */
  dots: { x: number; y: number; label: string }[];
}

export const kChartPad = { left: 52, right: 12, top: 10, bottom: 26 };

/** Rounded step for about `count` ticks over `span` (1, 2 or 5 times a power of ten). */
export function niceStep(span: number, count: number): number {
  if (!(span > 0)) return 1;
  const raw = span / count;
  const pow = 10 ** Math.floor(Math.log10(raw));
  const m = raw / pow;
  return (m <= 1 ? 1 : m <= 2 ? 2 : m <= 5 ? 5 : 10) * pow;
}

/**
 * The chart of one SKU's history: days left to right, dollars per hour bottom
 * to top from a rounded floor to a rounded ceiling. Days without figures
 * leave gaps in the band and the line is drawn through the days that have one.
 */
export function chartModel(history: readonly PricePoint[], width = 560, height = 200): ChartModel | null {
  const days = history.filter((p) => p.median !== null || p.min !== null || p.max !== null);
  if (days.length === 0) return null;
  const values = days.flatMap((p) => [p.min, p.median, p.max]).filter((v): v is number => v !== null);
  let lo = Math.min(...values);
  let hi = Math.max(...values);
  if (hi - lo < 1e-9) {
    lo = Math.max(0, lo - 0.5);
    hi = hi + 0.5;
  }
  const step = niceStep(hi - lo, 4);
  lo = Math.max(0, Math.floor(lo / step) * step);
  hi = Math.ceil(hi / step) * step;
  const innerW = width - kChartPad.left - kChartPad.right;
  const innerH = height - kChartPad.top - kChartPad.bottom;
  const x = (i: number) => kChartPad.left + (days.length === 1 ? innerW / 2 : (i * innerW) / (days.length - 1));
  const y = (v: number) => kChartPad.top + innerH - ((v - lo) / (hi - lo)) * innerH;
  const r = (n: number) => Math.round(n * 10) / 10;
  const median = days
    .map((p, i) => (p.median === null ? null : `${r(x(i))},${r(y(p.median))}`))
    .filter((s): s is string => s !== null)
    .join(" ");
  const withBand = days.map((p, i) => ({ i, lo: p.min ?? p.median, hi: p.max ?? p.median })).filter((p) => p.lo !== null && p.hi !== null);
  const band = [...withBand.map((p) => `${r(x(p.i))},${r(y(p.hi!))}`), ...withBand.reverse().map((p) => `${r(x(p.i))},${r(y(p.lo!))}`)].join(" ");
  const yTicks: ChartModel["yTicks"] = [];
  for (let v = lo; v <= hi + step / 2; v += step) yTicks.push({ y: r(y(v)), label: `$${v.toFixed(step < 0.1 ? 2 : step < 1 ? 1 : 0)}` });
  const every = Math.max(1, Math.ceil(days.length / 7));
  const xLabels = days.map((p, i) => ({ x: r(x(i)), label: p.date.slice(5, 10) })).filter((_, i) => i % every === 0 || i === days.length - 1);
  const dots = days
    .map((p, i) => (p.median === null ? null : { x: r(x(i)), y: r(y(p.median)), label: `${p.date}: ${usdH(p.median)}` }))
    .filter((d): d is ChartModel["dots"][number] => d !== null);
  return { width, height, median, band, yTicks, xLabels, dots };
}
