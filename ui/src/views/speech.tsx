// "Audio e Voci": the local speech runtimes (Piper, and Qwen3-TTS in two
// sizes), read every 4 seconds, with one operation per backend, visible
// waits that never cancel the command, the endpoint and the voices.

import { signal } from "@preact/signals";
import { useMemo } from "preact/hooks";
import { kLocalRecipes } from "../data/local_runtime";
import { formatGiB } from "../logic/inventory";
import { kSpeechEveryMs } from "../logic/polling";
import { deploymentKind, displayName, kDeploymentLabels, kPiperRuntime, kQwenTtsRuntime, recipeLinks, speechRuntime, str, type Recipe } from "../logic/recipe";
import type { Guarded } from "../logic/resource_guard";
import {
  cardButtons,
  cardRunning,
  cardSupportReason,
  cardSupported,
  installCall,
  kCards,
  kNoVoices,
  kPiperVoices,
  kSpeechFailed,
  kStatusOverdue,
  kVoicesFailed,
  kWaitExpired,
  listedVoices,
  readBackendStatus,
  readSpeechStatus,
  speechEndpoint,
  startCall,
  statusKnown,
  statusReadOverdue,
  stopCall,
  waitExpired,
  type BackendStatus,
  type Card,
  type SpeechBackend,
  type SpeechCall,
  type SpeechOperationKind,
} from "../logic/speech";
import type { ViewContext, ViewDef, ViewProps } from "../shell/view";
import { copyWithNotice } from "../ui/clipboard";
import { Data } from "../ui/text";
import { Blocked, LocalLinks, ResourceNotice, WebModeNotice, failureText, resourceGuard, StatusReads } from "./local_common";

const kCardTitles: Record<string, string> = {
  piper: "Piper · voci su CPU",
  "qwen-1.7b": "Qwen3-TTS CustomVoice 1.7B · GPU NVIDIA",
  "qwen-0.6b": "Qwen3-TTS CustomVoice 0.6B · GPU NVIDIA",
};

interface Operation {
  kind: SpeechOperationKind;
  card: string;
  startedAt: number;
}

interface VoiceRead {
  card: string;
  voices: string[] | null;
  error: string | null;
}

function createState(ctx: ViewContext) {
  return {
    statuses: signal<Partial<Record<SpeechBackend, BackendStatus>>>({}),
    readError: signal<string | null>(null),
    /** When the status call on its way started (for the 10-minute notice). */
    readStartedAt: signal<number | null>(null),
    /** One operation per backend; the page stops waiting visibly after its limit. */
    operations: signal<Partial<Record<SpeechBackend, Operation>>>({}),
    messages: signal<Record<string, { kind: "error" | "info"; text: string }>>({}),
    blocked: signal<Record<string, string[]>>({}),
    licences: signal<Record<string, boolean>>({}),
    voice: signal<string>(""),
    voiceReads: signal<Record<string, VoiceRead>>({}),
    now: signal(Date.now()),
    guard: resourceGuard(ctx, () => kLocalRecipes.speech),
  };
}

type State = ReturnType<typeof createState>;

const kOperationLabels: Record<SpeechOperationKind, string> = {
  install: "Installazione in corso…",
  start: "Avvio in corso…",
  stop: "Arresto in corso…",
};

function guarded(card: Card): Guarded {
  return card.model === null ? { kind: "piper" } : { kind: "qwen", model: card.model };
}

function patch<T>(sig: { value: Record<string, T>; peek(): Record<string, T> }, key: string, value: T | undefined): void {
  const next = { ...sig.peek() };
  if (value === undefined) delete next[key];
  else next[key] = value;
  sig.value = next;
}

function visiblyWaiting(op: Operation | undefined, now: number): boolean {
  return op !== undefined && !waitExpired(op.kind, op.startedAt, now);
}

type Around = <R>(send: () => Promise<R>, resumeAfterMs: number | null) => Promise<R>;

