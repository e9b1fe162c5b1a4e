// The only door to the backend. Three shapes of the same thing:
//  - window: the WebKit script message handler of the desktop window;
//  - serve:  the same commands over loopback HTTP, authorised by a token;
//  - web:    no backend at all; native actions are disabled.

import { acceptExternalUrl } from "./logic/links";
import { SseParser } from "./logic/sse";

export type Mode = "window" | "serve" | "web";
export type Listener = (payload: unknown) => void;

export const kTokenKey = "norva.bridgeToken";

const kBridgeUnauthorised = "Collegamento con l'applicazione non autorizzato: riapri la pagina dall'indirizzo indicato dall'applicazione.";
const kBridgeUnreachable = "Collegamento con l'applicazione non riuscito.";
const kBridgeBadReply = "Risposta del collegamento con l'applicazione non valida.";
export const kWebModeRefusal = "Disponibile solo nell'applicazione desktop, non dal browser.";

interface WebkitHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { norva?: WebkitHandler } };
    __norvaEvent?: (name: string, payload: unknown) => void;
  }
}

export interface StartEnvironment {
  hasWindowBridge: boolean;
  href: string;
  storedToken: string | null;
}

export interface StartDecision {
  mode: Mode;
  token: string | null;
  /** The fragment carried a token: it must be taken off the address bar. */
  stripFragment: boolean;
}

