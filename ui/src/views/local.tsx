// "Local Resource": inference servers and gateways on this machine, the
// control plane's view of its local resources, and "Usa come ops".

import { signal } from "@preact/signals";
import { useEffect, useMemo } from "preact/hooks";
import { builtInCatalog } from "../data/builtin";
import { readOpsAgent, type OpsAgent } from "../logic/account";
import { engineCatalog, engineFilterList, stateRecipes } from "../logic/catalog";
import {
  gatewayProbePorts,
  kCpFallbackNote,
  kLocalServers,
  mergeEndpoints,
  opsAgentBody,
  readGatewayList,
  readLocalResources,
  type Endpoint,
  type GatewayRow,
} from "../logic/local";
import { gatewayAddress } from "../logic/gateway";
import type { ViewContext, ViewDef, ViewProps } from "../shell/view";
import { copyWithNotice } from "../ui/clipboard";
import { Data, errorMessage } from "../ui/text";

interface Scan {
  endpoints: Endpoint[];
  gateways: GatewayRow[];
  recipes: number;
  engines: string[];
  opsAgent: OpsAgent | null;
  /** "Scan locale ok · CP: …" when the control plane did not answer. */
  cpNote: string;
}

async function probeServers(ctx: ViewContext, signal: AbortSignal): Promise<Endpoint[]> {
  return await Promise.all(
    kLocalServers.map(async (s): Promise<Endpoint> => {
      const models = await ctx.app.loopback.models(s.port, signal);
      return { label: s.label, port: s.port, url: `http://127.0.0.1:${s.port}/v1`, online: models !== null, models: models ?? [], source: "probe" };
    }),
  );
}

/** The backend's gateways; in the browser, or when it lists none, whatever answers the health probe. */
async function findGateways(ctx: ViewContext, signal: AbortSignal): Promise<GatewayRow[]> {
  if (ctx.app.native.desktop) {
    try {
      const rows = readGatewayList(await ctx.app.native.invoke("gateway_list"));
      if (rows.length > 0) return rows;
    } catch {
      // fall back to probing
    }
  }
  const found = await Promise.all(
    gatewayProbePorts().map(async (port): Promise<GatewayRow | null> => {
      const h = await ctx.app.loopback.health(port, signal);
      return h ? { port, alias: h.alias, upstream: h.upstream, address: gatewayAddress(port), sessionId: h.sessionId } : null;
    }),
  );
  return found.filter((g): g is GatewayRow => g !== null);
}

async function scan(ctx: ViewContext): Promise<Scan> {
  const app = ctx.app;
  const signal = ctx.signal;
  // The catalog's local recipes and the engines they use.
  const state = app.catalogState.peek() ?? builtInCatalog();
  const localRecipes = stateRecipes(state).filter((r) => r.launch === "local");
  const catalogEngines = engineFilterList(localRecipes, engineCatalog(state, null)).map((en) => en.label || en.id);
  const cpPart = (async () => {
    try {
      const r = readLocalResources(await app.cp.get<unknown>("/v1/local/resources", { signal }));
      const engines = [...catalogEngines, ...r.engines.filter((e) => !catalogEngines.includes(e))];
      return { ...r, recipes: r.recipes ?? localRecipes.length, engines, opsAgent: r.opsAgent === null ? null : readOpsAgent(r.opsAgent), cpNote: "" };
    } catch (e) {
      // Without the control plane: the catalog's figures; the setting is asked for on its own.
      const recipes = localRecipes.length;
      const engines = catalogEngines;
      let opsAgent: OpsAgent | null = null;
      try {
        opsAgent = readOpsAgent(await app.cp.get<unknown>("/v1/settings/ops-agent", { signal }));
      } catch {
        // not known
      }
      return { recipes, engines, endpoints: [] as Endpoint[], opsAgent, cpNote: kCpFallbackNote(errorMessage(e)) };
    }
  })();
  const [cp, probed, gateways] = await Promise.all([cpPart, probeServers(ctx, signal), findGateways(ctx, signal)]);
  return {
    endpoints: mergeEndpoints(probed, cp.endpoints),
    gateways,
    recipes: cp.recipes,
    engines: cp.engines,
    opsAgent: cp.opsAgent,
    cpNote: cp.cpNote,
  };
}

function Counter({ label, value }: { label: string; value: number }) {
  return (
    <div class="counter">
      <span class="counter-value">{String(value)}</span>
      <span class="counter-label">{label}</span>
    </div>
  );
}

