// "Istanze remote": the user's control-plane sessions, ten to a page, with
// their state, price and gateway, and the actions on them: stop (with what it
// has cost), relaunch, archive and restore, tags, saving the weights to the
// model store, opening an application, and the log panel.

import { signal } from "@preact/signals";
import { useMemo, useState } from "preact/hooks";
import { createGate, stopRemoteSession } from "../flows/cloud";
import { gatewayAddress, sessionPort } from "../logic/gateway";
import { kCreateInFlight, readWallet } from "../logic/launch";
import { usd } from "../logic/offers";
import {
  allTags,
  consumption,
  filterSessions,
  isArchived,
  isDryRun,
  sessionActions,
  kArchivedChoices,
  kDefaultSessionFilters,
  kPeriods,
  pageOf,
  parseTags,
  stopLines,
  tagsOf,
  timeMs,
  type ArchivedFilter,
  type Period,
  type SessionFilters,
} from "../logic/remote_sessions";
import { readSessionList, type Session } from "../logic/session";
import type { ViewContext, ViewDef, ViewProps } from "../shell/view";
import { confirmAction, openDialog, showMessage } from "../ui/dialog";
import { Data, errorMessage } from "../ui/text";
import { toast } from "../ui/toast";
import { newPanel, openPanel, panelSignal, SessionPanel, watchInPanel } from "./session_panel";
import "./cloud.css";

export const kRefreshMs = 5000;

/** Where each action goes on the control plane. */
export const kSessionPaths = {
  relaunch: (id: number) => `/v1/sessions/${id}/relaunch`,
  archive: (id: number) => `/v1/sessions/${id}/archive`,
  restore: (id: number) => `/v1/sessions/${id}/restore`,
  tags: (id: number) => `/v1/sessions/${id}/tags`,
  saveWeights: (id: number) => `/v1/sessions/${id}/save-weights`,
};

interface GatewayRow {
  running: boolean;
  port: number;
}

function readGateways(answer: unknown): Map<number, GatewayRow> {
  const out = new Map<number, GatewayRow>();
  const list = typeof answer === "object" && answer !== null && Array.isArray((answer as { gateways?: unknown }).gateways) ? (answer as { gateways: unknown[] }).gateways : [];
  for (const g of list) {
    if (typeof g !== "object" || g === null) continue;
    const { port, running } = g as { port?: unknown; running?: unknown };
    if (typeof port === "number") out.set(port, { port, running: running === true });
  }
  return out;
}

function createState(ctx: ViewContext) {
  const notice = typeof ctx.params.notice === "string" ? ctx.params.notice : "";
  return {
    ctx,
    loaded: signal(false),
    sessions: signal<Session[]>([]),
    gateways: signal<Map<number, GatewayRow> | null>(null),
    refreshError: signal(""),
    filters: signal<SessionFilters>(kDefaultSessionFilters),
    page: signal(0),
    notice: signal(notice ? { text: notice, kind: ctx.params.noticeKind === "error" ? "error" : "info" } : null),
    panel: panelSignal(),
    panelCtl: null as AbortController | null,
    now: signal(Date.now()),
  };
}

type SessionsState = ReturnType<typeof createState>;

