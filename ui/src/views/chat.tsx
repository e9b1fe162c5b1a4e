// "Chat": a conversation with a model on this machine or in a remote session,
// and image or video generation for the models that make them. The answer
// grows token by token: each message keeps its own signals, so a token
// changes one text node (the finished Markdown blocks are added once each)
// and the rest of the conversation is left alone.

import { batch, computed, signal } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";
import { ensureGateway } from "../flows/gateway";
import { generate, sendChat, type ChatDeps } from "../flows/chat";
import {
  chatTargets,
  defaultTarget,
  kDefaultMaxTokens,
  kDefaultReasoning,
  kEmptyAnswer,
  kMaxTokenChoices,
  kNoTarget,
  kReasoningChoices,
  rateText,
  readMaxTokens,
  readReasoning,
  sessionModel,
  tokenRate,
  type ChatTarget,
  type LocalChatServer,
  type Reasoning,
  type Turn,
} from "../logic/chat";
import type { ChatPiece } from "../logic/chat_stream";
import { english } from "../i18n/phrases";
import { translatePhrase } from "../i18n/translate";
import { kLocalServers } from "../logic/local";
import { MarkdownBlocks } from "../logic/markdown_blocks";
import type { MediaResult } from "../logic/media";
import { readSessionList, type Recipe, type Session } from "../logic/session";
import { modelServers } from "../model_server";
import type { App } from "../shell/app";
import type { ViewContext, ViewDef, ViewProps } from "../shell/view";
import { GrowingText } from "../ui/growing";
import { markdownToSafeHtml } from "../ui/markdown";
import { Data, errorMessage } from "../ui/text";
import "./chat.css";

export const kLocalGroup = "Locale — hardware";
export const kRemoteGroup = "Remote — cloud";
const kSessionsEveryMs = 5000;

const kReasoningLabels: Record<Reasoning, string> = { off: "Spento", low: "Basso", medium: "Medio", high: "Alto" };

/** Opens "Chat" with a session chosen (the "Chat" and "Genera" buttons of the session views). */
export function openChat(app: App, sessionId: number): Promise<void> {
  return app.navigate("chat", { sessionId });
}

// ---------------------------------------------------------------- state

let nextEntryId = 1;

/** One message on screen. Its parts are signals so that streaming touches only them. */
class Entry {
  readonly id = nextEntryId++;
  readonly reasoning = new GrowingText();
  /** Finished Markdown blocks, as sanitised HTML, one element each. */
  readonly blocks = signal<readonly string[]>([]);
  /** The block still growing, shown as text. */
  readonly tail = new GrowingText();
  readonly rate = signal("");
  readonly note = signal("");
  readonly error = signal("");
  readonly streaming = signal(false);
  readonly media = signal<MediaResult | null>(null);
  readonly empty = signal(false);
  /** The answer's Markdown source, piece by piece (joined only when the answer is sent back as history). */
  private readonly pieces: string[] = [];
  private readonly splitter = new MarkdownBlocks();

  constructor(
    readonly role: "user" | "assistant",
    readonly text = "",
  ) {}

  appendContent(piece: string): void {
    this.pieces.push(piece);
    const finished = this.splitter.push(piece);
    if (finished.length === 0) {
      this.tail.append(piece);
      return;
    }
    batch(() => {
      this.blocks.value = [...this.blocks.peek(), ...finished.map(markdownToSafeHtml)];
      this.tail.reset(this.splitter.pending);
    });
  }

  /** The answer is complete: its last block is rendered too. */
  finish(): void {
    const rest = this.splitter.flush();
    batch(() => {
      if (rest.trim() !== "") this.blocks.value = [...this.blocks.peek(), markdownToSafeHtml(rest)];
      this.tail.reset("");
    });
  }

  content(): string {
    return this.pieces.join("");
  }

  asTurn(): Turn {
    return this.role === "user" ? { role: "user", content: this.text } : { role: "assistant", content: this.content(), error: this.error.peek() !== "" };
  }
}

class Conversation {
  readonly entries = signal<readonly Entry[]>([]);

  add(e: Entry): Entry {
    this.entries.value = [...this.entries.peek(), e];
    return e;
  }

  turns(): Turn[] {
    return this.entries.peek().map((e) => e.asTurn());
  }
}

