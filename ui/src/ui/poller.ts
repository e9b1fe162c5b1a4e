// The one way a live view refreshes itself.
//  - One call at a time: the next call is planned only after the previous
//    answer (or failure), `every` milliseconds later.
//  - Paused during an operation: no call starts while paused, an answer to a
//    call made before the pause is dropped (it may predate the operation's
//    result), and resuming polls at once.
//  - stop() (the view closes) ends it; an answer still on its way is dropped.
//  - restart() (the selection changed) drops the answer on its way and polls
//    at once for the new selection.

export interface PollerOptions<T> {
  /** Pause between an answer and the next call, in milliseconds. */
  every: number;
  /** The request; it should honour the signal, which is aborted when its answer would be dropped. */
  call: (signal: AbortSignal) => Promise<T>;
  onValue: (value: T) => void;
  onError?: (error: unknown) => void;
}

export class Poller<T> {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private inflight: AbortController | null = null;
  // Answers are kept only when they belong to the current generation.
  private generation = 0;
  private active = false;
  private readonly pauses = new Set<symbol>();

  constructor(private readonly opts: PollerOptions<T>) {}

  get polling(): boolean {
    return this.active;
  }

  get paused(): boolean {
    return this.pauses.size > 0;
  }

  /** Polls now, then keeps polling until stop(). */
  start(): void {
    if (this.active) return;
    this.active = true;
    this.poll();
  }

  stop(): void {
    this.active = false;
    this.invalidate();
  }

  /** The selection changed: forget the answer on its way and ask again now. */
  restart(): void {
    if (!this.active) return;
    this.invalidate();
    this.poll();
  }

  /** Polls now unless a call is already on its way (its answer is just as fresh). */
  refresh(): void {
    if (!this.active || this.inflight) return;
    this.clearTimer();
    this.poll();
  }

  /** Pauses until the returned function is called; pauses nest. */
  pause(): () => void {
    const token = Symbol("pause");
    if (this.pauses.size === 0) this.invalidate();
    this.pauses.add(token);
    return () => {
      if (!this.pauses.delete(token)) return;
      if (this.pauses.size === 0 && this.active) this.poll();
    };
  }

  private invalidate(): void {
    this.generation++;
    this.inflight?.abort();
    this.inflight = null;
    this.clearTimer();
  }

  private clearTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(): void {
    this.clearTimer();
    if (!this.active || this.paused) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.poll();
    }, this.opts.every);
  }

  private poll(): void {
    if (!this.active || this.paused || this.inflight) return;
    const generation = this.generation;
    const controller = new AbortController();
    this.inflight = controller;
    let call: Promise<T>;
    try {
      call = this.opts.call(controller.signal);
    } catch (e) {
      call = Promise.reject(e);
    }
    call.then(
      (value) => this.settle(generation, controller, () => this.opts.onValue(value)),
      (error) => this.settle(generation, controller, () => this.opts.onError?.(error)),
    );
  }

  private settle(generation: number, controller: AbortController, deliver: () => void): void {
    if (generation !== this.generation) return;
    if (this.inflight === controller) this.inflight = null;
    try {
      deliver();
    } catch (e) {
      console.error(e);
    }
    this.schedule();
  }
}
