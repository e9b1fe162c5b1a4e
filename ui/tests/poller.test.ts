import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Poller } from "../src/ui/poller";

// A request whose answers the test hands out one by one.
function scripted() {
  const pending: { resolve: (v: string) => void; reject: (e: unknown) => void; signal: AbortSignal }[] = [];
  const call = vi.fn((signal: AbortSignal) => new Promise<string>((resolve, reject) => pending.push({ resolve, reject, signal })));
  return { call, pending, answer: (i: number, v: string) => pending[i]!.resolve(v), fail: (i: number, e: unknown) => pending[i]!.reject(e) };
}

function setup(every = 1000) {
  const req = scripted();
  const values: string[] = [];
  const errors: unknown[] = [];
  const poller = new Poller<string>({ every, call: req.call, onValue: (v) => values.push(v), onError: (e) => errors.push(e) });
  return { ...req, values, errors, poller };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("poller", () => {
  it("makes one call at a time and plans the next only after the answer", async () => {
    const t = setup(1000);
    t.poller.start();
    expect(t.call).toHaveBeenCalledTimes(1);
    // A slow answer: however long it takes, no second call overlaps it.
    await vi.advanceTimersByTimeAsync(10_000);
    expect(t.call).toHaveBeenCalledTimes(1);
    t.answer(0, "a");
    await vi.advanceTimersByTimeAsync(999);
    expect(t.call).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.call).toHaveBeenCalledTimes(2);
    expect(t.values).toEqual(["a"]);
    // refresh() while a call is on its way adds nothing.
    t.poller.refresh();
    expect(t.call).toHaveBeenCalledTimes(2);
  });

  it("keeps polling after a failure and reports it", async () => {
    const t = setup(500);
    t.poller.start();
    t.fail(0, new Error("503: giù"));
    await vi.advanceTimersByTimeAsync(500);
    t.answer(1, "ripreso");
    await vi.advanceTimersByTimeAsync(0);
    expect(t.errors.map((e) => (e as Error).message)).toEqual(["503: giù"]);
    expect(t.values).toEqual(["ripreso"]);
  });

  it("pauses during an operation: no calls, the answer on its way is dropped, resuming polls at once", async () => {
    const t = setup(1000);
    t.poller.start();
    const resume = t.poller.pause();
    expect(t.pending[0]!.signal.aborted).toBe(true);
    t.answer(0, "prima dell'operazione");
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.values).toEqual([]);
    expect(t.call).toHaveBeenCalledTimes(1);
    // Pauses nest: the poller waits for the last one.
    const resumeOther = t.poller.pause();
    resume();
    resume();
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.call).toHaveBeenCalledTimes(1);
    resumeOther();
    expect(t.call).toHaveBeenCalledTimes(2);
    t.answer(1, "dopo");
    await vi.advanceTimersByTimeAsync(0);
    expect(t.values).toEqual(["dopo"]);
  });

  it("stop() ends it and drops the answer still on its way", async () => {
    const t = setup(1000);
    t.poller.start();
    t.poller.stop();
    expect(t.pending[0]!.signal.aborted).toBe(true);
    t.answer(0, "tardiva");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(t.values).toEqual([]);
    expect(t.call).toHaveBeenCalledTimes(1);
    expect(t.poller.polling).toBe(false);
  });

  it("restart() after a selection change drops the late answer and asks again at once", async () => {
    let selected = "sessione 1";
    const asked: string[] = [];
    const pending: ((v: string) => void)[] = [];
    const values: string[] = [];
    const poller = new Poller<string>({
      every: 1000,
      call: () => {
        const sel = selected;
        asked.push(sel);
        return new Promise((r) => pending.push(() => r(`stato di ${sel}`)));
      },
      onValue: (v) => values.push(v),
    });
    poller.start();
    selected = "sessione 2";
    poller.restart();
    expect(asked).toEqual(["sessione 1", "sessione 2"]);
    pending[1]!("");
    pending[0]!("");
    await vi.advanceTimersByTimeAsync(0);
    expect(values).toEqual(["stato di sessione 2"]);
    // The new selection keeps its rhythm: one call a second, no leftover timer from the old one.
    await vi.advanceTimersByTimeAsync(1000);
    expect(asked).toEqual(["sessione 1", "sessione 2", "sessione 2"]);
  });
});
