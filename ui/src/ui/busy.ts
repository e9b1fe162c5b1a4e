// Which operations of a view are running. A button shows its operation's
// state and is disabled meanwhile; a second start of the same operation is
// refused at once; pollers pause while any operation runs.

import { computed, signal } from "@preact/signals";

export class BusyState {
  private readonly running = signal<ReadonlySet<string>>(new Set());
  /** True while at least one operation runs. */
  readonly any = computed(() => this.running.value.size > 0);

  /** Reactive: components reading it re-render when the operation starts or ends. */
  is(key: string): boolean {
    return this.running.value.has(key);
  }

  /**
   * Runs `fn` as operation `key`. Resolves to `{ ran: false }` without calling
   * it when that operation already runs; a failure of `fn` is passed on.
   */
  async run<T>(key: string, fn: () => Promise<T>): Promise<{ ran: true; value: T } | { ran: false }> {
    if (this.running.peek().has(key)) return { ran: false };
    this.running.value = new Set([...this.running.peek(), key]);
    try {
      return { ran: true, value: await fn() };
    } finally {
      const next = new Set(this.running.peek());
      next.delete(key);
      this.running.value = next;
    }
  }
}
