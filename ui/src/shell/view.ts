import { effect } from "@preact/signals";
import type { ComponentType } from "preact";
import { BusyState } from "../ui/busy";
import { Poller, type PollerOptions } from "../ui/poller";
import type { App } from "./app";

export type ViewParams = Record<string, unknown>;

// Everything a view starts (timers, event listeners, pollers, requests) goes
// through its context, so that leaving the view stops all of it at once.
export class ViewContext {
  private readonly controller = new AbortController();
  private readonly disposers: (() => void)[] = [];
  /** The view's operations; its pollers pause while one runs. */
  readonly busy = new BusyState();

  constructor(
    readonly app: App,
    /** What the view that opened this one handed over (e.g. the chosen recipe). */
    readonly params: ViewParams = {},
    private readonly failed: (message: unknown) => void = () => {},
  ) {}

  /** Aborted when the view closes: pass it to requests so their answers are not awaited for nothing. */
  get signal(): AbortSignal {
    return this.controller.signal;
  }

  get alive(): boolean {
    return !this.controller.signal.aborted;
  }

  setInterval(fn: () => void, ms: number): void {
    const id = window.setInterval(fn, ms);
    this.onDispose(() => window.clearInterval(id));
  }

  setTimeout(fn: () => void, ms: number): void {
    const id = window.setTimeout(fn, ms);
    this.onDispose(() => window.clearTimeout(id));
  }

  /** Waits, or rejects with an AbortError when the view closes first. */
  sleep(ms: number): Promise<void> {
    return new Promise((resolve, reject) => {
      if (!this.alive) return reject(new DOMException("view closed", "AbortError"));
      const id = window.setTimeout(() => {
        this.signal.removeEventListener("abort", onAbort);
        resolve();
      }, ms);
      const onAbort = () => {
        window.clearTimeout(id);
        reject(new DOMException("view closed", "AbortError"));
      };
      this.signal.addEventListener("abort", onAbort, { once: true });
    });
  }

  listen(name: string, cb: (payload: unknown) => void): void {
    this.onDispose(this.app.native.listen(name, cb));
  }

  /**
   * A poller bound to this view: started now, paused while any of the view's
   * operations runs, stopped when the view closes.
   */
  poller<T>(opts: PollerOptions<T>): Poller<T> {
    const p = new Poller(opts);
    let resume: (() => void) | null = null;
    const stopWatching = effect(() => {
      if (this.busy.any.value) resume ??= p.pause();
      else if (resume) {
        const r = resume;
        resume = null;
        r();
      }
    });
    this.onDispose(() => {
      stopWatching();
      p.stop();
    });
    p.start();
    return p;
  }

  /** Replaces the view with the "Errore" panel (ignored once the view has closed). */
  fail(error: unknown): void {
    if (this.alive) this.failed(error);
  }

  onDispose(fn: () => void): void {
    if (!this.alive) {
      fn();
      return;
    }
    this.disposers.push(fn);
  }

  dispose(): void {
    if (!this.alive) return;
    this.controller.abort();
    for (const fn of this.disposers.splice(0).reverse()) {
      try {
        fn();
      } catch (e) {
        console.error(e);
      }
    }
  }
}

export interface ViewProps {
  ctx: ViewContext;
}

export interface ViewDef {
  id: string;
  /** Sidebar label; views reached only from other views have none. */
  label?: string;
  needsLogin: boolean;
  component: ComponentType<ViewProps>;
}

/** Sidebar order of every view the product knows; a view is listed once it is built. */
export const kViewOrder = [
  "catalog",
  "docker-apps",
  "local",
  "cloud",
  "sessions",
  "nas",
  "publish",
  "chat",
  "stats",
  "account",
  "help",
] as const;
