// The local application's configurator: three endpoints, the port, the
// voice and the H3 licence; start and stop of its container; the status line
// and the health of its address. The form lives for the page's life, but its
// API keys are erased after each start request and when the view is left.

import { signal } from "@preact/signals";
import { useMemo } from "preact/hooks";
import { kLocalRecipes } from "../data/local_runtime";
import {
  acceptAppAddress,
  appStatusParts,
  emptyForm,
  formDisabled,
  healthProbeAddress,
  kAppDockerUnavailable,
  kAppOperationFailed,
  kHealthTexts,
  kOpenBrowserFailed,
  kRoleLabels,
  kRoles,
  needsH3Licence,
  readAppStatus,
  validateForm,
  withoutKeys,
  type AppForm,
  type EndpointForm,
  type HealthOutcome,
  type LocalApplicationStatus,
  type Role,
} from "../logic/local_app";
import { kAppStatusEveryMs } from "../logic/polling";
import type { ViewContext, ViewDef, ViewProps } from "../shell/view";
import { Blocked, LocalLinks, ResourceNotice, WebModeNotice, failureText, resourceGuard, StatusReads } from "./local_common";

/** Kept for the page's life, never stored; the keys go when the view is left. */
const form = signal<AppForm>(emptyForm());

const kRecipes = [...kLocalRecipes.applications, ...kLocalRecipes.speech];

function createState(ctx: ViewContext) {
  return {
    status: signal<LocalApplicationStatus | null>(null),
    statusError: signal<string | null>(null),
    operation: signal<{ kind: "start" | "stop"; startedAt: number } | null>(null),
    message: signal<{ kind: "error" | "info"; text: string } | null>(null),
    blocked: signal<string[] | null>(null),
    health: signal<HealthOutcome | null>(null),
    probing: false,
    now: signal(Date.now()),
    guard: resourceGuard(ctx, () => kRecipes),
  };
}

type State = ReturnType<typeof createState>;

function setEndpoint(role: Role, patch: Partial<EndpointForm>): void {
  form.value = { ...form.peek(), [role]: { ...form.peek()[role], ...patch } };
}

function probeHealth(ctx: ViewContext, s: State): void {
  const url = healthProbeAddress(s.status.peek(), s.operation.peek() !== null);
  if (!url) {
    s.health.value = null;
    return;
  }
  if (s.probing) return;
  s.probing = true;
  void ctx.app.loopback.appHealth(url, ctx.signal).then((h) => {
    s.probing = false;
    // The container may have stopped while the probe was on its way.
    if (ctx.alive && healthProbeAddress(s.status.peek(), s.operation.peek() !== null) === url) s.health.value = h;
  });
}

function Endpoint({ role, disabled }: { role: Role; disabled: boolean }) {
  const ep = form.value[role];
  const id = (f: string) => `cfg-${role}-${f}`;
  return (
    <fieldset class="endpoint" disabled={disabled}>
      <legend>{kRoleLabels[role]}</legend>
      <div class="field">
        <label for={id("url")}>URL base</label>
        <input id={id("url")} type="text" inputMode="url" autocomplete="off" spellcheck={false} value={ep.baseUrl} onInput={(e) => setEndpoint(role, { baseUrl: e.currentTarget.value })} />
      </div>
      <div class="field">
        <label for={id("model")}>Modello</label>
        <input id={id("model")} type="text" autocomplete="off" spellcheck={false} value={ep.model} onInput={(e) => setEndpoint(role, { model: e.currentTarget.value })} />
      </div>
      <div class="field">
        <label for={id("key")}>API key</label>
        <input id={id("key")} type="password" autocomplete="new-password" spellcheck={false} value={ep.apiKey} onInput={(e) => setEndpoint(role, { apiKey: e.currentTarget.value })} />
      </div>
    </fieldset>
  );
}

