import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { english } from "../src/i18n/phrases";
import { translatePhrase } from "../src/i18n/translate";
import { kPreflightExpired } from "../src/logic/agent_env";
import { kInstallUnconfirmed } from "../src/logic/coding_tools";
import { kFinalStateUnknown, kInventoryIdle } from "../src/logic/docker_inventory";
import { kH3Licence } from "../src/logic/local_app";
import { kWaitExpired } from "../src/logic/speech";
import { Native } from "../src/native";
import { App } from "../src/shell/app";
import { kViews } from "../src/views/registry";
import { StatusReads } from "../src/views/local_common";
import { ViewContext } from "../src/shell/view";
import { type Answer, windowNative } from "./helpers/native";
import { freshPage } from "./helpers/page";

vi.setConfig({ testTimeout: 60_000 });

/** A window bridge answering from `answers` (a function may return a promise the test resolves later). */
function bridge(answers: Record<string, Answer>) {
  const { native, calls, count } = windowNative(answers);
  // What the start view asked before the view under test opened does not count.
  (native as Native & { started?: () => void }).started = () => void calls.splice(0);
  return { native, calls, count };
}

function later<T>() {
  let resolve: (v: T) => void = () => {};
  let reject: (e: Error) => void = () => {};
  const promise = new Promise<T>((ok, fail) => ((resolve = ok), (reject = fail)));
  return { promise, resolve, reject };
}

const hex = (c: string) => c.repeat(64);
const GiB = 1024 ** 3;
const host = { os: "linux", arch: "x86_64", ram_total_bytes: 32 * GiB, ram_available_bytes: 16 * GiB, disk_available_bytes: 200 * GiB, unified_memory: false, gpus: [] };

function inventory(over: Record<string, unknown> = {}) {
  return {
    host,
    docker: {
      available: true,
      error: null,
      ram_total_bytes: 8 * GiB,
      disk_available_bytes: null,
      containers: [
        { id: hex("1"), name: "norva-speech-local", image_id: `sha256:${hex("b")}`, image_ref: "norva-speech:local", status: "running", running: true, managed: true, backend: "piper", ports: "127.0.0.1:8789->8789/tcp" },
        { id: hex("2"), name: "pg", image_id: `sha256:${hex("d")}`, image_ref: "postgres:16", status: "exited", running: false, managed: false, backend: null, ports: "" },
      ],
      images: [
        { id: `sha256:${hex("a")}`, tags: ["norva-speech:local"], size_bytes: 200 * 1024 * 1024, in_use: false, managed: true, backend: "piper" },
        { id: `sha256:${hex("b")}`, tags: [], size_bytes: 190 * 1024 * 1024, in_use: true, managed: true, backend: "piper" },
        { id: `sha256:${hex("c")}`, tags: [], size_bytes: null, in_use: false, managed: true, backend: "video-sales-agent" },
        { id: `sha256:${hex("d")}`, tags: ["postgres:16"], size_bytes: 1024, in_use: true, managed: false, backend: null },
      ],
      ...over,
    },
  };
}
const dockerDown = { host, docker: { available: false, error: "Daemon Docker locale non disponibile. Avviare Docker Desktop/Engine e verificare i permessi del socket.", ram_total_bytes: null, disk_available_bytes: null, containers: [], images: [] } };