async function operate(ctx: ViewContext, s: State, card: Card, kind: SpeechOperationKind, around: Around): Promise<void> {
  if (!ctx.app.native.desktop) return;
  const op = s.operations.peek()[card.backend];
  if (visiblyWaiting(op, Date.now())) return;
  patch(s.messages, card.key, undefined);
  patch(s.blocked, card.key, undefined);
  if (kind !== "stop") {
    const blocked = s.guard.check(guarded(card));
    if (blocked) {
      patch(s.blocked, card.key, blocked);
      return;
    }
  }
  let call: SpeechCall;
  if (kind === "install") call = installCall(card, s.voice.peek());
  else if (kind === "start") call = startCall(card);
  else call = stopCall(card);
  // The consent counts for this one call only.
  if (kind === "install") patch(s.licences, card.key, false);
  const mine: Operation = { kind, card: card.key, startedAt: Date.now() };
  s.operations.value = { ...s.operations.peek(), [card.backend]: mine };
  try {
    const raw = await around(() => ctx.app.native.invoke<unknown>(call.cmd, call.args), kSpeechEveryMs);
    if (!ctx.alive) return;
    // The answer, whenever it comes, replaces this backend's status.
    const st = readBackendStatus(raw);
    if (st && st.backend === card.backend) s.statuses.value = { ...s.statuses.peek(), [st.backend]: st };
  } catch (e) {
    if (ctx.alive) patch(s.messages, card.key, { kind: "error", text: failureText(e, kSpeechFailed) });
  } finally {
    if (ctx.alive) {
      // The answer ends this operation even after the visible wait gave up on it.
      if (s.operations.peek()[card.backend] === mine) {
        const next = { ...s.operations.peek() };
        delete next[card.backend];
        s.operations.value = next;
      }
    }
  }
}

async function readVoices(ctx: ViewContext, s: State, card: Card, around: Around): Promise<void> {
  if (!ctx.app.native.desktop) return;
  patch(s.voiceReads, card.key, { card: card.key, voices: null, error: null });
  try {
    // The voice read takes the backend's lock, as a status read does.
    const raw = await around(() => ctx.app.native.invoke<unknown>("speech_voices", { backend: card.backend }), null);
    if (ctx.alive) patch(s.voiceReads, card.key, { card: card.key, voices: listedVoices(card, raw), error: null });
  } catch {
    if (ctx.alive) patch(s.voiceReads, card.key, { card: card.key, voices: null, error: kVoicesFailed });
  }
}

function yesNo(v: boolean): string {
  return v ? "sì" : "no";
}

function Facts({ st, card }: { st: BackendStatus; card: Card }) {
  const hw = st.hardware;
  const model = card.model ? st.models.find((m) => m.model_id === card.model) : undefined;
  const running = cardRunning(st, card);
  const installedVoices = st.voices.filter((v) => v.installed).map((v) => v.id);
  return (
    <ul class="facts">
      <li>{st.installed ? "Immagine presente" : "Immagine assente"}</li>
      <li>{running ? "Container attivo" : st.running && st.model_id ? `Container attivo con ${st.model_id}` : "Container non attivo"}</li>
      <li>{`Stato: ${st.status}`}</li>
      {card.model === null ? (
        <li>{installedVoices.length ? `Voci installate: ${installedVoices.join(", ")}` : "Voci installate: nessuna"}</li>
      ) : (
        <li>{model?.installed === true ? "Modello installato" : model?.installed === false ? "Modello non installato" : "Modello da verificare"}</li>
      )}
      <li>{`Sistema host: ${hw.host_os || "n/d"}`}</li>
      <li>{`Memoria Docker: ${hw.docker_ram_bytes === null ? "n/d" : formatGiB(hw.docker_ram_bytes)}`}</li>
      <li>{`Runtime NVIDIA: ${yesNo(hw.nvidia_runtime)}`}</li>
      <li>{`NVIDIA Container Toolkit: ${yesNo(hw.nvidia_toolkit)}`}</li>
      <li>{`VRAM GPU 0: ${hw.gpu0_vram_mib === null ? "n/d" : `${hw.gpu0_vram_mib} MiB`}`}</li>
      <li>{`Inferenza validata: ${yesNo(st.inference_validated)}`}</li>
    </ul>
  );
}

