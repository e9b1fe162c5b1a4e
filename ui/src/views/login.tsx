// The control-plane sign-in: server choice, e-mail and password, registration.

import { signal } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";
import { onThisHost } from "../host";
import { kDefaultApiUrl } from "../logic/settings";
import { announcedServers, checkServerUrl, kPlainHttpRefused, signInRefusal, type ServerChoice } from "../logic/servers";
import {
  answeredKey,
  answeredMessage,
  kGoogleExpired,
  kGoogleFailed,
  kGoogleTimeout,
  kGoogleUnexpected,
  kNoKey,
  kVerifyEmail,
  readPublicConfig as readConfig,
  type PublicConfig,
} from "../logic/signin";
import { kInvalidUrl } from "../logic/links";
import { kMemoryOnlyNotice } from "../secrets";
import { kMeFailed } from "../shell/app";
import type { ViewContext, ViewDef, ViewProps } from "../shell/view";
import { Data, errorMessage } from "../ui/text";
import { toast } from "../ui/toast";
import { completeGoogleProfile, googleSignIn, type GoogleOutcome } from "./google-signin";

const kOther = "__other__";
const kBadServer = "Indirizzo del server non valido: usa un indirizzo http o https.";
const kMissingFields = "Inserisci email e password.";
const kMissingProfileName = "Inserisci il nome del profilo.";
export const kGoogleHintConfigured = "Si apre il browser per accedere con Google; questa pagina attende la conferma.";
export const kGoogleHintMissing = "Accesso con Google non configurato su questo server.";

/** Built-in choices; the central and staging addresses are set when the page is built. */
export function builtInServers(): ServerChoice[] {
  const list: ServerChoice[] = [{ label: onThisHost("Locale (questo Mac)"), url: kDefaultApiUrl }];
  const central = checkServerUrl(import.meta.env.VITE_NORVA_CENTRAL_URL ?? "");
  const staging = checkServerUrl(import.meta.env.VITE_NORVA_STAGING_URL ?? "");
  if (central) list.push({ label: "Server centrale", url: central });
  if (staging) list.push({ label: "Server di staging", url: staging });
  return list;
}

interface Message {
  kind: "error" | "info";
  text: string;
  /** Written by the server, not by us: shown as it is, never translated. */
  outside?: boolean;
}

type GoogleUi =
  | { phase: "idle" }
  | { phase: "waiting"; authUrl: string }
  | { phase: "profile"; base: string; state: string; pendingToken: string; suggestedName: string };

function createState(ctx: ViewContext) {
  const saved = ctx.app.settings.current;
  const servers = builtInServers();
  const known = servers.some((s) => s.url === saved.apiUrl);
  return {
    servers: signal(servers),
    /** The select's value: a server address, or kOther for the typed one. */
    choice: signal(known ? saved.apiUrl : kOther),
    custom: signal(known ? "" : saved.apiUrl),
    register: signal(false),
    unreachable: signal<{ base: string; error: string } | null>(null),
    message: signal<Message | null>(null),
    /** The chosen server's public configuration, once it has answered. */
    config: signal<PublicConfig | null>(null),
    google: signal<GoogleUi>({ phase: "idle" }),
    /** Ends the Google wait ("Annulla"). */
    googleAbort: null as AbortController | null,
    probeSeq: 0,
  };
}

type LoginState = ReturnType<typeof createState>;

function chosenServer(s: LoginState): string | null {
  return checkServerUrl(s.choice.peek() === kOther ? s.custom.peek() : s.choice.peek());
}

/** The chosen server's public configuration: its list of servers replaces the built-in one. */
async function readPublicConfig(ctx: ViewContext, s: LoginState): Promise<void> {
  const base = chosenServer(s);
  s.unreachable.value = null;
  s.config.value = null;
  if (!base) return;
  const seq = ++s.probeSeq;
  try {
    const config = await ctx.app.cp.get<unknown>("/v1/auth/public-config", { baseUrl: base, anonymous: true, signal: ctx.signal });
    if (!ctx.alive || seq !== s.probeSeq) return;
    s.config.value = readConfig(config);
    const announced = announcedServers(config);
    if (announced) {
      s.servers.value = announced.map((a) => ({ ...a, label: onThisHost(a.label) }));
      if (!announced.some((a) => a.url === base)) {
        s.custom.value = base;
        s.choice.value = kOther;
      }
    }
  } catch (e) {
    if (!ctx.alive || seq !== s.probeSeq) return;
    s.unreachable.value = { base, error: errorMessage(e) };
  }
}