class ChatState {
  readonly targets = signal<readonly ChatTarget[]>([]);
  readonly selected = signal<string | null>(null);
  readonly loading = signal(true);
  readonly sessionsError = signal("");
  readonly localModel = signal<Record<string, string>>({});
  readonly maxTokens = signal(kDefaultMaxTokens);
  readonly reasoning = signal<Reasoning>(kDefaultReasoning);
  readonly draft = signal("");
  /** One conversation per target: switching back finds it as it was. */
  private readonly conversations = new Map<string, Conversation>();
  readonly current = computed(() => this.targets.value.find((t) => t.key === this.selected.value) ?? null);
  private servers: LocalChatServer[] = [];
  private sessions: Session[] = [];
  private recipes: Recipe[] | null = null;

  conversation(key: string): Conversation {
    let c = this.conversations.get(key);
    if (!c) {
      c = new Conversation();
      this.conversations.set(key, c);
    }
    return c;
  }

  setSessions(sessions: Session[], recipes: Recipe[] | null): void {
    this.sessions = sessions;
    this.recipes = recipes ?? this.recipes;
    this.rebuild();
  }

  setServers(servers: LocalChatServer[]): void {
    this.servers = servers;
    this.rebuild();
  }

  private rebuild(): void {
    this.targets.value = chatTargets(this.servers, this.sessions, this.recipes);
  }

  chooseDefault(preselected: number | null): void {
    if (this.selected.peek() && this.current.peek()) return;
    this.selected.value = defaultTarget(this.targets.peek(), preselected)?.key ?? null;
  }
}

// ---------------------------------------------------------------- loading

function chatDeps(ctx: ViewContext): ChatDeps {
  const app = ctx.app;
  const gw = app.gatewayDeps();
  return {
    post: (url, route, body, signal) => modelServers.post(url, route, app.settings.current.apiKey, body, signal),
    ensureGateway: (s, signal) => ensureGateway(s, gw, { signal }),
    cpPost: (path, body) => app.cp.post(path, body),
    now: () => performance.now(),
  };
}

/** The usual local servers that answer `/models` within 2 s. */
async function probeLocalServers(app: App, signal: AbortSignal): Promise<LocalChatServer[]> {
  const found = await Promise.all(
    kLocalServers.map(async (s): Promise<LocalChatServer | null> => {
      const models = await app.loopback.models(s.port, signal);
      return models && models.length > 0 ? { label: s.label, port: s.port, models } : null;
    }),
  );
  return found.filter((s): s is LocalChatServer => s !== null);
}

function preselectedSession(params: Record<string, unknown>): number | null {
  const v = params.sessionId;
  const n = typeof v === "number" ? v : typeof v === "string" && /^\d+$/.test(v) ? Number(v) : NaN;
  return Number.isSafeInteger(n) ? n : null;
}

// ---------------------------------------------------------------- view

function Chat({ ctx }: ViewProps) {
  const state = useMemo(() => new ChatState(), []);
  const recipes = ctx.app.recipes;
  const deps = useMemo(() => chatDeps(ctx), []);
  const preselected = preselectedSession(ctx.params);

  useEffect(() => {
    const loadSessions = async (signal: AbortSignal) => {
      const [sessions, list] = await Promise.all([ctx.app.cp.get<unknown>("/v1/sessions", { signal }), recipes.get()]);
      return { sessions: readSessionList(sessions), recipes: list };
    };
    // The first round decides the default target once both the sessions and the local servers are known.
    void (async () => {
      const [sessions, servers] = await Promise.allSettled([loadSessions(ctx.signal), probeLocalServers(ctx.app, ctx.signal)]);
      if (!ctx.alive) return;
      batch(() => {
        if (sessions.status === "fulfilled") state.setSessions(sessions.value.sessions, sessions.value.recipes);
        else state.sessionsError.value = errorMessage(sessions.reason);
        if (servers.status === "fulfilled") state.setServers(servers.value);
        state.chooseDefault(preselected);
        state.loading.value = false;
      });
      // Sessions change state while the user chats (a start becomes ready): refreshed in the background.
      ctx.poller({
        every: kSessionsEveryMs,
        call: (signal) => loadSessions(signal),
        onValue: (v) =>
          batch(() => {
            state.sessionsError.value = "";
            state.setSessions(v.sessions, v.recipes);
            state.chooseDefault(preselected);
          }),
        onError: (e) => (state.sessionsError.value = errorMessage(e)),
      });
    })();
  }, []);

  const target = state.current.value;
  return (
    <section class="chat">
      <h1>Chat</h1>
      <TargetBar ctx={ctx} state={state} />
      {state.sessionsError.value ? (
        <p class="error-text" role="alert">
          {"Sessioni non disponibili: "}
          <Data>{state.sessionsError.value}</Data>
        </p>
      ) : null}
      {state.loading.value ? (
        <p class="muted" aria-live="polite">
          Ricerca dei modelli disponibili…
        </p>
      ) : target ? (
        <ConversationView key={target.key} ctx={ctx} state={state} target={target} deps={deps} />
      ) : (
        <p class="muted">{kNoTarget}</p>
      )}
    </section>
  );
}

