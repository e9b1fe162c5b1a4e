import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/shell/app";
import { ViewContext } from "../src/shell/view";
import { Native } from "../src/native";
import { BusyState } from "../src/ui/busy";
import { confirmAction } from "../src/ui/dialog";
import { copyText, kCopyFailed } from "../src/ui/clipboard";

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

function gate() {
  let open: () => void = () => {};
  const opened = new Promise<void>((r) => (open = r));
  return { open, opened };
}

describe("busy state", () => {
  it("refuses a second start of the same operation, lets others run, and clears after a failure", async () => {
    const busy = new BusyState();
    const g = gate();
    const first = busy.run("stop:12", async () => (await g.opened, "fermata"));
    expect(busy.is("stop:12")).toBe(true);
    expect(busy.any.value).toBe(true);
    const fn = vi.fn(async () => "x");
    await expect(busy.run("stop:12", fn)).resolves.toEqual({ ran: false });
    expect(fn).not.toHaveBeenCalled();
    await expect(busy.run("stop:13", fn)).resolves.toEqual({ ran: true, value: "x" });
    g.open();
    await expect(first).resolves.toEqual({ ran: true, value: "fermata" });
    expect(busy.any.value).toBe(false);
    await expect(busy.run("stop:12", async () => Promise.reject(new Error("409: occupata")))).rejects.toThrow("409: occupata");
    expect(busy.is("stop:12")).toBe(false);
  });

  it("a view's poller pauses while any of its operations runs and stops when the view closes", async () => {
    vi.useFakeTimers();
    const app = new App(new Native({ mode: "web", token: null }), document.createElement("div"), []);
    const ctx = new ViewContext(app);
    const call = vi.fn(async () => "ok");
    ctx.poller({ every: 1000, call, onValue: () => {} });
    await vi.advanceTimersByTimeAsync(0);
    expect(call).toHaveBeenCalledTimes(1);
    const g = gate();
    const op = ctx.busy.run("relaunch", () => g.opened);
    await vi.advanceTimersByTimeAsync(5000);
    expect(call).toHaveBeenCalledTimes(1);
    g.open();
    await op;
    await vi.advanceTimersByTimeAsync(0);
    expect(call).toHaveBeenCalledTimes(2);
    ctx.dispose();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(call).toHaveBeenCalledTimes(2);
  });
});

describe("confirmation dialog", () => {
  const buttons = () => [...document.querySelectorAll("dialog button")] as HTMLButtonElement[];

  it.each([
    ["the confirm button", () => buttons().find((b) => b.textContent === "Ferma")!.click(), true],
    ["the cancel button", () => buttons().find((b) => b.textContent === "Annulla")!.click(), false],
    ["a click on the backdrop", () => document.querySelector("dialog")!.dispatchEvent(new MouseEvent("click", { bubbles: true })), false],
    ["Escape", () => document.querySelector("dialog")!.dispatchEvent(new Event("cancel", { cancelable: true })), false],
  ])("answers through %s", async (_, act, want) => {
    const answer = confirmAction({ title: "Fermare la sessione #12?", body: <p>Consumo finora: $1.20</p>, confirmLabel: "Ferma", danger: true });
    const dialog = document.querySelector("dialog")!;
    expect(dialog.getAttribute("aria-label")).toBe("Fermare la sessione #12?");
    expect(dialog.textContent).toContain("Consumo finora: $1.20");
    act();
    await expect(answer).resolves.toBe(want);
    expect(document.querySelector("dialog")).toBeNull();
  });
});

describe("clipboard", () => {
  it("uses the clipboard, falls back to the selection, and reports when neither works", async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await copyText("sk-segreta");
    expect(writeText).toHaveBeenCalledWith("sk-segreta");

    writeText.mockRejectedValueOnce(new Error("denied"));
    let copied = "";
    document.execCommand = vi.fn(() => {
      copied = (document.activeElement as HTMLTextAreaElement | null)?.value ?? (document.querySelector("textarea")?.value ?? "");
      return true;
    });
    await copyText("sk-segreta");
    expect(copied).toBe("sk-segreta");
    // Nothing of the copied text stays in the page.
    expect(document.querySelector("textarea")).toBeNull();

    writeText.mockRejectedValueOnce(new Error("denied"));
    document.execCommand = vi.fn(() => false);
    await expect(copyText("x")).rejects.toThrow(kCopyFailed);
  });
});