const hw = { host_os: "linux", docker_local: true, docker_ram_bytes: 8 * GiB, nvidia_runtime: false, nvidia_toolkit: false, gpu0_vram_mib: null };
function piper(over: Record<string, unknown> = {}) {
  return {
    backend: "piper", model_id: null, hardware: hw, local_supported: true, reason: null, installed: true, running: true, url: "http://127.0.0.1:8789",
    status: "running", busy: false, message: null, models: [], inference_validated: false,
    voices: [{ id: "it_IT-paola-medium", name: "Paola", language: "it_IT", installed: true }, { id: "en_GB-alan-medium", name: "Alan", language: "en_GB", installed: false }],
    ...over,
  };
}
const qwenReason = "Qwen locale richiede Linux, NVIDIA Container Toolkit e runtime NVIDIA verificati, GPU con almeno 12 GiB (1.7b) o 8 GiB (0.6b) VRAM. Docker su Mac non supportato. Se non disponibile usare Cloud Resource (nessuna risorsa viene creata automaticamente).";
function qwen(over: Record<string, unknown> = {}) {
  return {
    backend: "qwen3_tts", model_id: "qwen3-tts-customvoice-1.7b", hardware: hw, local_supported: false, reason: qwenReason, installed: false, running: false, url: null,
    status: "not_installed", busy: false, message: null, voices: [], inference_validated: false,
    models: [
      { model_id: "qwen3-tts-customvoice-1.7b", local_supported: false, reason: qwenReason, installed: null },
      { model_id: "qwen3-tts-customvoice-0.6b", local_supported: false, reason: qwenReason, installed: null },
    ],
    ...over,
  };
}

function tool(id: string, over: Record<string, unknown> = {}) {
  const v: Record<string, string> = { opencode: "1.18.29", aider: "0.86.2", continue: "2.0.0", cline: "4.1.17" };
  return { id, name: id, target_version: v[id], installed: false, source: null, installable: true, reason: "Consenso richiesto", busy: false, status: "available", ...over };
}
const tools = () => ["opencode", "aider", "continue", "cline"].map((id) => tool(id));

function agentAnswer(args: Record<string, unknown>, over: Record<string, unknown> = {}) {
  return {
    agent_id: args.agentId, name: "Agno", version: "3.1.10", target: args.target, installed: false, image_id: null, status: "not_installed", busy: false,
    configuration_required: true, agent_running: null, error: null, message: "Immagine assente; nessuna installazione eseguita.", ...over,
  };
}

function everything(): Record<string, Answer> {
  return {
    local_inventory: () => inventory(),
    local_application_status: () => ({ installed: true, running: true, status: "running", url: "http://127.0.0.1:8765", message: "Container avviato; disponibilita UI e inferenza non verificate.", inference_validated: false }),
    speech_status: () => [piper(), qwen()],
    coding_apps_status: () => tools(),
    agent_environment_status: (a) => agentAnswer(a),
  };
}

let root: HTMLElement;
beforeEach(() => {
  root = freshPage();
  // The configurator probes the application's address; nothing answers here.
  vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("offline"))));
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

async function open(native: Native & { started?: () => void }, view: string, params: Record<string, unknown> = {}): Promise<App> {
  const app = new App(native, root, kViews, vi.fn(async () => new Response("{}")));
  await app.start();
  await app.navigate("help");
  native.started?.();
  await app.navigate(view, params);
  return app;
}

const main = () => document.querySelector("main")!;
const button = (name: string) => [...main().querySelectorAll("button")].find((b) => b.textContent?.trim() === name) as HTMLButtonElement | undefined;
const flush = () => vi.advanceTimersByTimeAsync(0);

function setInput(el: HTMLInputElement | HTMLSelectElement, value: string): void {
  el.value = value;
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
}
function tick(el: HTMLInputElement, on = true): void {
  if (el.checked !== on) el.click();
}

/** Every text node and read attribute of the main area that the phrase table would have to translate. */
function shownTexts(): string[] {
  const out: string[] = [];
  const skipped = (el: Element | null): boolean => {
    for (let e = el; e; e = e.parentElement) if (e.getAttribute("translate") === "no" || ["CODE", "SCRIPT", "STYLE"].includes(e.tagName)) return true;
    return false;
  };
  const walker = document.createTreeWalker(main(), NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.nodeType === Node.TEXT_NODE) {
      const t = (n as Text).data.replace(/\s+/g, " ").trim();
      if (t && /[A-Za-zÀ-ÿ]{2}/.test(t) && !skipped(n.parentElement)) out.push(t);
    } else if (!skipped(n as Element)) {
      for (const a of ["title", "placeholder", "aria-label"]) {
        const v = (n as Element).getAttribute(a);
        if (v) out.push(v);
      }
    }
  }
  return out;
}

