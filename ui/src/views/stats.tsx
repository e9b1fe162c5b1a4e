// "Stats": what GPU machines cost on the marketplaces, per SKU — today's
// offers and the last days' prices — as a table and a small chart drawn by
// the page itself.

import { signal } from "@preact/signals";
import { useEffect, useMemo } from "preact/hooks";
import { chartModel, readPriceStats, usdH, type SkuStats } from "../logic/stats";
import type { ViewDef, ViewProps } from "../shell/view";
import { Data, errorMessage } from "../ui/text";
import "./stats.css";

const kEveryMs = 60_000;

class StatsState {
  readonly skus = signal<SkuStats[] | null>(null);
  readonly generatedAt = signal("");
  readonly error = signal("");
  readonly provider = signal("");
  readonly selected = signal<string | null>(null);
}

function Stats({ ctx }: ViewProps) {
  const state = useMemo(() => new StatsState(), []);
  useEffect(() => {
    ctx.poller({
      every: kEveryMs,
      call: (signal) => ctx.app.cp.get<unknown>("/v1/stats/prices", { signal }),
      onValue: (v) => {
        const r = readPriceStats(v);
        state.skus.value = r.skus;
        state.generatedAt.value = r.generatedAt;
        state.error.value = "";
        if (state.selected.peek() === null || !r.skus.some((s) => s.skuId === state.selected.peek())) state.selected.value = r.skus[0]?.skuId ?? null;
      },
      onError: (e) => (state.error.value = errorMessage(e)),
    });
  }, []);

  const skus = state.skus.value;
  const providers = [...new Set((skus ?? []).map((s) => s.provider))].sort();
  const shown = (skus ?? []).filter((s) => !state.provider.value || s.provider === state.provider.value);
  const chosen = shown.find((s) => s.skuId === state.selected.value) ?? shown[0] ?? null;
  return (
    <section class="stats">
      <h1>Stats</h1>
      <p class="muted">Prezzi per ora delle macchine GPU per SKU: le offerte di adesso e l'andamento degli ultimi giorni.</p>
      {state.error.value ? (
        <p class="error-text" role="alert">
          <Data>{state.error.value}</Data>
        </p>
      ) : null}
      {skus === null ? (
        state.error.value ? null : <p class="muted">Caricamento…</p>
      ) : skus.length === 0 ? (
        <p class="muted">Nessuna statistica di prezzo disponibile.</p>
      ) : (
        <>
          <div class="stats-bar">
            <div class="field">
              <label for="stats-provider">Provider</label>
              <select id="stats-provider" value={state.provider.value} onChange={(e) => (state.provider.value = e.currentTarget.value)}>
                <option value="">Tutti</option>
                {providers.map((p) => (
                  <option key={p} value={p} translate={false}>
                    {p}
                  </option>
                ))}
              </select>
            </div>
            {state.generatedAt.value ? (
              <p class="muted">
                {"Aggiornate al "}
                <Data>{state.generatedAt.value.replace("T", " ").replace(/\.\d+/, "").replace("Z", " UTC")}</Data>
              </p>
            ) : null}
          </div>
          {chosen ? <Chart sku={chosen} /> : null}
          <div class="table-wrap">
            <table class="data-table stats-table">
              <caption class="muted">Scegli una riga per vederne l'andamento nel grafico.</caption>
              <thead>
                <tr>
                  <th scope="col">Provider</th>
                  <th scope="col">GPU</th>
                  <th scope="col">N</th>
                  <th scope="col">Listino</th>
                  <th scope="col">Offerte ora</th>
                  <th scope="col">Minimo</th>
                  <th scope="col">Mediana</th>
                  <th scope="col">Massimo</th>
                  <th scope="col">Media</th>
                </tr>
              </thead>
              <tbody>
                {shown.map((s) => (
                  <tr key={s.skuId} class={s.skuId === chosen?.skuId ? "selected" : undefined} aria-selected={s.skuId === chosen?.skuId ? "true" : "false"}>
                    <td>
                      <Data>{s.provider}</Data>
                    </td>
                    <td>
                      <button type="button" class="btn-link" onClick={() => (state.selected.value = s.skuId)}>
                        <Data>{s.gpuName || s.skuId}</Data>
                      </button>
                    </td>
                    <td translate={false}>{s.numGpus === null ? "—" : String(s.numGpus)}</td>
                    <td translate={false}>{usdH(s.listUsdH)}</td>
                    <td translate={false}>{s.offersNow === null ? "—" : String(s.offersNow)}</td>
                    <td translate={false}>{usdH(s.min)}</td>
                    <td translate={false}>{usdH(s.median)}</td>
                    <td translate={false}>{usdH(s.max)}</td>
                    <td translate={false}>{usdH(s.mean)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </>
      )}
    </section>
  );
}

function Chart({ sku }: { sku: SkuStats }) {
  const model = chartModel(sku.history);
  const title = `${sku.gpuName || sku.skuId}${sku.numGpus && sku.numGpus > 1 ? ` ×${sku.numGpus}` : ""} · ${sku.provider}`;
  return (
    <figure class="panel stats-chart">
      <figcaption>
        <strong>
          <Data>{title}</Data>
        </strong>
        <span class="muted"> — $/h, mediana e intervallo minimo–massimo per giorno</span>
      </figcaption>
      {model === null ? (
        <p class="muted">Nessuno storico dei prezzi per questo SKU.</p>
      ) : (
        <svg viewBox={`0 0 ${model.width} ${model.height}`} role="img" aria-label="Andamento del prezzo" class="stats-svg">
          {model.yTicks.map((t) => (
            <g key={t.y}>
              <line x1={52} x2={model.width - 12} y1={t.y} y2={t.y} class="stats-grid" />
              <text x={46} y={t.y + 4} text-anchor="end" class="stats-tick" translate={false}>
                {t.label}
              </text>
            </g>
          ))}
          {model.xLabels.map((l) => (
            <text key={l.x} x={l.x} y={model.height - 8} text-anchor="middle" class="stats-tick" translate={false}>
              {l.label}
            </text>
          ))}
          {model.band ? <polygon points={model.band} class="stats-band" /> : null}
          {model.median ? <polyline points={model.median} class="stats-median" /> : null}
          {model.dots.map((d) => (
            <circle key={d.x} cx={d.x} cy={d.y} r={3} class="stats-dot">
              <title>{d.label}</title>
            </circle>
          ))}
        </svg>
      )}
    </figure>
  );
}

export const statsView: ViewDef = { id: "stats", label: "Stats", needsLogin: true, component: Stats };