/** For the few texts the page's translator cannot reach (an optgroup's label, an image's alt). */
function inPageLanguage(app: App, text: string): string {
  return app.lang.value === "en" ? (translatePhrase(text, english) ?? text) : text;
}

function targetLabel(t: ChatTarget): string {
  if (t.kind === "local") return `${t.label} · 127.0.0.1:${t.port}`;
  const s = t.session;
  const name = typeof s.display_name === "string" && s.display_name ? s.display_name : (s.recipe_id ?? "");
  const state = s.publish_ready ? "pronta" : (s.status ?? "");
  return `#${s.id} · ${name} · ${state}`;
}

function TargetBar({ ctx, state }: { ctx: ViewContext; state: ChatState }) {
  const targets = state.targets.value;
  const local = targets.filter((t) => t.kind === "local");
  const remote = targets.filter((t) => t.kind === "session");
  const target = state.current.value;
  const busy = ctx.busy.any.value;
  const media = target?.kind === "session" ? target.media : null;
  return (
    <div class="chat-bar">
      <div class="field">
        <label for="chat-target">Modello</label>
        <select
          id="chat-target"
          value={state.selected.value ?? ""}
          disabled={busy || targets.length === 0}
          onChange={(e) => (state.selected.value = e.currentTarget.value)}
        >
          {local.length > 0 ? (
            <optgroup label={inPageLanguage(ctx.app, kLocalGroup)}>
              {local.map((t) => (
                <option key={t.key} value={t.key} translate={false}>
                  {targetLabel(t)}
                </option>
              ))}
            </optgroup>
          ) : null}
          {remote.length > 0 ? (
            <optgroup label={inPageLanguage(ctx.app, kRemoteGroup)}>
              {remote.map((t) => (
                <option key={t.key} value={t.key} translate={false}>
                  {targetLabel(t)}
                </option>
              ))}
            </optgroup>
          ) : null}
        </select>
      </div>
      {target?.kind === "local" ? (
        <div class="field">
          <label for="chat-local-model">Modello del server</label>
          <select
            id="chat-local-model"
            value={state.localModel.value[target.key] ?? target.models[0] ?? ""}
            disabled={busy}
            onChange={(e) => (state.localModel.value = { ...state.localModel.peek(), [target.key]: e.currentTarget.value })}
          >
            {target.models.map((m) => (
              <option key={m} value={m} translate={false}>
                {m}
              </option>
            ))}
          </select>
        </div>
      ) : null}
      {media === null ? (
        <>
          <div class="field">
            <label for="chat-max-tokens">Token massimi</label>
            <select id="chat-max-tokens" value={String(state.maxTokens.value)} onChange={(e) => (state.maxTokens.value = readMaxTokens(e.currentTarget.value))}>
              {kMaxTokenChoices.map((n) => (
                <option key={n} value={String(n)}>
                  {String(n)}
                </option>
              ))}
            </select>
          </div>
          <div class="field">
            <label for="chat-reasoning">Ragionamento</label>
            <select id="chat-reasoning" value={state.reasoning.value} onChange={(e) => (state.reasoning.value = readReasoning(e.currentTarget.value))}>
              {kReasoningChoices.map((r) => (
                <option key={r} value={r}>
                  {kReasoningLabels[r]}
                </option>
              ))}
            </select>
          </div>
        </>
      ) : null}
    </div>
  );
}

function targetNote(t: ChatTarget): string {
  if (t.kind === "local") return "Server locale: la richiesta va direttamente a questo computer, senza chiave del control plane.";
  if (t.media === "image") return "Modello di immagini: il testo diventa un'immagine (fino a 10 minuti).";
  if (t.media === "video") return "Modello video: il testo diventa un video (fino a 30 minuti).";
  if (t.session.publish_ready !== true) return "Sessione non ancora pronta: l'invio sarà possibile quando risponde attraverso il tunnel.";
  return "Sessione remota: la richiesta passa dal gateway locale della sessione.";
}