/** An answer with a key logs in; without one its message (or ours) is shown. */
async function finish(ctx: ViewContext, s: LoginState, base: string, outcome: GoogleOutcome | { kind: "answer"; answer: unknown }): Promise<void> {
  if (!ctx.alive) return;
  const key = outcome.kind === "login" ? outcome.apiKey : outcome.kind === "answer" ? answeredKey(outcome.answer) : "";
  if (key) {
    await ctx.app.loggedInWith(base, key);
    return;
  }
  if (outcome.kind === "profile") {
    s.google.value = { phase: "profile", base, state: outcome.state, pendingToken: outcome.pendingToken, suggestedName: outcome.suggestedName };
    return;
  }
  const said = outcome.kind === "info" ? outcome.message : outcome.kind === "answer" ? answeredMessage(outcome.answer) : "";
  s.message.value = said ? { kind: "info", text: said, outside: true } : { kind: "info", text: kNoKey };
}

// Our own texts among the failures (translated); anything else came from the server (shown as it is).
const kOwnFailures = new Set([kGoogleExpired, kGoogleTimeout, kGoogleFailed, kGoogleUnexpected, kInvalidUrl, kNoKey, kVerifyEmail, kPlainHttpRefused]);

/** Ours when it is one of our texts, or our text around the server's (a pattern rule renders it). */
function isOwnFailure(text: string): boolean {
  return kOwnFailures.has(text) || text.startsWith(kMeFailed);
}

function showFailure(ctx: ViewContext, s: LoginState, e: unknown): void {
  if (!ctx.alive || (e instanceof DOMException && e.name === "AbortError")) return;
  const text = errorMessage(e);
  s.message.value = { kind: "error", text, outside: !isOwnFailure(text) };
}

/**
 * The chosen server, when a sign-in may go there: plain http only to this
 * computer or a private network, so no password or key crosses the internet
 * in the clear. Otherwise shows why and answers null.
 */
function signInServer(s: LoginState): string | null {
  const base = chosenServer(s);
  if (!base) {
    s.message.value = { kind: "error", text: kBadServer };
    return null;
  }
  const refusal = signInRefusal(base);
  if (refusal) {
    s.message.value = { kind: "error", text: refusal };
    return null;
  }
  return base;
}

function continueWithGoogle(ctx: ViewContext, s: LoginState): void {
  void ctx.busy.run("google", async () => {
    s.message.value = null;
    const base = signInServer(s);
    if (!base) return;
    const abort = new AbortController();
    s.googleAbort = abort;
    const stop = () => abort.abort(new DOMException("closed", "AbortError"));
    ctx.signal.addEventListener("abort", stop, { once: true });
    try {
      const outcome = await googleSignIn({
        cp: ctx.app.cp,
        base,
        signal: abort.signal,
        open: (url) => ctx.app.native.openExternal(url),
        started: (authUrl) => (s.google.value = { phase: "waiting", authUrl }),
        openFailed: (e) => toast(errorMessage(e), "error"),
      });
      s.google.value = { phase: "idle" };
      await finish(ctx, s, base, outcome);
    } catch (e) {
      if (ctx.alive) s.google.value = { phase: "idle" };
      showFailure(ctx, s, e);
    } finally {
      ctx.signal.removeEventListener("abort", stop);
      s.googleAbort = null;
    }
  });
}

function createProfile(ctx: ViewContext, s: LoginState, name: string): void {
  const g = s.google.peek();
  if (g.phase !== "profile") return;
  void ctx.busy.run("google-profile", async () => {
    s.message.value = null;
    const displayName = name.trim();
    if (!displayName) return void (s.message.value = { kind: "error", text: kMissingProfileName });
    try {
      const outcome = await completeGoogleProfile({ cp: ctx.app.cp, base: g.base, signal: ctx.signal }, g.state, g.pendingToken, displayName);
      s.google.value = { phase: "idle" };
      await finish(ctx, s, g.base, outcome);
    } catch (e) {
      showFailure(ctx, s, e);
    }
  });
}