function SpeechCard({ ctx, s, card, around }: { ctx: ViewContext; s: State; card: Card; around: Around }) {
  const desktop = ctx.app.native.desktop;
  const st = s.statuses.value[card.backend] ?? null;
  const now = s.now.value;
  const op = s.operations.value[card.backend];
  const waiting = visiblyWaiting(op, now);
  const expired = op !== undefined && !waiting;
  const licence = s.licences.value[card.key] === true;
  const voice = s.voice.value;
  const buttons = desktop ? cardButtons(card, { status: st, operating: waiting, licence, voice }) : { install: false, start: false, stop: false };
  const endpoint = speechEndpoint(st);
  const shownEndpoint = st && cardRunning(st, card) ? endpoint : null;
  const message = s.messages.value[card.key];
  const blocked = s.blocked.value[card.key];
  const voices = s.voiceReads.value[card.key];
  const supported = st ? cardSupported(st, card) : true;
  const reason = st ? cardSupportReason(st, card) : null;
  const titleId = `speech-${card.key}`;
  return (
    <article class="card" aria-labelledby={titleId}>
      <h2 id={titleId}>{kCardTitles[card.key]}</h2>
      {st ? <Facts st={st} card={card} /> : <p class="muted">{desktop ? "Stato non ancora letto." : "Stato disponibile solo nell'applicazione desktop."}</p>}
      {st && reason && !supported ? <p class="muted">{reason}</p> : null}
      {st?.message ? <p class="form-message error">{st.message}</p> : null}
      {st && card.model !== null && !supported && statusKnown(st) ? (
        <div class="notice">
          <p>Questa variante non è supportata su questo computer: usa una GPU remota.</p>
          {ctx.app.hasView("cloud") ? (
            <button type="button" class="btn" onClick={() => void ctx.app.navigate("cloud")}>
              Apri Cloud Resource
            </button>
          ) : null}
        </div>
      ) : null}
      {card.model === null ? (
        <div class="field">
          <label for="speech-voice">Voce Piper da installare</label>
          <select id="speech-voice" value={voice} disabled={!desktop || waiting} onChange={(e) => (s.voice.value = e.currentTarget.value)}>
            <option value="">Scegli una voce</option>
            {kPiperVoices.map((id) => (
              <option key={id} value={id} translate={false}>
                {st?.voices.find((v) => v.id === id)?.installed ? `${id} ✓` : id}
              </option>
            ))}
          </select>
        </div>
      ) : null}
      <label class="check">
        <input type="checkbox" checked={licence} disabled={!desktop || waiting} onChange={(e) => patch(s.licences, card.key, e.currentTarget.checked)} />
        <span>{card.model === null ? "Accetto la licenza della voce scelta" : "Accetto la licenza del modello"}</span>
      </label>
      {blocked ? <Blocked parts={blocked} /> : null}
      <div class="button-row">
        <button type="button" class="btn btn-primary" disabled={!buttons.install} onClick={() => void operate(ctx, s, card, "install", around)}>
          {card.model === null ? "Installa voce" : "Installa modello"}
        </button>
        <button type="button" class="btn" disabled={!buttons.start} onClick={() => void operate(ctx, s, card, "start", around)}>
          Avvia
        </button>
        <button type="button" class="btn" disabled={!buttons.stop} onClick={() => void operate(ctx, s, card, "stop", around)}>
          Ferma
        </button>
      </div>
      {op && op.card === card.key ? (
        <p class="muted" aria-live="polite">
          {waiting ? (
            <>
              <span>{kOperationLabels[op.kind]}</span>
              <span>{` Attesa: ${Math.floor((now - op.startedAt) / 1000)} s.`}</span>
            </>
          ) : null}
        </p>
      ) : null}
      {op && expired && op.card === card.key ? <p class="notice">{kWaitExpired}</p> : null}
      {message ? (
        <p class={`form-message ${message.kind}`} role="alert">
          {message.text}
        </p>
      ) : null}
      {shownEndpoint ? (
        <div class="endpoint-row">
          <p>
            <span>Endpoint: </span>
            <Data as="code">{shownEndpoint}</Data>
          </p>
          <button type="button" class="btn btn-small" onClick={() => void copyWithNotice(shownEndpoint)}>
            Copia endpoint /v1
          </button>
          <button type="button" class="btn btn-small" disabled={waiting} onClick={() => void readVoices(ctx, s, card, around)}>
            Leggi GET /voices
          </button>
        </div>
      ) : null}
      {voices && shownEndpoint ? (
        voices.error ? (
          <p class="form-message error">{voices.error}</p>
        ) : voices.voices === null ? (
          <p class="muted">Lettura delle voci…</p>
        ) : voices.voices.length === 0 ? (
          <p class="muted">{kNoVoices}</p>
        ) : (
          <ul class="voice-list">
            {voices.voices.map((v) => (
              <li key={v}>
                <Data as="code">{v}</Data>
              </li>
            ))}
          </ul>
        )
      ) : null}
    </article>
  );
}