function Sessions({ ctx }: ViewProps) {
  const st = useMemo(() => createState(ctx), []);
  const poller = useMemo(
    () =>
      ctx.poller({
        every: kRefreshMs,
        call: async (signal) => {
          const [list, gateways] = await Promise.all([
            ctx.app.cp.get<unknown>("/v1/sessions?archived=all", { signal }),
            ctx.app.native.desktop ? ctx.app.native.invoke<unknown>("gateway_list", {}).catch(() => null) : Promise.resolve(null),
          ]);
          return { list: readSessionList(list), gateways: gateways === null ? null : readGateways(gateways) };
        },
        onValue: (v) => {
          st.sessions.value = v.list;
          st.gateways.value = v.gateways;
          st.refreshError.value = "";
          st.now.value = Date.now();
          st.loaded.value = true;
        },
        onError: (e) => {
          if (!st.loaded.peek()) ctx.fail(e);
          else st.refreshError.value = errorMessage(e);
        },
      }),
    [],
  );

  if (!st.loaded.value) {
    return (
      <section class="sessions">
        <h1>Istanze remote</h1>
        <p class="muted">Caricamento delle sessioni…</p>
      </section>
    );
  }
  const f = st.filters.value;
  const shown = filterSessions(st.sessions.value, f, st.now.value);
  const page = pageOf(shown, st.page.value);
  const tags = allTags(st.sessions.value);
  const setFilters = (patch: Partial<SessionFilters>) => {
    st.filters.value = { ...st.filters.peek(), ...patch };
    st.page.value = 0;
  };
  return (
    <section class="sessions">
      <h1>Istanze remote</h1>
      {st.notice.value ? (
        <p class={`form-message ${st.notice.value.kind}`} role={st.notice.value.kind === "error" ? "alert" : "status"}>
          {st.notice.value.text}
        </p>
      ) : null}
      <div class="session-filters">
        <div class="field">
          <label for="sessions-period">Periodo</label>
          <select id="sessions-period" value={f.period} onChange={(e) => setFilters({ period: (e.currentTarget as HTMLSelectElement).value as Period })}>
            {kPeriods.map((p) => (
              <option key={p.id} value={p.id}>
                {p.label}
              </option>
            ))}
          </select>
        </div>
        <div class="field">
          <label for="sessions-archived">Archivio</label>
          <select id="sessions-archived" value={f.archived} onChange={(e) => setFilters({ archived: (e.currentTarget as HTMLSelectElement).value as ArchivedFilter })}>
            {kArchivedChoices.map((a) => (
              <option key={a.id} value={a.id}>
                {a.label}
              </option>
            ))}
          </select>
        </div>
        <div class="field">
          <label for="sessions-tag">Tag</label>
          <select id="sessions-tag" value={f.tag} onChange={(e) => setFilters({ tag: (e.currentTarget as HTMLSelectElement).value })}>
            <option value="">Tutti i tag</option>
            {tags.map((t) => (
              <option key={t} value={t} translate={false}>
                {t}
              </option>
            ))}
          </select>
        </div>
        <div class="form-actions">
          <button type="button" class="btn" onClick={() => poller.refresh()}>
            Aggiorna
          </button>
        </div>
      </div>
      {st.refreshError.value ? (
        <p class="form-message error">
          <span>Aggiornamento non riuscito:</span> <Data>{st.refreshError.value}</Data>
        </p>
      ) : null}
      {st.panel.value ? <SessionPanel model={st.panel.value} onClose={() => closePanel(st)} /> : null}
      {shown.length === 0 ? (
        <p class="muted">Nessuna sessione per questi filtri.</p>
      ) : (
        <>
          <div class="table-wrap">
            <table class="session-table">
              <thead>
                <tr>
                  <th scope="col">#</th>
                  <th scope="col">Recipe</th>
                  <th scope="col">Stato</th>
                  <th scope="col">GPU</th>
                  <th scope="col">$/h cliente</th>
                  <th scope="col">Creata</th>
                  <th scope="col">Gateway</th>
                  <th scope="col">Tag</th>
                  <th scope="col">Azioni</th>
                </tr>
              </thead>
              <tbody>
                {page.items.map((s) => (
                  <SessionLine key={s.id} st={st} s={s} refresh={() => poller.refresh()} />
                ))}
              </tbody>
            </table>
          </div>
          <nav class="pager" aria-label="Pagine delle sessioni">
            <button type="button" class="btn" disabled={page.page === 0} onClick={() => (st.page.value = page.page - 1)}>
              Precedente
            </button>
            <span>{`Pagina ${page.page + 1} di ${page.pages} · ${shown.length} sessioni`}</span>
            <button type="button" class="btn" disabled={page.page >= page.pages - 1} onClick={() => (st.page.value = page.page + 1)}>
              Successiva
            </button>
          </nav>
        </>
      )}
    </section>
  );
}

function closePanel(st: SessionsState): void {
  st.panel.value = null;
  st.panelCtl?.abort();
  st.panelCtl = null;
}

function createdText(s: Session): string {
  const at = timeMs(s.created_at) ?? timeMs(s.t_start);
  return at === null ? "—" : new Date(at).toLocaleString("it-IT", { dateStyle: "short", timeStyle: "short" });
}

