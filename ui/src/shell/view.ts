import type { App } from "./app";

// Everything a view starts (timers, event listeners, requests) goes through
// its context, so that leaving the view stops all of it at once.
export class ViewContext {
  private readonly controller = new AbortController();
  private readonly disposers: (() => void)[] = [];

  constructor(
    readonly app: App,
    readonly main: HTMLElement,
  ) {}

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

  listen(name: string, cb: (payload: unknown) => void): void {
    this.onDispose(this.app.native.listen(name, cb));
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

export interface View {
  id: string;
  /** Sidebar label; views reached only from other views have none. */
  label?: string;
  needsLogin: boolean;
  render(ctx: ViewContext): void | Promise<void>;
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