describe("local runtime views in English", () => {
  it.each([
    ["docker-apps", {}],
    ["docker-config", {}],
    ["speech", {}],
    ["speech", { from: "docker-apps" }],
    ["coding-tools", {}],
    ["agent-environments", {}],
  ])("%s %j: every text has its English rendering, in the desktop app and in a browser", async (view, params) => {
    const missing = new Set<string>();
    for (const native of [bridge(everything()).native, new Native({ mode: "web", token: null })]) {
      await open(native, view, params);
      await vi.waitFor(() => expect(main().querySelector("h1")).not.toBeNull());
      await new Promise((r) => setTimeout(r, 50));
      for (const t of shownTexts()) if (translatePhrase(t, english) === null) missing.add(t);
    }
    expect([...missing]).toEqual([]);
  });
});

describe("status reads around an operation", () => {
  it("sends an operation only when no read is left on the native side, also one whose answer was given up on", async () => {
    vi.useFakeTimers();
    const ctx = new ViewContext(new App(new Native({ mode: "web", token: null }), root, []));
    const reads: ReturnType<typeof later<number>>[] = [];
    const seen: number[] = [];
    const r = new StatusReads(ctx, {
      every: 4_000,
      call: () => {
        reads.push(later<number>());
        return reads[reads.length - 1]!.promise;
      },
      onValue: (v) => seen.push(v),
    });
    r.start();
    const first = later<string>();
    const sent: string[] = [];
    const a = r.around(() => (sent.push("a"), first.promise), 1_000);
    await flush();
    expect(sent).toEqual([]);
    reads[0]!.resolve(0);
    await flush();
    expect(sent).toEqual(["a"]);
    // Reads resume while the operation runs; one is on its way when the answer comes.
    await vi.advanceTimersByTimeAsync(1_000);
    expect(reads).toHaveLength(2);
    first.resolve("fatto");
    await expect(a).resolves.toBe("fatto");
    await flush();
    expect(reads).toHaveLength(3);
    // The second read's answer is dropped, but the native side is still working on it.
    const b = r.around(() => (sent.push("b"), Promise.resolve("ok")), null);
    reads[2]!.resolve(2);
    await flush();
    expect(sent).toEqual(["a"]);
    reads[1]!.resolve(1);
    await expect(b).resolves.toBe("ok");
    expect(sent).toEqual(["a", "b"]);
    // Every one of these reads was overtaken by an operation: none of their answers counts.
    expect(seen).toEqual([]);
    ctx.dispose();
  });
});