function LocalResource({ ctx }: ViewProps) {
  const app = ctx.app;
  const st = useMemo(() => ({ scan: signal<Scan | null>(null), status: signal<{ kind: "info" | "error"; text: string } | null>(null) }), []);
  const load = () =>
    void ctx.busy.run("scan", async () => {
      try {
        const s = await scan(ctx);
        if (ctx.alive) st.scan.value = s;
      } catch (e) {
        ctx.fail(e);
      }
    });
  useEffect(load, []);

  const useAsOps = (e: Endpoint) =>
    void ctx.busy.run(`ops:${e.port}`, async () => {
      st.status.value = null;
      const body = opsAgentBody(e);
      try {
        await app.cp.request("/v1/settings/ops-agent", { method: "PUT", body, signal: ctx.signal });
        if (!ctx.alive) return;
        st.status.value = { kind: "info", text: `Agente ops impostato: ${body.base_url} · ${body.model || "—"}` };
        const s = st.scan.peek();
        if (s) st.scan.value = { ...s, opsAgent: { enabled: true, baseUrl: body.base_url, model: body.model } };
      } catch (err) {
        if (ctx.alive) st.status.value = { kind: "error", text: errorMessage(err) };
      }
    });

  const s = st.scan.value;
  const status = st.status.value;
  const scanning = ctx.busy.is("scan");
  return (
    <section class="local-resource">
      <h1>Local Resource</h1>
      <div class="toolbar">
        <button type="button" class="btn" disabled={scanning} onClick={load}>
          {scanning ? "Scansione…" : "Aggiorna"}
        </button>
      </div>
      {s === null ? (
        <p class="muted">Scansione dei server locali…</p>
      ) : (
        <>
          {s.cpNote ? <p class="notice cp-note">{s.cpNote}</p> : null}
          <div class="counters">
            <Counter label="Endpoint online" value={s.endpoints.filter((e) => e.online).length} />
            <Counter label="Gateway NorvaAI" value={s.gateways.length} />
            <Counter label="Recipe locali" value={s.recipes} />
          </div>
          <p class={status ? `status-line ${status.kind}` : "status-line"} role="status" aria-live="polite">
            {status ? status.text : null}
          </p>
          <p class="muted ops-agent">
            {s.opsAgent?.enabled ? `Agente ops: ${s.opsAgent.baseUrl} · ${s.opsAgent.model || "—"}` : "Agente ops: non impostato"}
          </p>
          <h2>Endpoint</h2>
          <div class="table-wrap">
            <table class="data-table endpoints">
              <thead>
                <tr>
                  <th scope="col">Server</th>
                  <th scope="col">Indirizzo</th>
                  <th scope="col">Stato</th>
                  <th scope="col">Modelli</th>
                  <th scope="col">Azioni</th>
                </tr>
              </thead>
              <tbody>
                {s.endpoints.map((e) => (
                  <tr key={`${e.source}:${e.port}`} data-port={e.port}>
                    <td>
                      <Data>{e.label}</Data>
                    </td>
                    <td>
                      <Data as="code">{e.url}</Data>
                    </td>
                    <td class={e.online ? "state-on" : "state-off"}>{e.online ? "online" : "offline"}</td>
                    <td>
                      <Data>{e.models.join(", ")}</Data>
                    </td>
                    <td>
                      <div class="row-actions">
                        {e.online ? (
                          <button type="button" class="btn" disabled={ctx.busy.is(`ops:${e.port}`)} onClick={() => useAsOps(e)}>
                            Usa come ops
                          </button>
                        ) : null}
                      </div>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          <h2>Gateway NorvaAI</h2>
          {s.gateways.length === 0 ? (
            <p class="muted">
              Nessun gateway NorvaAI in ascolto. Avviane da <strong>Pubblica</strong> dopo una sessione ready.
            </p>
          ) : (
            <div class="table-wrap">
              <table class="data-table gateways">
                <thead>
                  <tr>
                    <th scope="col">Porta</th>
                    <th scope="col">Alias</th>
                    <th scope="col">Upstream</th>
                    <th scope="col">Indirizzo</th>
                    <th scope="col">Azioni</th>
                  </tr>
                </thead>
                <tbody>
                  {s.gateways.map((g) => (
                    <tr key={g.port} data-port={g.port}>
                      <td>
                        <Data>{String(g.port)}</Data>
                      </td>
                      <td>
                        <Data>{g.alias}</Data>
                      </td>
                      <td>
                        <Data as="code">{g.upstream}</Data>
                      </td>
                      <td>
                        <Data as="code">{g.address}</Data>
                      </td>
                      <td>
                        <div class="row-actions">
                          <button type="button" class="btn" onClick={() => void copyWithNotice(g.address)}>
                            Copia
                          </button>
                        </div>
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
          <h2>Motori locali del catalogo</h2>
          {s.engines.length === 0 ? (
            <p class="muted">Nessun motore locale nel catalogo.</p>
          ) : (
            <ul class="engine-list">
              {s.engines.map((e) => (
                <li key={e}>
                  <Data>{e}</Data>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  );
}

export const localView: ViewDef = { id: "local", label: "Local Resource", needsLogin: true, component: LocalResource };