function ConversationView({ ctx, state, target, deps }: { ctx: ViewContext; state: ChatState; target: ChatTarget; deps: ChatDeps }) {
  const conversation = state.conversation(target.key);
  const log = useRef<HTMLDivElement>(null);
  const abort = useRef<AbortController | null>(null);
  const sending = ctx.busy.is("send");
  const media = target.kind === "session" ? target.media : null;
  const notReady = target.kind === "session" && target.session.publish_ready !== true;

  // Keeps the newest text in sight, once per frame at most, unless the user
  // scrolled up to read. Whether to follow is decided when the user scrolls,
  // so a token never makes the page measure its layout.
  const follow = useMemo(() => {
    let queued = false;
    let stick = true;
    let listening: HTMLDivElement | null = null;
    return () => {
      const el = log.current;
      if (!el) return;
      if (listening !== el) {
        listening = el;
        el.addEventListener("scroll", () => (stick = el.scrollHeight - el.scrollTop - el.clientHeight < 80), { passive: true });
      }
      if (!stick || queued) return;
      queued = true;
      requestAnimationFrame(() => {
        queued = false;
        el.scrollTop = el.scrollHeight;
      });
    };
  }, []);
  useEffect(() => follow(), []);

  const send = async () => {
    const prompt = state.draft.peek().trim();
    if (!prompt || ctx.busy.is("send")) return;
    const ctl = new AbortController();
    abort.current = ctl;
    const stop = () => ctl.abort();
    ctx.signal.addEventListener("abort", stop);
    await ctx.busy.run("send", async () => {
      const history = conversation.turns();
      conversation.add(new Entry("user", prompt));
      const answer = conversation.add(new Entry("assistant"));
      state.draft.value = "";
      answer.streaming.value = true;
      follow();
      try {
        if (media !== null && target.kind === "session") {
          answer.note.value = media === "image" ? "Generazione dell'immagine…" : "Generazione del video…";
          const result = await generate(target, media, prompt, deps, { onNote: (n) => (answer.note.value = n) }, ctl.signal);
          batch(() => {
            answer.media.value = result;
            answer.note.value = "";
          });
        } else {
          const model = target.kind === "local" ? (state.localModel.peek()[target.key] ?? target.models[0] ?? "") : sessionModel(target.session);
          let first: number | null = null;
          let tokens = 0;
          const onPiece = (p: ChatPiece, at: number) => {
            first ??= at;
            tokens++;
            batch(() => {
              if (answer.note.peek()) answer.note.value = "";
              if (p.reasoning) answer.reasoning.append(p.reasoning);
              if (p.content) answer.appendContent(p.content);
              answer.rate.value = rateText(tokenRate(tokens, first, at));
            });
            follow();
          };
          const out = await sendChat(
            target,
            { history, prompt, maxTokens: state.maxTokens.peek(), reasoning: state.reasoning.peek(), model },
            deps,
            { onPiece, onNote: (n) => (answer.note.value = n) },
            ctl.signal,
          );
          const rate = tokenRate(out.measured.tokens, out.measured.firstTokenAt, out.measured.endedAt);
          batch(() => {
            answer.finish();
            answer.note.value = "";
            if (rate !== null) answer.rate.value = rateText(rate);
            answer.empty.value = answer.content().trim() === "" && answer.reasoning.text().trim() === "";
          });
        }
      } catch (e) {
        batch(() => {
          answer.finish();
          answer.note.value = "";
          answer.error.value = ctl.signal.aborted ? "Risposta interrotta." : errorMessage(e);
        });
      } finally {
        answer.streaming.value = false;
        follow();
      }
    });
    ctx.signal.removeEventListener("abort", stop);
    abort.current = null;
  };

  const entries = conversation.entries.value;
  return (
    <div class="chat-conversation">
      <p class="muted chat-note">{targetNote(target)}</p>
      <div class="chat-log" ref={log} role="log" aria-label="Conversazione" tabIndex={0}>
        {entries.length === 0 ? <p class="muted chat-empty">Nessun messaggio: scrivi qui sotto per iniziare.</p> : null}
        {entries.map((e) => (e.role === "user" ? <UserMessage key={e.id} entry={e} /> : <AnswerMessage key={e.id} entry={e} app={ctx.app} />))}
      </div>
      <form
        class="chat-compose"
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        <label for="chat-input" class="sr-only">
          {media === "image" ? "Descrizione dell'immagine" : media === "video" ? "Descrizione del video" : "Messaggio"}
        </label>
        <textarea
          id="chat-input"
          rows={3}
          value={state.draft.value}
          placeholder={media === null ? "Scrivi un messaggio (Invio per inviare, Maiusc+Invio per andare a capo)" : "Descrivi che cosa generare"}
          onInput={(e) => (state.draft.value = e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              void send();
            }
          }}
        />
        <div class="chat-actions">
          {sending ? (
            <button type="button" class="btn" onClick={() => abort.current?.abort()}>
              Interrompi
            </button>
          ) : null}
          <button type="button" class="btn btn-ghost" disabled={sending || entries.length === 0} onClick={() => (conversation.entries.value = [])}>
            Nuova conversazione
          </button>
          <button type="submit" class="btn btn-primary" disabled={sending || notReady || state.draft.value.trim() === ""}>
            {media === null ? "Invia" : "Genera"}
          </button>
        </div>
      </form>
    </div>
  );
}