describe("Istanze Docker locali", () => {
  it("in a browser shows the view and sends no native command", async () => {
    const native = new Native({ mode: "web", token: null });
    const invoke = vi.spyOn(native, "invoke");
    await open(native, "docker-apps");
    await vi.waitFor(() => expect(main().textContent).toContain("Inventario disponibile solo nell'applicazione desktop."));
    expect(invoke.mock.calls.filter(([cmd]) => !String(cmd).startsWith("credential_"))).toEqual([]);
    expect(button("Aggiorna inventario")?.disabled).toBe(true);
  });

  it("says that Docker is unavailable, and why", async () => {
    await open(bridge({ local_inventory: () => dockerDown }).native, "docker-apps");
    await vi.waitFor(() => expect(main().textContent).toContain("Inventario Docker non disponibile o incompleto."));
    expect(main().textContent).toContain("Daemon Docker locale non disponibile. Avviare Docker Desktop/Engine e verificare i permessi del socket.");
    expect(main().querySelectorAll("table")).toHaveLength(0);
  });

  it("reads every 10 s, holds its reads while a removal runs, and reads again after it", async () => {
    vi.useFakeTimers();
    const removal = later<null>();
    const b = bridge({ local_inventory: () => inventory(), docker_image_remove: () => removal.promise });
    await open(b.native, "docker-apps");
    await flush();
    expect(b.count("local_inventory")).toBe(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(b.count("local_inventory")).toBe(2);

    // The old untagged application image is unused: it may go, after confirmation.
    const row = [...main().querySelectorAll("tbody tr")].find((r) => r.textContent?.includes("cccccccccccc"))!;
    ([...row.querySelectorAll("button")].find((x) => x.textContent === "Elimina immagine...") as HTMLButtonElement).click();
    await flush();
    expect(document.querySelector("dialog")?.textContent).toContain(`Eliminare esattamente l'immagine sha256:${hex("c")} (senza tag)?`);
    ([...document.querySelectorAll("dialog button")].find((x) => x.textContent === "Conferma") as HTMLButtonElement).click();
    await flush();
    expect(b.calls.find((c) => c.cmd === "docker_image_remove")?.args).toEqual({ imageId: `sha256:${hex("c")}` });
    expect(main().textContent).toContain("Rimozione immagine...");
    await vi.advanceTimersByTimeAsync(30_000);
    expect(b.count("local_inventory")).toBe(2);

    removal.resolve(null);
    await flush();
    expect(b.count("local_inventory")).toBe(3);
    expect(main().textContent).toContain("Operazione completata. Volumi e dati conservati.");
    expect(main().textContent).toContain(kInventoryIdle);
  });

  it("an image in use, also by a stopped container, cannot be removed; a failed read after a change says the final state is unknown", async () => {
    vi.useFakeTimers();
    let failing = false;
    const b = bridge({
      local_inventory: () => {
        if (failing) throw new Error("Inventario locale interrotto.");
        return inventory();
      },
      docker_image_update: () => ({ id: `sha256:${hex("e")}`, tags: ["norva-speech:local"], size_bytes: 1, in_use: false, managed: true, backend: "piper" }),
    });
    await open(b.native, "docker-apps");
    await flush();
    const rowOf = (id: string) => [...main().querySelectorAll("table")[1]!.querySelectorAll("tbody tr")].find((r) => r.textContent?.includes(id))!;
    const remove = (id: string) => [...rowOf(id).querySelectorAll("button")].find((x) => x.textContent === "Elimina immagine...") as HTMLButtonElement;
    expect(remove("bbbbbbbbbbbb").disabled).toBe(true);
    expect(remove("aaaaaaaaaaaa").disabled).toBe(false);
    // A foreign image offers nothing.
    expect(rowOf("dddddddddddd").querySelectorAll("button")).toHaveLength(0);

    failing = true;
    ([...rowOf("aaaaaaaaaaaa").querySelectorAll("button")].find((x) => x.textContent === "Aggiorna immagine...") as HTMLButtonElement).click();
    await flush();
    ([...document.querySelectorAll("dialog button")].find((x) => x.textContent === "Conferma") as HTMLButtonElement).click();
    await flush();
    await flush();
    expect(b.calls.find((c) => c.cmd === "docker_image_update")?.args).toEqual({ backend: "piper" });
    expect(main().textContent).toContain("Immagine aggiornata.");
    expect(main().textContent).toContain(kFinalStateUnknown);
  });

  it("a refused removal shows the view's text and the native reason", async () => {
    const b = bridge({
      local_inventory: () => inventory(),
      docker_image_remove: () => {
        throw new Error("Immagine referenziata da un container, anche fermato; rimozione rifiutata.");
      },
    });
    await open(b.native, "docker-apps");
    await vi.waitFor(() => expect(main().querySelectorAll("table")).toHaveLength(2));
    const row = [...main().querySelectorAll("table")[1]!.querySelectorAll("tbody tr")].find((r) => r.textContent?.includes("cccccccccccc"))!;
    ([...row.querySelectorAll("button")].find((x) => x.textContent === "Elimina immagine...") as HTMLButtonElement).click();
    await vi.waitFor(() => expect(document.querySelector("dialog")).not.toBeNull());
    ([...document.querySelectorAll("dialog button")].find((x) => x.textContent === "Conferma") as HTMLButtonElement).click();
    await vi.waitFor(() => expect(main().textContent).toContain("Operazione non riuscita o rifiutata."));
    expect(main().textContent).toContain("Immagine referenziata da un container, anche fermato; rimozione rifiutata.");
  });
});

describe("configurator", () => {
  async function fillForm(video = "acme-video") {
    const set = (id: string, v: string) => setInput(document.getElementById(id) as HTMLInputElement, v);
    set("cfg-planner-url", "https://planner.example.org/v1");
    set("cfg-planner-model", "planner-1");
    set("cfg-planner-key", "sk-planner-secret");
    set("cfg-video-url", "http://localhost:11434/v1");
    set("cfg-video-model", video);
    set("cfg-video-key", "sk-video-secret");
    set("cfg-tts-url", "http://127.0.0.1:8789/v1");
    set("cfg-tts-model", "piper");
    set("cfg-tts-key", "sk-tts-secret");
    await flush();
  }
  const keys = () => ["cfg-planner-key", "cfg-video-key", "cfg-tts-key"].map((id) => (document.getElementById(id) as HTMLInputElement).value);

  it("starts with the form's configuration, keeps polling meanwhile, and empties the keys at once and when the view is left", async () => {
    vi.useFakeTimers();
    const start = later<unknown>();
    let current: unknown = { installed: true, running: false, status: "stopped", url: null, message: null, inference_validated: false };
    const b = bridge({
      local_inventory: () => inventory(),
      local_application_status: () => current,
      local_application_start: () => start.promise,
    });
    const app = await open(b.native, "docker-config");
    await flush();
    await fillForm();
    button("Configura / Avvia Docker")!.click();
    await flush();
    expect(keys()).toEqual(["", "", ""]);
    const sent = b.calls.find((c) => c.cmd === "local_application_start")!.args.config as Record<string, Record<string, string>>;
    expect(sent.planner).toEqual({ base_url: "https://planner.example.org/v1", model: "planner-1", api_key: "sk-planner-secret" });
    expect(sent.port).toBe(8765);
    const before = b.count("local_application_status");
    await vi.advanceTimersByTimeAsync(9_000);
    expect(b.count("local_application_status")).toBeGreaterThan(before);
    expect(main().textContent).toMatch(/Attesa: \d+ s\./);

    current = { installed: true, running: true, status: "running", url: "http://127.0.0.1:8765", message: "Container avviato; disponibilita UI e inferenza non verificate.", inference_validated: false };
    start.resolve(current);
    await flush();
    expect(main().textContent).toContain("Container attivo.");

    setInput(document.getElementById("cfg-video-key") as HTMLInputElement, "sk-typed-again");
    await app.navigate("help");
    await app.navigate("docker-config");
    await flush();
    expect(keys()).toEqual(["", "", ""]);
    expect((document.getElementById("cfg-planner-model") as HTMLInputElement).value).toBe("planner-1");
    expect(document.body.innerHTML).not.toContain("sk-");
  });

  it("refuses an H3 video model without the licence, and offers no start or stop while Docker is unavailable", async () => {
    vi.useFakeTimers();
    const b = bridge({
      local_inventory: () => dockerDown,
      local_application_status: () => {
        throw new Error("Daemon Docker locale non disponibile. Avviare Docker Desktop/Engine e verificare i permessi del socket.");
      },
    });
    await open(b.native, "docker-config");
    await vi.waitFor(() => expect(main().textContent).toContain("Daemon Docker locale non disponibile."));
    expect(button("Configura / Avvia Docker")?.disabled).toBe(true);
    expect(button("Stop Docker")?.disabled).toBe(true);
    expect(button("Apri nel browser esterno")?.disabled).toBe(true);

    const c = bridge({ local_inventory: () => inventory(), local_application_status: () => ({ installed: false, running: false, status: "not_installed", url: null, message: null, inference_validated: false }) });
    await open(c.native, "docker-config");
    await vi.waitFor(() => expect(button("Configura / Avvia Docker")?.disabled).toBe(false));
    await fillForm("acme-H3-large");
    document.querySelector("form")!.dispatchEvent(new Event("submit", { cancelable: true }));
    await vi.waitFor(() => expect(main().textContent).toContain(kH3Licence));
    expect(c.count("local_application_start")).toBe(0);
    // Nothing was sent: the keys are still in the form.
    expect(keys()).toEqual(["sk-planner-secret", "sk-video-secret", "sk-tts-secret"]);
  });
});

describe("Audio e Voci", () => {
  it("keeps reading during an operation, stops waiting visibly after 45 minutes, and takes the answer whenever it comes", async () => {
    vi.useFakeTimers();
    const install = later<unknown>();
    let current = piper({ running: false, status: "stopped", url: null });
    const b = bridge({
      local_inventory: () => inventory(),
      speech_status: () => [current, qwen()],
      speech_install_voice: () => install.promise,
    });
    await open(b.native, "speech");
    await flush();
    setInput(document.getElementById("speech-voice") as HTMLSelectElement, "en_GB-alan-medium");
    const card = main().querySelector(".card")!;
    tick(card.querySelector("input[type=checkbox]") as HTMLInputElement);
    await flush();
    (([...card.querySelectorAll("button")].find((x) => x.textContent === "Installa voce")) as HTMLButtonElement).click();
    await flush();
    expect(b.calls.find((c) => c.cmd === "speech_install_voice")?.args).toEqual({ voiceId: "en_GB-alan-medium", acceptLicense: true });
    expect((card.querySelector("input[type=checkbox]") as HTMLInputElement).checked).toBe(false);
    const reads = b.count("speech_status");
    await vi.advanceTimersByTimeAsync(20_000);
    expect(b.count("speech_status")).toBeGreaterThanOrEqual(reads + 4);
    expect(card.textContent).not.toContain(kWaitExpired);

    // The page's clock jumps past the visible wait; its own timers fire once more.
    vi.setSystemTime(Date.now() + 45 * 60_000);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(card.textContent).toContain(kWaitExpired);
    current = piper({ running: false, status: "stopped", url: null, voices: [{ id: "en_GB-alan-medium", name: "Alan", language: "en_GB", installed: true }] });
    install.resolve(current);
    await flush();
    expect(card.textContent).not.toContain(kWaitExpired);
    expect(card.textContent).toContain("Voci installate: en_GB-alan-medium");
  });

  it("sends an operation only once the status read on its way has ended, and reads again once the operation holds its backend", async () => {
    vi.useFakeTimers();
    let read: ReturnType<typeof later<unknown>> | null = null;
    const b = bridge({
      local_inventory: () => inventory(),
      speech_status: () => {
        read = later<unknown>();
        return read.promise;
      },
      speech_start: () => new Promise(() => {}),
    });
    await open(b.native, "speech");
    await flush();
    read!.resolve([piper({ running: false, status: "stopped", url: null }), qwen()]);
    await vi.advanceTimersByTimeAsync(4_000);
    // A second read is on its way (held by the native side) when Start is pressed.
    expect(b.count("speech_status")).toBe(2);
    const card = main().querySelector(".card")!;
    ([...card.querySelectorAll("button")].find((x) => x.textContent === "Avvia") as HTMLButtonElement).click();
    await flush();
    expect(b.count("speech_start")).toBe(0);
    read!.resolve([piper({ running: false, status: "stopped", url: null }), qwen()]);
    await flush();
    expect(b.calls.find((c) => c.cmd === "speech_start")?.args).toEqual({ backend: "piper" });
    await vi.advanceTimersByTimeAsync(3_900);
    expect(b.count("speech_status")).toBe(2);
    await vi.advanceTimersByTimeAsync(100);
    expect(b.count("speech_status")).toBe(3);
  });

  it("shows both backends, the endpoint and the voices of a running Piper, and nothing to do without Docker", async () => {
    const b = bridge({ ...everything(), speech_voices: () => ({ model: "piper", voices: [{ id: "it_IT-paola-medium", name: "Paola", language: "it_IT", installed: true }] }) });
    await open(b.native, "speech");
    await vi.waitFor(() => expect(main().textContent).toContain("http://127.0.0.1:8789/v1"));
    expect(main().querySelectorAll(".card")).toHaveLength(3);
    expect(main().textContent).toContain("Catalogo di riferimento");
    button("Leggi GET /voices")!.click();
    await vi.waitFor(() => expect(main().querySelector(".voice-list")?.textContent).toBe("it_IT-paola-medium"));

    const down = { ...piper({ status: "error", installed: false, running: false, url: null, local_supported: false, hardware: { ...hw, docker_local: false }, message: "Daemon Docker locale non disponibile." }) };
    await open(bridge({ local_inventory: () => dockerDown, speech_status: () => [down, qwen({ status: "error", hardware: { ...hw, docker_local: false } })] }).native, "speech", { from: "docker-apps" });
    await vi.waitFor(() => expect(main().textContent).toContain("Daemon Docker locale non disponibile."));
    expect(main().querySelector("h1")?.textContent).toBe("Configurazione runtime audio locali");
    expect(main().textContent).not.toContain("Catalogo di riferimento");
    const enabled = [...main().querySelectorAll(".card button")].filter((x) => !(x as HTMLButtonElement).disabled);
    expect(enabled).toEqual([]);
  });
});

describe("coding tools", () => {
  it("installs with both consents, and after an unconfirmed installation never offers it again in this page", async () => {
    vi.useFakeTimers();
    const answer = later<unknown>();
    const b = bridge({ coding_apps_status: () => tools(), coding_app_install: () => answer.promise });
    const app = await open(b.native, "coding-tools", { toolId: "aider" });
    await flush();
    const install = () => button("Installa Aider 0.86.2");
    const boxes = () => [...main().querySelectorAll(".card input[type=checkbox]")] as HTMLInputElement[];
    expect(install()?.disabled).toBe(true);
    tick(boxes()[0]!);
    await flush();
    expect(install()?.disabled).toBe(true);
    tick(boxes()[1]!);
    await flush();
    expect(install()?.disabled).toBe(false);
    install()!.click();
    await flush();
    expect(b.calls.find((c) => c.cmd === "coding_app_install")?.args).toEqual({ appId: "aider", acceptTerms: true });
    expect(boxes().map((x) => x.checked)).toEqual([false, false]);
    // Read again every 2.5 s while the installation runs.
    const reads = b.count("coding_apps_status");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(b.count("coding_apps_status")).toBeGreaterThanOrEqual(reads + 3);

    // An answer about another tool is no confirmation.
    answer.resolve(tool("opencode", { status: "installed", installed: true }));
    await flush();
    expect(main().textContent).toContain(kInstallUnconfirmed);
    const settled = b.count("coding_apps_status");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(b.count("coding_apps_status")).toBe(settled);

    await app.navigate("help");
    await app.navigate("coding-tools", { toolId: "aider" });
    await flush();
    tick(boxes()[0]!);
    tick(boxes()[1]!);
    await flush();
    expect(main().textContent).toContain(kInstallUnconfirmed);
    expect(install()?.disabled).toBe(true);
  });
});

describe("opened from the catalog", () => {
  it("selects the recipe's tool, or its agent and destination (an SSH one is not contacted on entry)", async () => {
    const b = bridge(everything());
    await open(b.native, "coding-tools", { recipeId: "coding-cline" });
    await vi.waitFor(() => expect((document.getElementById("tool-select") as HTMLSelectElement).value).toBe("cline"));
    await open(b.native, "agent-environments", { recipeId: "agent-n8n-ssh" });
    await vi.waitFor(() => expect((document.getElementById("agent-select") as HTMLSelectElement).value).toBe("n8n"));
    expect((document.getElementById("agent-dest") as HTMLSelectElement).value).toBe("ssh");
    expect(document.getElementById("ssh-port")).not.toBeNull();
    expect(b.count("agent_environment_status")).toBe(0);
  });
});

describe("agent environments", () => {
  it("checks the local Docker on entry, drops a late answer after a change, and asks again 1.5 s after a busy answer", async () => {
    vi.useFakeTimers();
    const first = later<unknown>();
    let n = 0;
    const b = bridge({
      agent_environment_status: (a) => {
        n++;
        if (n === 1) return first.promise;
        if (n === 2) return agentAnswer(a, { agent_id: a.agentId, name: "Pi", version: "0.73.1", status: "busy", busy: true, message: "Operazione agent environment in corso; richiesta non avviata e non accodata." });
        return agentAnswer(a, { name: "Pi", version: "0.73.1" });
      },
    });
    await open(b.native, "agent-environments");
    await flush();
    expect(b.calls[0]).toEqual({ cmd: "agent_environment_status", args: { agentId: "agno", target: { kind: "local" } } });
    setInput(document.getElementById("agent-select") as HTMLSelectElement, "pi");
    await flush();
    first.resolve({ agent_id: "agno", name: "Agno", version: "3.1.10", target: { kind: "local" }, installed: true, image_id: `sha256:${hex("a")}`, status: "installed", busy: false, configuration_required: true, agent_running: null, error: null, message: null });
    await flush();
    expect(main().textContent).not.toContain("Immagine installata");

    button("Verifica Docker locale")!.click();
    await flush();
    expect(main().textContent).toContain("Operazione agent environment in corso");
    expect(n).toBe(2);
    await vi.advanceTimersByTimeAsync(1_499);
    expect(n).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(n).toBe(3);
    await flush();
    expect(main().textContent).toContain("Immagine non installata");
    expect(main().textContent).toContain("Verifica valida per altri");
  });

  it("installs only after a fresh check; a confirmation pressed after 60 s is refused and asks for a new check", async () => {
    vi.useFakeTimers();
    const b = bridge({
      agent_environment_status: (a) => agentAnswer(a),
      agent_environment_install: (a) => agentAnswer(a, { installed: true, status: "installed", image_id: `sha256:${hex("f")}`, message: "Immagine verificata; configurazione e onboarding manuali ancora richiesti. Nessun agente avviato." }),
    });
    await open(b.native, "agent-environments");
    await flush();
    const consent = () => main().querySelector(".card input[type=checkbox]") as HTMLInputElement;
    tick(consent());
    await flush();
    button("Installa")!.click();
    await flush();
    expect(main().querySelector(".confirm-panel")?.textContent).toContain("Docker locale su questo computer");
    expect(main().querySelector(".confirm-panel")?.textContent).toContain("norva-agent-agno:3.1.10");
    await vi.advanceTimersByTimeAsync(61_000);
    button("Conferma installazione immagine")!.click();
    await flush();
    expect(main().textContent).toContain(kPreflightExpired);
    expect(b.count("agent_environment_install")).toBe(0);
    expect(button("Installa")?.disabled).toBe(true);

    button("Verifica Docker locale")!.click();
    await flush();
    tick(consent());
    await flush();
    button("Installa")!.click();
    await flush();
    button("Conferma installazione immagine")!.click();
    await flush();
    expect(b.calls.find((c) => c.cmd === "agent_environment_install")?.args).toEqual({ agentId: "agno", target: { kind: "local" }, acceptTerms: true });
    expect(main().textContent).toContain("Primi passi (manuali)");
    expect(main().textContent).toContain("Immagine installata");
  });
});