function fragmentToken(href: string): string | null {
  const hash = new URL(href).hash.replace(/^#/, "");
  if (!hash) return null;
  const token = new URLSearchParams(hash).get("token");
  return token ? token : null;
}

function isLoopbackHttp(href: string): boolean {
  const url = new URL(href);
  return url.protocol === "http:" && (url.hostname === "127.0.0.1" || url.hostname === "localhost");
}

export function decideMode(env: StartEnvironment): StartDecision {
  const fromFragment = fragmentToken(env.href);
  const stripFragment = fromFragment !== null;
  if (env.hasWindowBridge) return { mode: "window", token: null, stripFragment };
  const token = fromFragment ?? env.storedToken;
  // A token is honoured only on the loopback origin that `serve` uses; a page
  // served from anywhere else must not send it anywhere.
  if (token && isLoopbackHttp(env.href)) return { mode: "serve", token, stripFragment };
  return { mode: "web", token: null, stripFragment };
}

export function replyValue(reply: unknown): unknown {
  if (typeof reply !== "object" || reply === null) throw new Error(kBridgeBadReply);
  const r = reply as { ok?: unknown; result?: unknown; error?: unknown };
  if (r.ok === true) return r.result ?? null;
  if (r.ok === false) throw new Error(typeof r.error === "string" ? r.error : kBridgeBadReply);
  throw new Error(kBridgeBadReply);
}

type Fetch = typeof fetch;

export class Native {
  readonly mode: Mode;
  private readonly token: string | null;
  private readonly listeners = new Map<string, Set<Listener>>();
  private streaming = false;
  private readonly fetchImpl: Fetch;
  private readonly handler: WebkitHandler | null;
  private readonly origin: string;

  constructor(opts: { mode: Mode; token: string | null; fetchImpl?: Fetch; handler?: WebkitHandler | null; origin?: string }) {
    this.mode = opts.mode;
    this.token = opts.token;
    this.fetchImpl = opts.fetchImpl ?? ((input, init) => fetch(input, init));
    this.handler = opts.handler ?? null;
    this.origin = opts.origin ?? "";
  }

  get desktop(): boolean {
    return this.mode !== "web";
  }

  /** Rejects with the backend's message, unchanged, so views can show it as it is. */
  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    if (this.mode === "window") {
      if (!this.handler) throw new Error(kBridgeUnreachable);
      let reply: unknown;
      try {
        reply = await this.handler.postMessage({ cmd, args });
      } catch (e) {
        throw new Error(e instanceof Error && e.message ? e.message : kBridgeUnreachable);
      }
      return replyValue(reply) as T;
    }
    if (this.mode === "serve") {
      let res: Response;
      try {
        res = await this.fetchImpl(`${this.origin}/__bridge/invoke`, {
          method: "POST",
          headers: { Authorization: `Bearer ${this.token ?? ""}`, "Content-Type": "application/json" },
          body: JSON.stringify({ cmd, args }),
          cache: "no-store",
        });
      } catch {
        throw new Error(kBridgeUnreachable);
      }
      if (res.status === 401 || res.status === 403) throw new Error(kBridgeUnauthorised);
      if (!res.ok) throw new Error(`${kBridgeUnreachable} (HTTP ${res.status})`);
      let reply: unknown;
      try {
        reply = await res.json();
      } catch {
        throw new Error(kBridgeBadReply);
      }
      return replyValue(reply) as T;
    }
    throw new Error(kWebModeRefusal);
  }

  /** Returns the function that removes the listener. */
  listen(name: string, cb: Listener): () => void {
    let set = this.listeners.get(name);
    if (!set) {
      set = new Set();
      this.listeners.set(name, set);
    }
    set.add(cb);
    if (this.mode === "serve") this.startStream();
    return () => {
      this.listeners.get(name)?.delete(cb);
    };
  }

  emit(name: string, payload: unknown): void {
    for (const cb of [...(this.listeners.get(name) ?? [])]) {
      try {
        cb(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }

  async openExternal(url: string): Promise<void> {
    const href = acceptExternalUrl(url);
    if (this.mode === "web") {
      window.open(href, "_blank", "noopener");
      return;
    }
    await this.invoke("open_url", { url: href });
  }

  // EventSource cannot carry the Authorization header, so the stream is read
  // by hand and reopened with a growing pause after every interruption.
  private startStream(): void {
    if (this.streaming) return;
    this.streaming = true;
    void this.streamLoop();
  }

  private async streamLoop(): Promise<void> {
    let pause = 1000;
    for (;;) {
      let status = 0;
      try {
        const res = await this.fetchImpl(`${this.origin}/__bridge/events`, {
          headers: { Authorization: `Bearer ${this.token ?? ""}`, Accept: "text/event-stream" },
          cache: "no-store",
        });
        status = res.status;
        if (res.ok && res.body) {
          pause = 1000;
          const reader = res.body.getReader();
          const decoder = new TextDecoder();
          const parser = new SseParser();
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            for (const ev of parser.push(decoder.decode(value, { stream: true }))) this.dispatchRaw(ev.event, ev.data);
          }
        }
      } catch {
        // fall through to the pause and reconnect
      }
      // A refused token will not become valid by retrying.
      if (status === 401 || status === 403) {
        this.streaming = false;
        return;
      }
      await new Promise((r) => setTimeout(r, pause));
      pause = Math.min(pause * 2, 30000);
    }
  }

  private dispatchRaw(name: string, data: string): void {
    let payload: unknown = data;
    try {
      payload = JSON.parse(data);
    } catch {
      // not JSON: handed over as text
    }
    this.emit(name, payload);
  }
}

function readStoredToken(): string | null {
  try {
    return sessionStorage.getItem(kTokenKey);
  } catch {
    return null;
  }
}

export function startNative(): Native {
  const handler = window.webkit?.messageHandlers?.norva ?? null;
  const decision = decideMode({ hasWindowBridge: handler !== null, href: location.href, storedToken: readStoredToken() });
  if (decision.stripFragment) {
    history.replaceState(history.state, "", location.pathname + location.search);
  }
  if (decision.mode === "serve" && decision.token) {
    try {
      sessionStorage.setItem(kTokenKey, decision.token);
    } catch {
      // without session storage the token only lives for this load
    }
  }
  const native = new Native({ mode: decision.mode, token: decision.token, handler, origin: location.origin });
  if (decision.mode === "window") window.__norvaEvent = (name, payload) => native.emit(name, payload);
  return native;
}

export const native: Native = startNative();
