// The panel that watches one session: after a start ("Simula", "Reale") and
// for "Log" in "Istanze remote". One at a time for the whole page; closing it
// ends the watching, never the session.

import { signal, type Signal } from "@preact/signals";
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { monitorSession, panelSlot, type MonitorResult, type MonitorState } from "../flows/cloud";
import { ensureGateway } from "../flows/gateway";
import { monitorPlan } from "../logic/launch";
import { num } from "../logic/read";
import { recipeFor, type Session } from "../logic/session";
import type { ViewContext } from "../shell/view";
import { Data } from "../ui/text";

export interface PanelModel {
  title: string;
  sessionId: number | null;
  real: boolean;
  /** What the start is doing now (wallet, create, monitoring). */
  step: string;
  state: MonitorState | null;
  outcome: { kind: "ok" | "error" | "info"; text: string } | null;
  done: boolean;
}

export function newPanel(title: string, real: boolean): PanelModel {
  return { title, sessionId: null, real, step: "", state: null, outcome: null, done: false };
}

function sleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(new DOMException("closed", "AbortError"));
    const t = setTimeout(() => {
      signal.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(t);
      reject(new DOMException("closed", "AbortError"));
    };
    signal.addEventListener("abort", onAbort, { once: true });
  });
}

/** Opens the page's one panel (ending the previous watch); closing the view closes it too. */
export function openPanel(ctx: ViewContext): AbortController {
  const ctl = panelSlot.open();
  ctx.onDispose(() => panelSlot.close(ctl));
  return ctl;
}

export const kMonitoring = "Monitoraggio della sessione…";

/** Watches session `id` in the panel until it ends (or, for the log, until the panel closes). */
export async function watchInPanel(
  ctx: ViewContext,
  panel: Signal<PanelModel | null>,
  ctl: AbortController,
  id: number,
  opts: { real: boolean; autoEnd: boolean },
): Promise<MonitorResult> {
  const update = (patch: Partial<PanelModel>) => {
    if (!ctl.signal.aborted && panel.peek()) panel.value = { ...panel.peek()!, ...patch };
  };
  update({ sessionId: id, step: kMonitoring });
  const deps = ctx.app.gatewayDeps();
  return monitorSession(
    id,
    { ...opts, signal: ctl.signal, onUpdate: (state) => update({ state }) },
    {
      cp: ctx.app.cp,
      sleep,
      ensureGateway: (s, signal) => ensureGateway(s, deps, { signal }),
      recipeOf: async (s) => recipeFor(s, await ctx.app.recipes.get()),
    },
  );
}

/** The tunnel probe: its last detail and how many probes in a row went well. */
function probeText(s: Session): string {
  const detail = typeof s.last_probe_detail === "string" ? s.last_probe_detail : "";
  const streak = num(s.probe_ok_streak);
  return [detail, streak !== null ? `ok ×${streak}` : ""].filter(Boolean).join(" · ");
}

/** Measured speeds, once the session has been benchmarked. */
function speedText(s: Session): string {
  const prompt = num(s.prompt_tok_s_avg);
  const decode = num(s.decode_tok_s_avg);
  const n = num(s.bench_n);
  if (prompt === null && decode === null) return "";
  const f = (v: number | null) => (v === null ? "n/d" : v.toFixed(1));
  return `prompt ${f(prompt)} tok/s · generazione ${f(decode)} tok/s${n !== null ? ` · ${n} misure` : ""}`;
}

export function SessionPanel({ model, onClose, children }: { model: PanelModel; onClose: () => void; children?: ComponentChildren }) {
  const s = model.state?.session ?? null;
  const plan = monitorPlan(model.real);
  const ref = useRef<HTMLElement>(null);
  // Opened from a table row further down: bring it into view once.
  useEffect(() => ref.current?.scrollIntoView?.({ block: "nearest" }), []);
  return (
    <section class="session-panel" aria-label="Pannello sessione" aria-live="polite" ref={ref}>
      <div class="session-panel-head">
        <h2>{model.title}</h2>
        <button type="button" class="btn" onClick={onClose}>
          Chiudi pannello
        </button>
      </div>
      {model.sessionId !== null ? <p class="session-id">{`Sessione #${model.sessionId}`}</p> : null}
      {model.step && !model.done ? <p class="muted">{model.step}</p> : null}
      {s ? (
        <dl class="facts">
          <dt>Stato</dt>
          <dd>
            <Data>{[s.status, typeof s.phase === "string" ? s.phase : ""].filter(Boolean).join(" · ") || "—"}</Data>
          </dd>
          {typeof s.status_message === "string" && s.status_message ? (
            <>
              <dt>Messaggio</dt>
              <dd>
                <Data>{s.status_message}</Data>
              </dd>
            </>
          ) : null}
          {model.state!.summary ? (
            <>
              <dt>Avanzamento</dt>
              <dd>
                <Data>{model.state!.summary}</Data>
              </dd>
            </>
          ) : null}
          {probeText(s) ? (
            <>
              <dt>Ultima sonda</dt>
              <dd>
                <Data>{probeText(s)}</Data>
              </dd>
            </>
          ) : null}
          {speedText(s) ? (
            <>
              <dt>Prestazioni</dt>
              <dd>{speedText(s)}</dd>
            </>
          ) : null}
          {typeof s.error === "string" && s.error ? (
            <>
              <dt>Errore</dt>
              <dd>
                <Data>{s.error}</Data>
              </dd>
            </>
          ) : null}
          <dt>Controlli</dt>
          <dd>{`${model.state!.round} di ${plan.maxRounds}`}</dd>
        </dl>
      ) : null}
      {model.state?.error ? (
        <p class="form-message error">
          <span>Ultimo controllo non riuscito:</span> <Data>{model.state.error}</Data>
        </p>
      ) : null}
      {model.outcome ? (
        <p class={`form-message ${model.outcome.kind === "error" ? "error" : "info"}`} role={model.outcome.kind === "error" ? "alert" : undefined}>
          {model.outcome.text}
        </p>
      ) : null}
      {model.state && model.state.log.length > 0 ? (
        <details class="session-events" open={!!model.done || undefined}>
          <summary>Eventi</summary>
          <pre translate={false}>{model.state.log.slice(-40).join("\n")}</pre>
        </details>
      ) : null}
      {children}
    </section>
  );
}

export function panelSignal(): Signal<PanelModel | null> {
  return signal<PanelModel | null>(null);
}