function DockerConfig({ ctx }: ViewProps) {
  const desktop = ctx.app.native.desktop;
  const s = useMemo(() => createState(ctx), []);
  const poller = useMemo(() => {
    ctx.onDispose(() => (form.value = withoutKeys(form.peek())));
    ctx.setInterval(() => (s.now.value = Date.now()), 1000);
    void s.guard.take();
    if (!desktop) return null;
    const p = new StatusReads(ctx, {
      every: kAppStatusEveryMs,
      call: () => ctx.app.native.invoke<unknown>("local_application_status"),
      onValue: (raw) => {
        const st = readAppStatus(raw);
        s.status.value = st;
        s.statusError.value = st ? null : kAppDockerUnavailable;
        probeHealth(ctx, s);
      },
      onError: (e) => {
        s.statusError.value = failureText(e, kAppDockerUnavailable);
        s.health.value = null;
      },
    });
    p.start();
    return p;
  }, []);

  const operate = async (kind: "start" | "stop") => {
    if (!desktop || s.operation.peek()) return;
    s.message.value = null;
    s.blocked.value = null;
    let args: Record<string, unknown> = {};
    if (kind === "start") {
      const v = validateForm(form.peek());
      if (!v.ok) {
        s.message.value = { kind: "error", text: v.message };
        return;
      }
      const blocked = s.guard.check({ kind: "application" });
      if (blocked) {
        s.blocked.value = blocked;
        return;
      }
      args = { config: v.config };
      // The keys leave the form the moment the request is made.
      form.value = withoutKeys(form.peek());
    }
    s.operation.value = { kind, startedAt: Date.now() };
    s.health.value = null;
    try {
      const cmd = kind === "start" ? "local_application_start" : "local_application_stop";
      const send = () => ctx.app.native.invoke<unknown>(cmd, args);
      const raw = poller ? await poller.around(send, kAppStatusEveryMs) : await send();
      if (!ctx.alive) return;
      const st = readAppStatus(raw);
      if (st) {
        s.status.value = st;
        s.statusError.value = null;
      }
    } catch (e) {
      if (ctx.alive) s.message.value = { kind: "error", text: failureText(e, kAppOperationFailed) };
    } finally {
      if (ctx.alive) {
        s.operation.value = null;
        probeHealth(ctx, s);
      }
    }
  };

  const open = async () => {
    const url = acceptAppAddress(s.status.peek()?.url);
    if (!url || !s.status.peek()?.running) return;
    try {
      await ctx.app.native.openExternal(url);
    } catch {
      s.message.value = { kind: "error", text: kOpenBrowserFailed };
    }
  };

  const status = s.status.value;
  const op = s.operation.value;
  const now = s.now.value;
  const f = form.value;
  const dockerDown = s.guard.snapshot.value?.inventory?.docker.available === false;
  const locked = !desktop || formDisabled(status, op !== null);
  const actionsOff = locked || dockerDown;
  const wait = op ? (now - op.startedAt) / 1000 : null;
  const health = s.health.value;
  const msg = s.message.value;
  const blocked = s.blocked.value;
  return (
    <section class="local-view">
      <h1>Applicazione locale video-sales-agent</h1>
      <LocalLinks ctx={ctx} current="docker-config" />
      <WebModeNotice ctx={ctx} />
      <ResourceNotice guard={s.guard} now={now} />
      <div class="status-block" aria-live="polite">
        {s.statusError.value ? (
          <p class="form-message error">{s.statusError.value}</p>
        ) : status ? (
          <p class="status-line">
            {appStatusParts(status, wait).map((part, i) => (
              <span key={i}>{i === 0 ? part : ` ${part}`}</span>
            ))}
          </p>
        ) : desktop ? (
          <p class="muted">Lettura dello stato…</p>
        ) : null}
        {health ? <p class="muted">{kHealthTexts[health]}</p> : null}
      </div>
      <form
        class="config-form"
        onSubmit={(e) => {
          e.preventDefault();
          void operate("start");
        }}
      >
        {kRoles.map((r) => (
          <Endpoint key={r} role={r} disabled={locked} />
        ))}
        <fieldset class="endpoint" disabled={locked}>
          <legend>Applicazione</legend>
          <div class="field">
            <label for="cfg-port">Porta UI locale</label>
            <input id="cfg-port" type="text" inputMode="numeric" autocomplete="off" value={f.port} onInput={(e) => (form.value = { ...form.peek(), port: e.currentTarget.value })} />
          </div>
          <div class="field">
            <label for="cfg-voice">Voce TTS (facoltativa)</label>
            <input id="cfg-voice" type="text" autocomplete="off" spellcheck={false} value={f.ttsVoice} onInput={(e) => (form.value = { ...form.peek(), ttsVoice: e.currentTarget.value })} />
          </div>
          <label class="check">
            <input type="checkbox" checked={f.licenseConfirmed} onChange={(e) => (form.value = { ...form.peek(), licenseConfirmed: e.currentTarget.checked })} />
            <span>Confermo la licenza H3 del modello video</span>
          </label>
          {needsH3Licence(f.video.model) && !f.licenseConfirmed ? <p class="muted">Il modello video indicato richiede la conferma della licenza H3.</p> : null}
        </fieldset>
        {blocked ? <Blocked parts={blocked} /> : null}
        {msg ? (
          <p class={`form-message ${msg.kind}`} role="alert">
            {msg.text}
          </p>
        ) : null}
        <div class="button-row">
          <button type="submit" class="btn btn-primary" disabled={actionsOff}>
            {op?.kind === "start" ? "Avvio in corso…" : "Configura / Avvia Docker"}
          </button>
          <button type="button" class="btn" disabled={actionsOff} onClick={() => void operate("stop")}>
            {op?.kind === "stop" ? "Arresto in corso…" : "Stop Docker"}
          </button>
          <button type="button" class="btn" disabled={!desktop || op !== null || !status?.running || !acceptAppAddress(status.url)} onClick={() => void open()}>
            Apri nel browser esterno
          </button>
          <button type="button" class="btn" disabled={!desktop} onClick={() => poller?.refresh()}>
            Aggiorna stato
          </button>
        </div>
      </form>
    </section>
  );
}

export const dockerConfigView: ViewDef = { id: "docker-config", needsLogin: false, component: DockerConfig };