function ReferenceCatalog() {
  const list: Recipe[] = kLocalRecipes.speech.filter((r) => {
    const rt = speechRuntime(r);
    return rt !== kPiperRuntime && rt !== kQwenTtsRuntime;
  });
  return (
    <section class="reference" aria-labelledby="speech-reference">
      <h2 id="speech-reference">Catalogo di riferimento</h2>
      <ul class="reference-list">
        {list.map((r) => (
          <li key={r.id}>
            <Data as="strong">{displayName(r)}</Data>
            <span>{` · ${kDeploymentLabels[deploymentKind(r)]}`}</span>
            {str(r.description) ? (
              <p class="muted">
                <Data>{r.description}</Data>
              </p>
            ) : null}
            <p class="links">
              {recipeLinks(r).map((l) => (
                <a key={l.url} href={l.url}>
                  {l.label}
                </a>
              ))}
            </p>
          </li>
        ))}
      </ul>
    </section>
  );
}

function Speech({ ctx }: ViewProps) {
  const desktop = ctx.app.native.desktop;
  const fromInventory = ctx.params.from === "docker-apps";
  const s = useMemo(() => createState(ctx), []);
  const poller = useMemo(() => {
    ctx.setInterval(() => (s.now.value = Date.now()), 1000);
    void s.guard.take();
    if (!desktop) return null;
    const p = new StatusReads(ctx, {
      every: kSpeechEveryMs,
      call: () => {
        s.readStartedAt.value = Date.now();
        return ctx.app.native.invoke<unknown>("speech_status");
      },
      onValue: (raw) => {
        s.readStartedAt.value = null;
        const st = readSpeechStatus(raw);
        if (st) {
          s.statuses.value = st;
          s.readError.value = null;
        } else s.readError.value = kSpeechFailed;
      },
      onError: (e) => {
        s.readStartedAt.value = null;
        s.readError.value = failureText(e, kSpeechFailed);
      },
    });
    p.start();
    return p;
  }, []);
  const around: Around = (send, after) => (poller ? poller.around(send, after) : send());
  const now = s.now.value;
  return (
    <section class="local-view">
      <h1>{fromInventory ? "Configurazione runtime audio locali" : "Audio e Voci"}</h1>
      <LocalLinks ctx={ctx} current="speech" />
      <WebModeNotice ctx={ctx} />
      <ResourceNotice guard={s.guard} now={now} />
      {statusReadOverdue(s.readStartedAt.value, now) ? <p class="notice">{kStatusOverdue}</p> : null}
      {s.readError.value ? <p class="form-message error">{s.readError.value}</p> : null}
      <div class="cards">
        {kCards.map((c) => (
          <SpeechCard key={c.key} ctx={ctx} s={s} card={c} around={around} />
        ))}
      </div>
      {fromInventory ? null : <ReferenceCatalog />}
    </section>
  );
}

export const speechView: ViewDef = { id: "speech", needsLogin: false, component: Speech };