function GatewayCell({ st, s }: { st: SessionsState; s: Session }) {
  if (s.status !== "running" || typeof s.application_url === "string" && s.application_url !== "") return <td>—</td>;
  let port: number;
  try {
    port = sessionPort(s);
  } catch {
    return <td>—</td>;
  }
  const list = st.gateways.value;
  const running = list?.get(port)?.running === true;
  return (
    <td class="gateway-cell">
      <Data as="code">{gatewayAddress(port)}</Data>
      {list ? <span class={running ? "badge ok" : "badge"}>{running ? "attivo" : "non attivo"}</span> : null}
    </td>
  );
}

function SessionLine({ st, s, refresh }: { st: SessionsState; s: Session; refresh: () => void }) {
  const ctx = st.ctx;
  const key = (what: string) => `${what}:${s.id}`;
  const busy = ctx.busy.any.value;
  const run = (what: string, fn: () => Promise<void>) =>
    void ctx.busy
      .run(key(what), fn)
      .catch((e) => toast(errorMessage(e), "error"))
      .finally(refresh);
  const status = [s.status, typeof s.phase === "string" ? s.phase : ""].filter(Boolean).join(" · ");
  const app = typeof s.application_url === "string" ? s.application_url : "";
  const actions = sessionActions(s);
  return (
    <tr data-session={s.id}>
      <td>{String(s.id)}</td>
      <td>
        <Data>{s.recipe_id ?? "—"}</Data>
        {isDryRun(s) ? <span class="badge">simulazione</span> : null}
        {isArchived(s) ? <span class="badge">archiviata</span> : null}
      </td>
      <td>
        <Data>{status || "—"}</Data>
        {s.publish_ready && s.status === "running" ? <span class="badge ok">pronta</span> : null}
      </td>
      <td>
        <Data>{typeof s.gpu_name === "string" && s.gpu_name ? s.gpu_name : "—"}</Data>
      </td>
      <td class="num">{typeof s.customer_usd_h === "number" ? `$${usd(s.customer_usd_h)}` : "—"}</td>
      <td>{createdText(s)}</td>
      <GatewayCell st={st} s={s} />
      <td>
        <Data>{tagsOf(s).join(", ") || "—"}</Data>
      </td>
      <td>
        <div class="row-actions">
          <button type="button" class="btn" onClick={() => openLog(st, s)}>
            Log
          </button>
          {actions.stop ? (
            <button type="button" class="btn btn-danger" disabled={busy} onClick={() => run("stop", () => stop(st, s))}>
              {ctx.busy.is(key("stop")) ? "Arresto…" : "Ferma"}
            </button>
          ) : null}
          {actions.relaunch ? (
            <button type="button" class="btn" disabled={busy || createGate.busy.value} onClick={() => run("relaunch", () => relaunch(st, s))}>
              Rilancia
            </button>
          ) : null}
          {app ? (
            <button type="button" class="btn" onClick={() => ctx.app.native.openExternal(app).catch((e) => toast(errorMessage(e), "error"))}>
              Apri applicazione
            </button>
          ) : null}
          {s.status === "running" && !isDryRun(s) && !app ? (
            <button type="button" class="btn" disabled={busy} onClick={() => run("weights", () => saveWeights(st, s))}>
              Salva pesi
            </button>
          ) : null}
          <button type="button" class="btn" disabled={busy} onClick={() => run("tags", () => editTags(st, s))}>
            Tag
          </button>
          {actions.archive || actions.restore ? (
            <button type="button" class="btn" disabled={busy} onClick={() => run("archive", () => toggleArchive(st, s))}>
              {actions.restore ? "Ripristina" : "Archivia"}
            </button>
          ) : null}
        </div>
      </td>
    </tr>
  );
}

// ---------------------------------------------------------------- actions

function openLog(st: SessionsState, s: Session): void {
  const ctl = openPanel(st.ctx);
  st.panelCtl = ctl;
  st.panel.value = newPanel(`Log della sessione #${s.id}`, true);
  void watchInPanel(st.ctx, st.panel, ctl, s.id, { real: true, autoEnd: false });
}

