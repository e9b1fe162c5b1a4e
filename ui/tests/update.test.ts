import { afterEach, describe, expect, it, vi } from "vitest";
import { downloadPercent, initialUpdateState, kManagedCopyError, readProgress, updateButtonModel, type UpdateState } from "../src/logic/update";
import { UpdateFlow, kUpdateEveryMs } from "../src/shell/update";

const st = (p: Partial<UpdateState>): UpdateState => ({ ...initialUpdateState(), ...p });
const info = (p: Record<string, unknown>) => ({ available: false, current_version: "0.3.0", ...p });

describe("update button", () => {
  it.each([
    ["installing, size known", st({ phase: "installing", downloaded: 421, total: 1000 }), "Aggiornamento… 42%", true, ""],
    ["installing, size unknown", st({ phase: "installing", downloaded: 421, total: null }), "Aggiornamento…", true, ""],
    ["installing, more than announced", st({ phase: "installing", downloaded: 1500, total: 1000 }), "Aggiornamento… 100%", true, ""],
    ["newer release", st({ info: info({ available: true, version: "0.4.0" }) }), "Aggiorna app → v0.4.0", false, "Nuova versione disponibile"],
    ["checking", st({ phase: "checking" }), "Controllo aggiornamenti…", true, ""],
    ["error", st({ phase: "error", error: "Command update_check not found" }), "Aggiorna app · v0.3.0", true, "Controllo aggiornamenti non riuscito: Command update_check not found"],
    ["nothing new", st({ info: info({ current_version: "0.3.1" }) }), "Aggiorna app · v0.3.1", true, "Nessun aggiornamento disponibile"],
  ])("%s", (_, state, label, disabled, title) => {
    expect(updateButtonModel(state, "0.3.0")).toEqual({ label, disabled, title });
  });

  it.each([
    [0, 0, null],
    [5, null, null],
    [1, 3, 33],
    [2, 3, 67],
  ])("percentage of %j of %j is %j", (d, t, want) => expect(downloadPercent(d, t)).toBe(want));

  it.each([
    [{ downloaded: 10, total: 20 }, { downloaded: 10, total: 20 }],
    [{ downloaded: 10, total: null }, { downloaded: 10, total: null }],
    [{ downloaded: -1, total: 2 }, null],
    ["x", null],
  ])("progress payload %j", (p, want) => expect(readProgress(p)).toEqual(want));
});

function fakeNative(answers: Record<string, () => Promise<unknown>>) {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const calls: string[] = [];
  return {
    calls,
    listeners,
    desktop: true,
    invoke: vi.fn(async (cmd: string): Promise<unknown> => {
      calls.push(cmd);
      const a = answers[cmd];
      if (!a) throw new Error(`Command ${cmd} not found`);
      return await a();
    }) as unknown as <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>,
    listen(name: string, cb: (p: unknown) => void): () => void {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name)!.add(cb);
      return () => void listeners.get(name)!.delete(cb);
    },
    emit(name: string, p: unknown) {
      for (const cb of listeners.get(name) ?? []) cb(p);
    },
  };
}