function bootstrap(ctx: ViewContext, s: LoginState): void {
  void ctx.busy.run("bootstrap", async () => {
    s.message.value = null;
    const base = signInServer(s);
    if (!base) return;
    try {
      const answer = await ctx.app.cp.post<unknown>("/v1/bootstrap", {}, { baseUrl: base, anonymous: true, signal: ctx.signal });
      await finish(ctx, s, base, { kind: "answer", answer });
    } catch (e) {
      showFailure(ctx, s, e);
    }
  });
}

function Login({ ctx }: ViewProps) {
  const app = ctx.app;
  const saved = app.settings.current;
  const s = useMemo(() => createState(ctx), []);
  const email = useRef<HTMLInputElement>(null);
  const password = useRef<HTMLInputElement>(null);
  const displayName = useRef<HTMLInputElement>(null);
  const remember = useRef<HTMLInputElement>(null);
  const customInput = useRef<HTMLInputElement>(null);
  useEffect(() => void readPublicConfig(ctx, s), []);

  const busy = ctx.busy.any.value;
  const register = s.register.value;
  const message = s.message.value;
  const unreachable = s.unreachable.value;
  const other = s.choice.value === kOther;
  const config = s.config.value;
  const google = s.google.value;
  const profileName = useRef<HTMLInputElement>(null);

  const setMode = (reg: boolean) => {
    s.register.value = reg;
    s.message.value = null;
  };

  const submit = (e: Event) => {
    e.preventDefault();
    void ctx.busy.run("signin", async () => {
      s.message.value = null;
      if (!chosenServer(s)) return void (s.message.value = { kind: "error", text: kBadServer });
      const body: Record<string, string> = { email: email.current?.value.trim() ?? "", password: password.current?.value ?? "" };
      if (!body.email || !body.password) return void (s.message.value = { kind: "error", text: kMissingFields });
      // Checked before the password leaves the page.
      const base = signInServer(s);
      if (!base) return;
      if (s.register.peek()) body.display_name = displayName.current?.value.trim() ?? "";
      try {
        const answer = await app.cp.post<unknown>(s.register.peek() ? "/v1/auth/register" : "/v1/auth/login", body, { baseUrl: base, anonymous: true });
        if (!ctx.alive) return;
        const key = answeredKey(answer);
        if (key) {
          const keep = remember.current?.checked ?? false;
          await app.loggedInWith(base, key, {
            rememberLogin: keep,
            savedEmail: keep ? body.email ?? "" : "",
            savedPassword: keep ? body.password ?? "" : "",
          });
          return;
        }
        // No key: typically the control plane asks to confirm the e-mail first.
        const said = answeredMessage(answer);
        s.message.value = said ? { kind: "info", text: said, outside: true } : { kind: "info", text: kNoKey };
      } catch (err) {
        if (ctx.alive) s.message.value = { kind: "error", text: errorMessage(err), outside: !isOwnFailure(errorMessage(err)) };
      }
    });
  };

  return (
    <section class="panel login-panel" aria-labelledby="login-title">
      <h1 id="login-title">Accedi al control plane</h1>
      <p class="muted">Con l'accesso la app può usare le tue sessioni remote e controllare gli aggiornamenti.</p>
      <form class="login-form" noValidate onSubmit={submit}>
        <div class="tabs" role="group" aria-label="Accesso o registrazione">
          <button type="button" class="tab" aria-pressed={register ? "false" : "true"} disabled={busy} onClick={() => setMode(false)}>
            Accedi
          </button>
          <button type="button" class="tab" aria-pressed={register ? "true" : "false"} disabled={busy} onClick={() => setMode(true)}>
            Registrati
          </button>
        </div>
        <div class="field">
          <label for="login-server">Server</label>
          <select
            id="login-server"
            name="server"
            disabled={busy}
            value={s.choice.value}
            onChange={(e) => {
              s.choice.value = e.currentTarget.value;
              if (e.currentTarget.value === kOther) setTimeout(() => customInput.current?.focus(), 0);
              void readPublicConfig(ctx, s);
            }}
          >
            {s.servers.value.map((srv) => (
              <option key={`${srv.url} ${srv.label}`} value={srv.url} translate={srv.label === srv.url ? false : undefined}>
                {srv.label}
              </option>
            ))}
            <option value={kOther}>Altro URL…</option>
          </select>
        </div>
        <div class="field" hidden={!other}>
          <label for="login-custom">URL del control plane</label>
          <input
            ref={customInput}
            id="login-custom"
            type="url"
            placeholder="https://…"
            autocomplete="url"
            spellcheck={false}
            disabled={busy}
            value={s.custom.value}
            onInput={(e) => (s.custom.value = e.currentTarget.value)}
            onChange={() => void readPublicConfig(ctx, s)}
          />
        </div>
        <p class="server-status muted" aria-live="polite">
          {unreachable ? (
            <>
              Server non raggiungibile (<Data>{unreachable.base}</Data>): <Data>{unreachable.error}</Data>
            </>
          ) : null}
        </p>
        <div class="field">
          <label for="login-email">Email</label>
          <input ref={email} id="login-email" type="email" autocomplete="username" required defaultValue={saved.rememberLogin ? saved.savedEmail : ""} />
        </div>
        <div class="field">
          <label for="login-password">Password</label>
          <input
            ref={password}
            id="login-password"
            type="password"
            autocomplete={register ? "new-password" : "current-password"}
            required
            defaultValue={saved.rememberLogin ? saved.savedPassword : ""}
          />
        </div>
        <div class="field" hidden={!register}>
          <label for="login-name">Nome visualizzato</label>
          <input ref={displayName} id="login-name" type="text" autocomplete="name" />
        </div>
        <div class="check">
          <input ref={remember} id="login-remember" type="checkbox" defaultChecked={saved.rememberLogin} />
          <label for="login-remember">Salva email e password su questo dispositivo</label>
        </div>
        {app.secrets.inMemory ? <p class="notice">{kMemoryOnlyNotice}</p> : null}
        <button type="submit" class="btn btn-primary" disabled={busy}>
          {register ? "Crea account" : "Accedi"}
        </button>
        <div class={message ? `form-message ${message.kind}` : "form-message"} role="alert">
          {message ? message.outside ? <Data>{message.text}</Data> : message.text : null}
        </div>
      </form>
      <div class="signin-alternatives">
        <p class="divider muted">oppure</p>
        <button type="button" class="btn btn-google" disabled={busy} onClick={() => continueWithGoogle(ctx, s)}>
          Continua con Google
        </button>
        {config ? <p class="muted hint">{config.googleConfigured ? kGoogleHintConfigured : kGoogleHintMissing}</p> : null}
        {google.phase === "waiting" ? (
          <div class="google-wait" aria-live="polite">
            <p>In attesa della conferma di Google…</p>
            <p>
              <a href={google.authUrl}>Apri la pagina di accesso Google</a>
            </p>
            <button type="button" class="btn" onClick={() => s.googleAbort?.abort(new DOMException("cancelled", "AbortError"))}>
              Annulla
            </button>
          </div>
        ) : null}
        {google.phase === "profile" ? (
          <form
            class="google-profile"
            noValidate
            onSubmit={(e) => {
              e.preventDefault();
              createProfile(ctx, s, profileName.current?.value ?? "");
            }}
          >
            <p>Completa il profilo per finire l'accesso con Google.</p>
            <div class="field">
              <label for="google-name">Nome del profilo</label>
              <input ref={profileName} id="google-name" type="text" autocomplete="name" defaultValue={google.suggestedName} />
            </div>
            <div class="dialog-actions">
              <button type="button" class="btn" disabled={busy} onClick={() => (s.google.value = { phase: "idle" })}>
                Annulla
              </button>
              <button type="submit" class="btn btn-primary" disabled={busy}>
                Crea profilo
              </button>
            </div>
          </form>
        ) : null}
        {config?.allowBootstrap ? (
          <button type="button" class="btn" disabled={busy} onClick={() => bootstrap(ctx, s)}>
            Bootstrap demo key
          </button>
        ) : null}
      </div>
      {app.hasView("catalog") ? (
        <button type="button" class="btn btn-link" onClick={() => void app.navigate("catalog")}>
          Esplora il catalogo senza account
        </button>
      ) : null}
    </section>
  );
}

export const loginView: ViewDef = { id: "login", needsLogin: false, component: Login };