async function stop(st: SessionsState, s: Session): Promise<void> {
  const { cp } = st.ctx.app;
  let wallet = null;
  try {
    wallet = readWallet(await cp.get<unknown>("/v1/wallet", { signal: st.ctx.signal }));
  } catch {
    try {
      wallet = readWallet(await cp.get<unknown>("/v1/me", { signal: st.ctx.signal }));
    } catch {
      // shown as not available
    }
  }
  const lines = stopLines(s, consumption(s, Date.now()), wallet);
  const ok = await confirmAction({
    title: `Fermare la sessione #${s.id}?`,
    body: (
      <div class="stop-facts">
        {lines.map((l) => (
          <p key={l}>{l}</p>
        ))}
        <p class="muted">Il gateway locale della sessione viene fermato prima della macchina remota.</p>
      </div>
    ),
    confirmLabel: "Ferma sessione",
    danger: true,
  });
  if (!ok) return;
  try {
    toast(await stopRemoteSession(s, cp, st.ctx.app.gatewayDeps()));
  } catch (e) {
    // Not a toast: the machine may still be billing.
    await showMessage("Arresto non riuscito", errorMessage(e));
  }
}

async function relaunch(st: SessionsState, s: Session): Promise<void> {
  const real = !isDryRun(s);
  const ok = await confirmAction({
    title: `Rilanciare la sessione #${s.id}?`,
    body: <p>{real ? "Il control plane avvia di nuovo la sessione su una macchina a pagamento: il wallet viene addebitato." : "La simulazione viene avviata di nuovo."}</p>,
    confirmLabel: "Rilancia",
    danger: real,
  });
  if (!ok) return;
  if (!createGate.take()) throw new Error(kCreateInFlight);
  try {
    await st.ctx.app.cp.post(kSessionPaths.relaunch(s.id), {});
  } finally {
    createGate.release();
  }
  toast(`Sessione #${s.id} rilanciata`);
}

async function toggleArchive(st: SessionsState, s: Session): Promise<void> {
  const archived = isArchived(s);
  await st.ctx.app.cp.post(archived ? kSessionPaths.restore(s.id) : kSessionPaths.archive(s.id), {});
  toast(archived ? `Sessione #${s.id} ripristinata` : `Sessione #${s.id} archiviata`);
}

function TagsForm({ initial, close }: { initial: string; close: (v: string) => void }) {
  const [value, setValue] = useState(initial);
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        close(`=${value}`);
      }}
    >
      <h2>Tag della sessione</h2>
      <div class="field">
        <label for="session-tags">Tag separati da virgole</label>
        <input id="session-tags" type="text" value={value} onInput={(e) => setValue((e.currentTarget as HTMLInputElement).value)} />
      </div>
      <div class="dialog-actions">
        <button type="button" class="btn" onClick={() => close("")}>
          Annulla
        </button>
        <button type="submit" class="btn btn-primary">
          Salva tag
        </button>
      </div>
    </form>
  );
}

async function editTags(st: SessionsState, s: Session): Promise<void> {
  const answer = await openDialog<string>((close) => <TagsForm initial={tagsOf(s).join(", ")} close={close} />, "", "Tag della sessione");
  if (!answer.startsWith("=")) return;
  const tags = parseTags(answer.slice(1));
  await st.ctx.app.cp.request(kSessionPaths.tags(s.id), { method: "PUT", body: { tags } });
  toast(`Tag della sessione #${s.id} salvati`);
}

async function saveWeights(st: SessionsState, s: Session): Promise<void> {
  const ok = await confirmAction({
    title: `Salvare i pesi della sessione #${s.id}?`,
    body: <p>I pesi del modello vengono copiati dalla macchina della sessione nell'archivio modelli privato del control plane (NAS modelli).</p>,
    confirmLabel: "Salva pesi",
  });
  if (!ok) return;
  await st.ctx.app.cp.post(kSessionPaths.saveWeights(s.id), {});
  toast(`Salvataggio dei pesi della sessione #${s.id} avviato`);
}

export const sessionsView: ViewDef = { id: "sessions", label: "Istanze remote", needsLogin: true, component: Sessions };
