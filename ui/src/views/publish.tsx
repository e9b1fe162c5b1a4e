// "Pubblica": one local OpenAI endpoint per ready session, the gateways'
// buttons, OpenCode registration and an example of use.

import { signal } from "@preact/signals";
import { useEffect, useMemo } from "preact/hooks";
import { ensureGateway, reconnectGateways } from "../flows/gateway";
import { registerInOpenCode } from "../flows/opencode";
import { gatewayAddress, sessionPort } from "../logic/gateway";
import { readGatewayList } from "../logic/local";
import { openCodeButtonLabel, openCodeButtonShown } from "../logic/opencode";
import { isSpeechSession, isStarting, sessionGenerates, readSessionList, recipeFor, type Recipe, type Session } from "../logic/session";
import { kWebModeRefusal } from "../native";
import type { ViewContext, ViewDef, ViewProps } from "../shell/view";
import { copyWithNotice } from "../ui/clipboard";
import { showMessage } from "../ui/dialog";
import { Data, errorMessage } from "../ui/text";

export const kAllStopped = "tutti i gateway fermati";
export const kMaskedKey = "••••••••••••";
const kEverySessions = 5000;

interface Row {
  session: Session;
  recipe: Recipe | null;
  port: number | null;
  portError: string;
}

/** Our messages and the backend's (both Italian): the phrase table renders the ones it knows. */
interface Status {
  kind: "info" | "error";
  text: string;
}

function createState() {
  return {
    sessions: signal<Session[] | null>(null),
    recipes: signal<Recipe[] | null>(null),
    /** Ports whose gateway answers (desktop: `gateway_list`; browser: health probes). */
    running: signal<ReadonlySet<number>>(new Set()),
    loadError: signal(""),
    status: signal<Status | null>(null),
    /** The manual start line for the browser, when a gateway is awaited. */
    hint: signal(""),
  };
}

type State = ReturnType<typeof createState>;

function rowsOf(sessions: readonly Session[], recipes: Recipe[] | null): { ready: Row[]; starting: Row[] } {
  const row = (s: Session): Row => {
    try {
      return { session: s, recipe: recipeFor(s, recipes), port: sessionPort(s), portError: "" };
    } catch (e) {
      return { session: s, recipe: recipeFor(s, recipes), port: null, portError: errorMessage(e) };
    }
  };
  const hasProxy = (s: Session) => typeof s.proxy_upstream === "string" && s.proxy_upstream.trim() !== "";
  const gone = (s: Session) => s.status === "stopped" || s.status === "failed";
  return {
    ready: sessions.filter((s) => s.publish_ready && hasProxy(s) && !gone(s)).map(row),
    starting: sessions.filter(isStarting).map(row),
  };
}

async function runningPorts(ctx: ViewContext, sessions: readonly Session[], signal: AbortSignal): Promise<Set<number>> {
  if (ctx.app.native.desktop) {
    return new Set(readGatewayList(await ctx.app.native.invoke("gateway_list")).map((g) => g.port));
  }
  const ports: number[] = [];
  for (const s of sessions) {
    try {
      if (s.publish_ready) ports.push(sessionPort(s));
    } catch {
      // no valid port: nothing to probe
    }
  }
  const healthy = await Promise.all(ports.map(async (p) => ((await ctx.app.loopback.health(p, signal)) ? p : null)));
  return new Set(healthy.filter((p): p is number => p !== null));
}

function sessionTitle(r: Row): string {
  return r.session.recipe_id ? `#${r.session.id} · ${r.session.recipe_id}` : `#${r.session.id}`;
}

/** Deps of the flows, with the browser's manual start line shown in the view as well as logged. */
function flowDeps(ctx: ViewContext, st: State) {
  const deps = ctx.app.gatewayDeps();
  return {
    ...deps,
    log: (line: string) => {
      deps.log(line);
      if (line.startsWith("Avvia il gateway a mano: ")) st.hint.value = line.slice("Avvia il gateway a mano: ".length);
    },
  };
}

function startGateway(ctx: ViewContext, st: State, r: Row, refresh: () => void): void {
  void ctx.busy.run(`gateway:${r.session.id}`, async () => {
    st.status.value = null;
    try {
      const g = await ensureGateway(r.session, flowDeps(ctx, st), { force: true, signal: ctx.signal });
      if (!ctx.alive) return;
      st.hint.value = "";
      st.status.value = { kind: "info", text: `Gateway pronto: ${g.address}` };
    } catch (e) {
      if (ctx.alive) st.status.value = { kind: "error", text: errorMessage(e) };
    }
    refresh();
  });
}

function registerOpenCode(ctx: ViewContext, st: State, r: Row, refresh: () => void): void {
  void ctx.busy.run(`opencode:${r.session.id}`, async () => {
    st.status.value = null;
    try {
      const out = await registerInOpenCode(r.session, flowDeps(ctx, st), ctx.signal);
      if (!ctx.alive) return;
      st.status.value = { kind: "info", text: out.status };
      const [name, select, file, restart] = out.lines;
      void showMessage(
        "Modello registrato in OpenCode",
        <>
          <p>
            <Data>{name}</Data>
          </p>
          <p>{select}</p>
          <p>{file}</p>
          <p>{restart}</p>
        </>,
      );
    } catch (e) {
      if (ctx.alive) st.status.value = { kind: "error", text: errorMessage(e) };
    }
    refresh();
  });
}

