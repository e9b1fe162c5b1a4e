// Pieces the local runtime views share: the links between them, the
// web-mode notice, the resource guard, and a status poller that keeps
// reading while an operation runs (those views show the operation's phase).

import { signal, type Signal } from "@preact/signals";
import { resourceSummary, kInventoryFailed, kInventoryWebMode, readInventory, type Snapshot } from "../logic/inventory";
import { guardCheck, type Guarded } from "../logic/resource_guard";
import type { Recipe } from "../logic/recipe";
import { kWebModeRefusal } from "../native";
import type { ViewContext } from "../shell/view";
import { Poller, type PollerOptions } from "../ui/poller";
import { errorMessage } from "../ui/text";

/** The five local runtime views; each one links to the others. */
export const kLocalViews: readonly { id: string; label: string }[] = [
  { id: "docker-apps", label: "Istanze Docker locali" },
  { id: "docker-config", label: "Applicazione locale" },
  { id: "speech", label: "Audio e Voci" },
  { id: "coding-tools", label: "Strumenti di coding" },
  { id: "agent-environments", label: "Ambienti agenti" },
];

export function LocalLinks({ ctx, current }: { ctx: ViewContext; current: string }) {
  return (
    <nav class="local-links" aria-label="Runtime locali">
      {kLocalViews
        .filter((v) => v.id !== current)
        .map((v) => (
          <button key={v.id} type="button" class="btn btn-link" onClick={() => void ctx.app.navigate(v.id)}>
            {v.label}
          </button>
        ))}
    </nav>
  );
}

/** In a plain browser the views show their content but send no native command. */
export function WebModeNotice({ ctx }: { ctx: ViewContext }) {
  return ctx.app.native.desktop ? null : <p class="notice">{kWebModeRefusal}</p>;
}

/** A native failure as its own message, or the view's generic text when it gave none. */
export function failureText(e: unknown, generic: string): string {
  const m = errorMessage(e).trim();
  return m !== "" && m !== "undefined" ? m : generic;
}

/**
 * The status reads of a view whose operations take the same native locks as
 * a status read (the configurator, the speech view): reads go on while an
 * operation runs (they show its phase), but an operation is never sent while
 * a read is on its way — the native side would refuse it as busy.
 */
export class StatusReads<T> {
  private readonly poller: Poller<T>;
  // Every read the native side may still be working on, also those whose
  // answer the poller has given up on (they still hold the native locks).
  private readonly reads = new Set<Promise<unknown>>();

  constructor(
    private readonly ctx: ViewContext,
    opts: PollerOptions<T>,
  ) {
    this.poller = new Poller({
      ...opts,
      call: (signal) => {
        const p = opts.call(signal);
        this.reads.add(p);
        const done = () => void this.reads.delete(p);
        p.then(done, done);
        return p;
      },
    });
    ctx.onDispose(() => this.poller.stop());
  }

  start(): void {
    this.poller.start();
  }

  refresh(): void {
    this.poller.refresh();
  }

  /**
   * Runs `send` once no read is on its way, and reads again `resumeAfterMs`
   * later (when the native side holds the operation's own lock), or only
   * after the answer when it is null. A read still on its way when the answer
   * comes may hold an older state: its answer is dropped.
   */
  async around<R>(send: () => Promise<R>, resumeAfterMs: number | null): Promise<R> {
    const resume = this.poller.pause();
    let resumed = false;
    const resumeOnce = () => {
      if (resumed) return;
      resumed = true;
      resume();
    };
    try {
      while (this.reads.size > 0) await Promise.allSettled([...this.reads]);
      const sent = send();
      if (resumeAfterMs !== null) this.ctx.setTimeout(resumeOnce, resumeAfterMs);
      return await sent;
    } finally {
      if (resumed) this.poller.restart();
      else resumeOnce();
    }
  }
}

// The resource guard of the configurator and the speech view.

export interface ResourceGuard {
  snapshot: Signal<Snapshot | null>;
  taking: Signal<boolean>;
  /** The refusal's sentences when the last snapshot blocks this action, else null. */
  check(what: Guarded): string[] | null;
  take(): Promise<void>;
}

export function resourceGuard(ctx: ViewContext, recipes: () => readonly Recipe[]): ResourceGuard {
  const snapshot = signal<Snapshot | null>(null);
  const taking = signal(false);
  const take = async () => {
    if (taking.peek()) return;
    if (!ctx.app.native.desktop) {
      snapshot.value = { inventory: null, at: Date.now(), error: kInventoryWebMode };
      return;
    }
    taking.value = true;
    try {
      const raw = await ctx.app.native.invoke<unknown>("local_inventory");
      if (!ctx.alive) return;
      const inventory = readInventory(raw);
      snapshot.value = { inventory, at: Date.now(), error: inventory ? "" : kInventoryFailed };
    } catch {
      if (ctx.alive) snapshot.value = { inventory: null, at: Date.now(), error: kInventoryFailed };
    } finally {
      taking.value = false;
    }
  };
  return { snapshot, taking, take, check: (what) => guardCheck(recipes(), what, snapshot.peek(), Date.now()) };
}

export function ResourceNotice({ guard, now }: { guard: ResourceGuard; now: number }) {
  const s = guard.snapshot.value;
  const summary = resourceSummary(s, now);
  return (
    <section class="resource-notice" aria-label="Risorse di questo PC">
      <h2>Risorse di questo PC</h2>
      <ul class="facts">
        {summary.lines.map((l) => (
          <li key={l}>{l}</li>
        ))}
      </ul>
      <button type="button" class="btn" disabled={guard.taking.value} onClick={() => void guard.take()}>
        Aggiorna risorse PC
      </button>
    </section>
  );
}

/** "Operazione bloccata: …" as separate sentences, so each one is translated on its own. */
export function Blocked({ parts }: { parts: string[] }) {
  return (
    <p class="form-message error" role="alert">
      {parts.map((p, i) => (
        <span key={i}>{i === 0 ? p : ` ${p}`}</span>
      ))}
    </p>
  );
}