describe("update flow", () => {
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = "";
  });

  it("copes with a backend that has no update commands", async () => {
    const n = fakeNative({});
    const flow = new UpdateFlow(n, () => ({ apiUrl: "http://127.0.0.1:8787", apiKey: "k" }), () => {});
    await flow.check();
    expect(flow.state).toMatchObject({ phase: "error", error: "Command update_check not found" });
  });

  it("checks only with a key and never while another check runs", async () => {
    let release: (v: unknown) => void = () => {};
    const n = fakeNative({ update_check: () => new Promise((r) => (release = r)) });
    const creds = { apiUrl: "https://cp.example", apiKey: "" };
    const flow = new UpdateFlow(n, () => creds, () => {});
    await flow.check();
    expect(n.calls).toEqual([]);
    creds.apiKey = "k";
    const first = flow.check();
    await flow.check();
    expect(n.calls).toEqual(["update_check"]);
    expect(n.invoke).toHaveBeenCalledWith("update_check", { cpUrl: "https://cp.example", apiKey: "k" });
    release(info({ available: true, version: "0.4.0" }));
    await first;
    expect(flow.state.phase).toBe("idle");
    expect(flow.state.info?.version).toBe("0.4.0");
  });

  it("repeats every six hours until stopped", async () => {
    vi.useFakeTimers();
    const n = fakeNative({ update_check: async () => info({}) });
    const flow = new UpdateFlow(n, () => ({ apiUrl: "u", apiKey: "k" }), () => {});
    flow.start();
    await vi.advanceTimersByTimeAsync(kUpdateEveryMs * 2);
    expect(n.calls.length).toBe(3);
    flow.stop();
    await vi.advanceTimersByTimeAsync(kUpdateEveryMs * 2);
    expect(n.calls.length).toBe(3);
  });

  it("a failed installation marks the release unavailable, removes the listener and checks again after OK", async () => {
    const n = fakeNative({
      update_check: async () => info({}),
      update_install: async () => {
        n.emit("update-progress", { downloaded: 50, total: 100 });
        throw new Error("firma non valida");
      },
    });
    const seen: UpdateState[] = [];
    const flow = new UpdateFlow(n, () => ({ apiUrl: "u", apiKey: "k" }), () => seen.push(flow.state));
    flow.state = st({ info: info({ available: true, version: "0.4.0" }) });
    const done = flow.install();
    await vi.waitFor(() => expect(document.querySelector("dialog")).not.toBeNull());
    const dialog = document.querySelector("dialog")!;
    expect(dialog.textContent).toContain("Aggiornamento non riuscito");
    expect(dialog.textContent).toContain("firma non valida");
    expect(dialog.textContent).toContain("L'app installata non è stata modificata. Riprova più tardi.");
    expect(seen.some((s) => s.phase === "installing" && s.downloaded === 50 && s.total === 100)).toBe(true);
    expect(flow.state).toMatchObject({ phase: "error", error: "firma non valida" });
    expect(flow.state.info?.available).toBe(false);
    expect(n.listeners.get("update-progress")?.size).toBe(0);
    (dialog.querySelector("button") as HTMLButtonElement).click();
    await done;
    expect(n.calls).toEqual(["update_install", "update_check"]);
    expect(flow.state.phase).toBe("idle");
  });

  it("a copy installed by the package manager says where its updates come from instead of asking to retry", async () => {
    const n = fakeNative({
      update_check: async () => info({ available: true, version: "0.4.0" }),
      update_install: async () => {
        throw new Error(kManagedCopyError);
      },
    });
    const flow = new UpdateFlow(n, () => ({ apiUrl: "u", apiKey: "k" }), () => {});
    flow.state = st({ info: info({ available: true, version: "0.4.0" }) });
    const done = flow.install();
    await vi.waitFor(() => expect(document.querySelector("dialog")).not.toBeNull());
    const dialog = document.querySelector("dialog")!;
    expect(dialog.querySelector("h2")?.textContent).toBe("Aggiornamento dal gestore dei pacchetti");
    expect(dialog.textContent).toContain(kManagedCopyError);
    expect(dialog.textContent).toContain("Installa il nuovo pacchetto con il gestore dei pacchetti del sistema");
    expect(dialog.textContent).not.toContain("Riprova più tardi");
    (dialog.querySelector("button") as HTMLButtonElement).click();
    await done;
    // The newer version is still announced after the new check.
    expect(n.calls).toEqual(["update_install", "update_check"]);
    expect(flow.state.info?.available).toBe(true);
  });

  it("offers a found release with its notes, sanitised", async () => {
    const n = fakeNative({ update_install: () => new Promise(() => {}) });
    const flow = new UpdateFlow(n, () => ({ apiUrl: "u", apiKey: "k" }), () => {});
    flow.state = st({ info: info({ available: true, version: "0.4.0", notes: "**Novità** <img src=x onerror=alert(1)>" }) });
    const offered = flow.offer();
    const dialog = document.querySelector("dialog")!;
    expect(dialog.querySelector("h2")?.textContent).toBe("Nuova versione v0.4.0");
    expect(dialog.textContent).toContain("Versione installata: v0.3.0");
    expect(dialog.querySelector("strong")?.textContent).toBe("Novità");
    // HTML in the notes stays text: no element is made of it.
    expect(dialog.querySelector("img")).toBeNull();
    expect(dialog.querySelector(".release-notes")?.textContent).toContain("<img src=x onerror=alert(1)>");
    const later = [...dialog.querySelectorAll("button")].find((b) => b.textContent === "Più tardi")!;
    later.click();
    await offered;
    expect(n.calls).toEqual([]);

    const again = flow.offer();
    // A click on the backdrop (the dialog element itself) counts as "later".
    document.querySelector("dialog")!.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    await again;
    expect(n.calls).toEqual([]);
  });
});