function startAll(ctx: ViewContext, st: State, refresh: () => void): void {
  void ctx.busy.run("all", async () => {
    st.status.value = null;
    try {
      const r = await reconnectGateways(ctx.app.cp, flowDeps(ctx, st), ctx.signal);
      if (ctx.alive) st.status.value = { kind: r.outcomes.some((o) => !o.ok) ? "error" : "info", text: r.summary };
    } catch (e) {
      if (ctx.alive) st.status.value = { kind: "error", text: errorMessage(e) };
    }
    refresh();
  });
}

function stopAll(ctx: ViewContext, st: State, refresh: () => void): void {
  void ctx.busy.run("stop-all", async () => {
    st.status.value = null;
    try {
      await ctx.app.native.invoke("gateway_stop", { port: null });
      if (ctx.alive) st.status.value = { kind: "info", text: kAllStopped };
    } catch (e) {
      if (ctx.alive) st.status.value = { kind: "error", text: errorMessage(e) };
    }
    refresh();
  });
}

function eventText(e: unknown): string {
  if (typeof e === "string") return e;
  if (typeof e !== "object" || e === null) return String(e);
  const o = e as Record<string, unknown>;
  const when = [o.t, o.ts, o.time, o.at].find((x) => typeof x === "string" || typeof x === "number");
  const what = [o.message, o.msg, o.text, o.detail, o.phase].find((x) => typeof x === "string");
  if (what === undefined) return JSON.stringify(e);
  return when === undefined ? String(what) : `${String(when)} ${String(what)}`;
}

function showLog(r: Row): void {
  const events = Array.isArray(r.session.events) ? (r.session.events as unknown[]) : [];
  const title = `Log sessione #${r.session.id}`;
  void showMessage(
    title,
    <>
      {typeof r.session.status_message === "string" && r.session.status_message ? (
        <p>
          <Data>{r.session.status_message}</Data>
        </p>
      ) : null}
      {events.length > 0 ? (
        <pre class="session-log" translate={false}>
          {events.slice(-200).map(eventText).join("\n")}
        </pre>
      ) : (
        <p class="muted">Nessun evento registrato.</p>
      )}
    </>,
    "Chiudi",
  );
}

function ExampleBlock({ ctx, row }: { ctx: ViewContext; row: Row }) {
  if (row.port === null) return null;
  const alias = row.session.alias || "tarvex-model";
  const key = ctx.app.settings.current.apiKey;
  return (
    <section class="panel example" aria-labelledby="publish-example">
      <h2 id="publish-example">Esempio d'uso</h2>
      <p class="muted">{`Variabili per la sessione #${row.session.id}, da usare con un client OpenAI.`}</p>
      <pre class="example-block" translate={false}>
        {`OPENAI_BASE_URL=${gatewayAddress(row.port)}\nOPENAI_API_KEY=${key ? kMaskedKey : ""}\nOPENAI_MODEL=${alias}`}
      </pre>
      <div class="row-actions">
        <button type="button" class="btn" disabled={!key} onClick={() => void copyWithNotice(key)}>
          Copia chiave
        </button>
        <button type="button" class="btn" onClick={() => void copyWithNotice(gatewayAddress(row.port!))}>
          Copia URL
        </button>
      </div>
    </section>
  );
}