function UserMessage({ entry }: { entry: Entry }) {
  return (
    <div class="chat-msg chat-user">
      <p class="chat-who">Tu</p>
      <div class="chat-text" translate={false}>
        {entry.text}
      </div>
    </div>
  );
}

function AnswerMessage({ entry, app }: { entry: Entry; app: App }) {
  return (
    <div class="chat-msg chat-assistant" aria-busy={entry.streaming.value ? "true" : "false"}>
      <p class="chat-who">
        <span>Modello</span> <span class="chat-rate" translate={false}>{entry.rate}</span>
      </p>
      <Reasoning entry={entry} />
      <Blocks entry={entry} />
      {/* The block still growing: plain text, never HTML. */}
      <Growing text={entry.tail} class="chat-tail" />
      <MediaView entry={entry} app={app} />
      <Status entry={entry} />
    </div>
  );
}

/** Text from the model, never HTML: closed runs and finished segments once each, the last segment bound to its signal. */
function Growing({ text, class: cls }: { text: GrowingText; class: string }) {
  return (
    <div class={cls} translate={false}>
      <Runs text={text} />
      <div class="chat-run">
        <Segments text={text} />
        {text.last}
      </div>
    </div>
  );
}

function Runs({ text }: { text: GrowingText }) {
  return (
    <>
      {text.runs.value.map((r, i) => (
        <div key={i} class="chat-run">
          {r}
        </div>
      ))}
    </>
  );
}

function Segments({ text }: { text: GrowingText }) {
  return (
    <>
      {text.segments.value.map((s, i) => (
        <span key={i}>{s}</span>
      ))}
    </>
  );
}

function Reasoning({ entry }: { entry: Entry }) {
  if (entry.reasoning.empty.value) return null;
  return (
    <details class="chat-reasoning" open>
      <summary>Ragionamento</summary>
      <Growing text={entry.reasoning} class="chat-reasoning-text" />
    </details>
  );
}

function Blocks({ entry }: { entry: Entry }) {
  return (
    <div class="chat-answer markdown" translate={false}>
      {entry.blocks.value.map((html, i) => (
        <div key={i} class="chat-block" dangerouslySetInnerHTML={{ __html: html }} />
      ))}
    </div>
  );
}

function MediaView({ entry, app }: { entry: Entry; app: App }) {
  const m = entry.media.value;
  if (!m) return null;
  return (
    <figure class="chat-media">
      {m.kind === "image" ? <img src={m.src} alt={m.revisedPrompt || inPageLanguage(app, "Immagine generata")} /> : <video src={m.src} controls aria-label="Video generato" />}
      {m.revisedPrompt ? (
        <figcaption>
          <Data>{m.revisedPrompt}</Data>
        </figcaption>
      ) : null}
    </figure>
  );
}

function Status({ entry }: { entry: Entry }) {
  const note = entry.note.value;
  const error = entry.error.value;
  return (
    <>
      {note ? <p class="muted chat-status">{note}</p> : null}
      {entry.empty.value ? <p class="muted chat-status">{kEmptyAnswer}</p> : null}
      {error ? (
        <p class="error-text chat-error" role="alert">
          {error}
        </p>
      ) : null}
    </>
  );
}

export const chatView: ViewDef = { id: "chat", label: "Chat", needsLogin: true, component: Chat };