function Publish({ ctx }: ViewProps) {
  const app = ctx.app;
  const st = useMemo(createState, []);
  const poller = useMemo(() => ({ refresh: () => {} }), []);
  useEffect(() => {
    void app.recipes.get().then((r) => {
      if (ctx.alive) st.recipes.value = r;
    });
    const p = ctx.poller({
      every: kEverySessions,
      call: async (signal) => {
        const sessions = readSessionList(await app.cp.get<unknown>("/v1/sessions", { signal }));
        let running: Set<number> = new Set();
        try {
          running = await runningPorts(ctx, sessions, signal);
        } catch {
          // the table still shows the sessions
        }
        return { sessions, running };
      },
      onValue: (v) => {
        st.sessions.value = v.sessions;
        st.running.value = v.running;
        st.loadError.value = "";
      },
      onError: (e) => {
        if (st.sessions.peek() === null) ctx.fail(e);
        else st.loadError.value = errorMessage(e);
      },
    });
    poller.refresh = () => p.refresh();
  }, []);

  const sessions = st.sessions.value;
  const desktop = app.native.desktop;
  const busy = ctx.busy;
  const status = st.status.value;
  const hasChat = app.hasView("chat");
  if (sessions === null) {
    return (
      <section class="panel">
        <h1>Pubblica</h1>
        <p class="muted">Caricamento sessioni…</p>
      </section>
    );
  }
  const { ready, starting } = rowsOf(sessions, st.recipes.value);
  const running = st.running.value;
  const example = ready.find((r) => !isSpeechSession(r.session, r.recipe) && r.port !== null);
  const refresh = () => poller.refresh();

  return (
    <section class="publish">
      <h1>Pubblica</h1>
      <p class="muted">Un endpoint OpenAI locale per ogni sessione pronta: il gateway della sessione N ascolta su 127.0.0.1, porta 8800 + N.</p>
      <div class="toolbar">
        <button type="button" class="btn btn-primary" disabled={busy.is("all") || ready.length === 0} onClick={() => startAll(ctx, st, refresh)}>
          Avvia gateway per tutte le ready
        </button>
        <button type="button" class="btn" disabled={!desktop || busy.is("stop-all")} title={desktop ? undefined : kWebModeRefusal} onClick={() => stopAll(ctx, st, refresh)}>
          Stop tutti i gateway
        </button>
      </div>
      <p class={status ? `status-line ${status.kind}` : "status-line"} role="status" aria-live="polite">
        {status ? status.text : null}
      </p>
      {st.loadError.value ? (
        <p class="form-message error">
          <Data>{st.loadError.value}</Data>
        </p>
      ) : null}
      {st.hint.value ? (
        <div class="notice">
          <p>Nel browser l'app non avvia programmi: avvia il gateway a mano con questo comando, sostituendo il token della sessione.</p>
          <pre class="example-block" translate={false}>
            {st.hint.value}
          </pre>
        </div>
      ) : null}
      <h2>Sessioni pronte</h2>
      {ready.length === 0 ? (
        <p class="muted">Nessuna sessione pronta da pubblicare.</p>
      ) : (
        <div class="table-wrap">
          <table class="data-table">
            <thead>
              <tr>
                <th scope="col">Sessione</th>
                <th scope="col">Alias</th>
                <th scope="col">Indirizzo locale</th>
                <th scope="col">Upstream</th>
                <th scope="col">Gateway</th>
                <th scope="col">Azioni</th>
              </tr>
            </thead>
            <tbody>
              {ready.map((r) => {
                const id = r.session.id;
                const on = r.port !== null && running.has(r.port);
                return (
                  <tr key={id} data-session={id}>
                    <td>
                      <Data>{sessionTitle(r)}</Data>
                    </td>
                    <td>
                      <Data>{r.session.alias || "tarvex-model"}</Data>
                    </td>
                    <td>{r.port === null ? <Data class="error-text">{r.portError}</Data> : <Data as="code">{gatewayAddress(r.port)}</Data>}</td>
                    <td>
                      <Data as="code">{r.session.proxy_upstream ?? ""}</Data>
                    </td>
                    <td class={on ? "state-on" : "state-off"}>{on ? "attivo" : "non attivo"}</td>
                    <td>
                      <div class="row-actions">
                        <button type="button" class="btn" disabled={r.port === null || busy.is(`gateway:${id}`)} onClick={() => startGateway(ctx, st, r, refresh)}>
                          Gateway
                        </button>
                        {hasChat ? (
                          <button type="button" class="btn" onClick={() => void app.navigate("chat", { sessionId: id })}>
                            {sessionGenerates(r.session, r.recipe) ? "Genera" : "Chat"}
                          </button>
                        ) : null}
                        {openCodeButtonShown(r.session, r.recipe) ? (
                          <button
                            type="button"
                            class="btn"
                            disabled={!desktop || r.port === null || busy.is(`opencode:${id}`)}
                            title={desktop ? undefined : kWebModeRefusal}
                            onClick={() => registerOpenCode(ctx, st, r, refresh)}
                          >
                            {openCodeButtonLabel(r.session, r.recipe)}
                          </button>
                        ) : null}
                        <button type="button" class="btn" disabled={r.port === null} onClick={() => void copyWithNotice(gatewayAddress(r.port!))}>
                          Copia URL
                        </button>
                      </div>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
      {starting.length > 0 ? (
        <>
          <h2>Sessioni in avvio</h2>
          <div class="table-wrap">
            <table class="data-table">
              <thead>
                <tr>
                  <th scope="col">Sessione</th>
                  <th scope="col">Stato</th>
                  <th scope="col">Azioni</th>
                </tr>
              </thead>
              <tbody>
                {starting.map((r) => (
                  <tr key={r.session.id}>
                    <td>
                      <Data>{sessionTitle(r)}</Data>
                    </td>
                    <td>
                      <Data>{[r.session.status, r.session.phase].filter((x) => typeof x === "string" && x).join(" · ")}</Data>
                    </td>
                    <td>
                      <div class="row-actions">
                        <button type="button" class="btn" onClick={() => showLog(r)}>
                          Log
                        </button>
                      </div>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </>
      ) : null}
      {example ? <ExampleBlock ctx={ctx} row={example} /> : null}
    </section>
  );
}

export const publishView: ViewDef = { id: "publish", label: "Pubblica", needsLogin: true, component: Publish };
