// "Chat", "NAS modelli" and "Stats" rendered by the shell with a stand-in
// control plane and model server: the streamed answer touches only its own
// nodes, server text never becomes HTML, and every text the views write has
// its English rendering.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { english } from "../src/i18n/phrases";
import { normalisePhrase, translatePhrase } from "../src/i18n/translate";
import { kConnectionFailed, kEmptyAnswer, kNoTarget, kNotReadyToSend } from "../src/logic/chat";
import { kServerError } from "../src/logic/chat_stream";
import { kGatewayBypassed, kGatewayStarting, kRetryingUpstream, kUnreadableAnswer } from "../src/flows/chat";
import * as media from "../src/logic/media";
import * as nas from "../src/logic/nas";
import { App } from "../src/shell/app";
import { chatView } from "../src/views/chat";
import { helpView } from "../src/views/help";
import { loginView } from "../src/views/login";
import { nasView } from "../src/views/nas";
import { statsView } from "../src/views/stats";
import { windowNative } from "./helpers/native";
import { freshPage } from "./helpers/page";

const enc = new TextEncoder();

function json(v: unknown, status = 200): Response {
  return new Response(JSON.stringify(v), { status, headers: { "Content-Type": "application/json" } });
}

const sessions = [
  { id: 1, recipe_id: "qwen3-32b", status: "running", publish_ready: true, alias: "qwen3", proxy_upstream: "http://cp.test/m/1/v1", kind: "text" },
  { id: 2, recipe_id: "flux", status: "running", publish_ready: true, alias: "flux", proxy_upstream: "http://cp.test/m/2/v1", kind: "image" },
  { id: 3, recipe_id: "slow", status: "provisioning", publish_ready: false, kind: "text" },
];

/** Controls the model server's stream from the test: each `send` delivers one chunk. */
class StreamControl {
  private ctl: ReadableStreamDefaultController<Uint8Array> | null = null;
  private onOpen: () => void = () => {};
  readonly opened = new Promise<void>((ok) => (this.onOpen = ok));

  response(): Response {
    const body = new ReadableStream<Uint8Array>({
      start: (c) => {
        this.ctl = c;
        this.onOpen();
      },
    });
    return new Response(body, { headers: { "Content-Type": "text/event-stream" } });
  }

  send(text: string): void {
    this.ctl!.enqueue(enc.encode(text));
  }

  close(): void {
    this.ctl!.close();
  }
}

function delta(d: Record<string, unknown>): string {
  return `data: ${JSON.stringify({ choices: [{ delta: d }] })}\n\n`;
}

interface Harness {
  app: App;
  cpCalls: { method: string; path: string; body: string }[];
  modelCalls: string[];
  stream: StreamControl;
}

let root: HTMLElement;
beforeEach(() => {
  root = freshPage();
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/**
 * The window's bridge: secrets in memory, no local inventory, and a gateway
 * that cannot start because the port is taken (the page then probes it).
 */
const desktop = () =>
  windowNative({
    gateway_start: () => {
      throw new Error("Porta già occupata");
    },
  }).native;

async function start(opts: { store?: "running" | "absent"; gateway?: "up" | "down" } = {}): Promise<Harness> {
  const cpCalls: Harness["cpCalls"] = [];
  const modelCalls: string[] = [];
  const h = { cpCalls, modelCalls, stream: new StreamControl() } as Harness;
  const gateway = opts.gateway ?? "down";
  const route = async (url: string, init?: RequestInit): Promise<Response> => {
    const u = new URL(url);
    if (u.hostname === "127.0.0.1") {
      // Local servers and gateways: nothing listens, unless the test says the gateway is up.
      if (gateway === "up" && u.port === "8801" && u.pathname === "/health")
        return json({ ok: true, alias: "qwen3", upstream: "http://cp.test/m/1", session_id: 1, cp_url: "http://cp.test" });
      if (gateway === "up" && u.port === "8801" && u.pathname === "/v1/chat/completions") {
        modelCalls.push(url);
        return h.stream.response();
      }
      throw new TypeError("Failed to fetch");
    }
    if (u.pathname.startsWith("/m/")) {
      modelCalls.push(url);
      if (u.pathname.endsWith("/images/generations")) return json({ data: [{ b64_json: "iVBORw0KGgo=", mime_type: "image/png" }] });
      return h.stream.response();
    }
    cpCalls.push({ method: init?.method ?? "GET", path: u.pathname + u.search, body: typeof init?.body === "string" ? init.body : "" });
    switch (u.pathname) {
      case "/v1/me":
        return json({ email: "demo@norva.local", display_name: "Demo" });
      case "/v1/sessions":
        return json({ sessions });
      case "/v1/catalog/recipes":
        return json({ recipes: [] });
      case "/v1/model-cache":
        return json(
          opts.store === "absent"
            ? { store: { status: "absent" }, entries: [], jobs: [] }
            : {
                store: { status: "running", country: "IT", disk_gb: 500, used_gb: 4, free_gb: 496, usd_h: 0.12 },
                entries: [{ id: 1, repo: "org/model", revision: "main", source: "hub", size_gb: 4, status: "unverified", locations: ["store"] }],
                jobs: [
                  { id: 5, kind: "copy_hub", status: "running", progress: 0.4, bytes_total: 100, bytes_done: 40, eta_s: 30, repo: "org/next" },
                  { id: 4, kind: "verify", status: "failed", error: "checksum", repo: "org/model" },
                ],
              },
        );
      case "/v1/model-cache/instance/countries":
        return json({ countries: [{ code: "IT", name: "Italia", usd_h: 0.12, available: true }] });
      case "/v1/stats/prices":
        return json({
          generated_at: "2026-06-01T00:00:00Z",
          skus: [
            { sku_id: "a", provider: "vast", gpu_name: "RTX 4090", num_gpus: 1, list_usd_h: 0.5, offers_now: 3, min_usd_h: 0.3, median_usd_h: 0.4, max_usd_h: 0.6, mean_usd_h: 0.42, history: [{ date: "2026-05-31", min_usd_h: 0.3, median_usd_h: 0.4, max_usd_h: 0.6 }, { date: "2026-06-01", min_usd_h: 0.35, median_usd_h: 0.45, max_usd_h: 0.6 }] },
          ],
        });
      default:
        if (/^\/v1\/sessions\/\d+\/(bench|usage)$/.test(u.pathname)) return json({});
        return json({ detail: "not found" }, 404);
    }
  };
  const fetchImpl = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => route(String(input), init));
  vi.stubGlobal("fetch", fetchImpl);
  h.app = new App(desktop(), root, [helpView, loginView, chatView, nasView, statsView], fetchImpl);
  await h.app.start();
  await h.app.settings.update({ apiUrl: "http://cp.test", apiKey: "k-test" });
  return h;
}

async function until(check: () => boolean, what: string): Promise<void> {
  await vi.waitFor(() => {
    if (!check()) throw new Error(`waiting for ${what}`);
  }, { timeout: 8000, interval: 10 });
}

const $ = (sel: string) => document.querySelector(sel);

/** Visible texts and read attributes outside `translate="no"`, code and data. */
function pageTexts(): string[] {
  const out = new Set<string>();
  const skipped = (el: Element | null): boolean => {
    for (let e = el; e; e = e.parentElement) if (e.getAttribute("translate") === "no" || ["CODE", "PRE", "SCRIPT", "STYLE", "TEXTAREA"].includes(e.tagName)) return true;
    return false;
  };
  const walker = document.createTreeWalker(document.querySelector("main")!, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.nodeType === Node.TEXT_NODE) {
      if (!skipped(n.parentElement)) out.add(normalisePhrase(n.textContent ?? ""));
    } else {
      const el = n as Element;
      if (skipped(el)) continue;
      for (const a of ["title", "placeholder", "aria-label", "label"]) {
        const v = el.getAttribute(a);
        if (v) out.add(normalisePhrase(v));
      }
    }
  }
  return [...out].filter((t) => /\p{L}/u.test(t));
}

function untranslated(texts: string[]): string[] {
  return texts.filter((t) => translatePhrase(t, english) === null);
}

describe("Chat view", { timeout: 30_000 }, () => {
  it("grows the answer token by token without rebuilding the conversation, and reports afterwards", async () => {
    const h = await start({ gateway: "up" });
    await h.app.navigate("chat");
    await until(() => ($("#chat-target") as HTMLSelectElement | null)?.value === "session:1", "the default target");
    // Local servers found none: only the remote group, with the ready text session chosen.
    expect([...document.querySelectorAll("optgroup")].map((g) => g.getAttribute("label"))).toEqual(["Remote — cloud"]);

    const input = $("#chat-input") as HTMLTextAreaElement;
    input.value = "Ciao <img src=x onerror=alert(1)>";
    input.dispatchEvent(new Event("input", { bubbles: true }));
    await until(() => !($(".chat-compose button[type=submit]") as HTMLButtonElement).disabled, "the send button");
    ($(".chat-compose form, form.chat-compose") as HTMLFormElement).requestSubmit();
    await h.stream.opened;

    const log = $(".chat-log")!;
    const user = $(".chat-user .chat-text")!;
    expect(user.textContent).toBe("Ciao <img src=x onerror=alert(1)>");
    expect(user.querySelector("img")).toBeNull();

    // Removed nodes: the growing block's text segments go when the block is
    // rendered as Markdown (once per block); anything else removed, other than
    // the status note that goes with the first token, is a rebuild.
    let removed = 0;
    let tailSegments = 0;
    let replacedUser = false;
    const watch = new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.removedNodes) {
          if (n.contains(user)) replacedUser = true;
          if (r.target instanceof Element && r.target.closest(".chat-tail")) tailSegments++;
          else if (!(n instanceof Element && n.classList.contains("chat-status"))) removed++;
        }
      }
    });
    watch.observe(log, { childList: true, subtree: true, characterData: true });

    h.stream.send(delta({ reasoning_content: "<b>penso</b> " }));
    for (let i = 0; i < 60; i++) h.stream.send(delta({ content: `parola${i} ` }));
    h.stream.send(delta({ content: "\n\n```js\nconst x = '<script>';\n```\n\nFine **grassetto**" }));
    await until(() => ($(".chat-tail")?.textContent ?? "").includes("Fine **grassetto**"), "the streamed text");
    await Promise.resolve();
    // 62 tokens changed the growing block's text and added finished blocks: nothing else was removed.
    expect(removed).toBe(0);
    expect(tailSegments).toBeLessThanOrEqual(4);
    expect($(".chat-reasoning-text")!.textContent).toBe("<b>penso</b> ");
    expect($(".chat-reasoning b")).toBeNull();
    expect($(".chat-answer pre code")?.textContent).toContain("const x = '<script>';");
    expect($(".chat-answer script")).toBeNull();

    h.stream.send(`data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 7, completion_tokens: 63 } })}\n\ndata: [DONE]\n\n`);
    h.stream.close();
    await until(() => $(".chat-assistant")?.getAttribute("aria-busy") === "false", "the end of the answer");
    expect(replacedUser).toBe(false);
    expect($(".chat-answer strong")?.textContent).toBe("grassetto");
    expect($(".chat-tail")!.textContent).toBe("");
    await until(() => h.cpCalls.some((c) => c.path === "/v1/sessions/1/usage"), "the usage report");
    const bench = h.cpCalls.find((c) => c.path === "/v1/sessions/1/bench")!;
    expect(JSON.parse(bench.body)).toMatchObject({ predicted_n: 63, source: "chat" });
    expect(h.modelCalls).toEqual(["http://127.0.0.1:8801/v1/chat/completions"]);
    watch.disconnect();
  });

  it("a reasoning-only answer is not empty; an answer with nothing is, and a server error is shown as text", async () => {
    const h = await start({ gateway: "up" });
    await h.app.navigate("chat");
    await until(() => ($("#chat-target") as HTMLSelectElement | null)?.value === "session:1", "the default target");
    const ask = async (text: string) => {
      const input = $("#chat-input") as HTMLTextAreaElement;
      input.value = text;
      input.dispatchEvent(new Event("input", { bubbles: true }));
      await until(() => !($(".chat-compose button[type=submit]") as HTMLButtonElement).disabled, "the send button");
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    };
    const answers = () => [...document.querySelectorAll(".chat-assistant")];

    const first = h.stream;
    await ask("uno");
    await first.opened;
    first.send(delta({ reasoning_content: "solo pensiero" }) + "data: [DONE]\n\n");
    first.close();
    await until(() => answers()[0]?.getAttribute("aria-busy") === "false", "the first answer");
    expect(answers()[0]!.querySelector(".chat-status")).toBeNull();
    expect(answers()[0]!.querySelector(".chat-reasoning-text")?.textContent).toBe("solo pensiero");

    h.stream = new StreamControl();
    await ask("due");
    await h.stream.opened;
    h.stream.send("data: [DONE]\n\n");
    h.stream.close();
    await until(() => answers()[1]?.getAttribute("aria-busy") === "false", "the second answer");
    expect(answers()[1]!.querySelector(".chat-status")?.textContent).toBe(kEmptyAnswer);

    h.stream = new StreamControl();
    await ask("tre");
    await h.stream.opened;
    h.stream.send(`data: ${JSON.stringify({ error: { message: "<img src=x onerror=alert(1)>" } })}\n\n`);
    await until(() => answers()[2]?.querySelector(".chat-error") !== null, "the error");
    const error = answers()[2]!.querySelector(".chat-error")!;
    expect(error.textContent).toBe(kServerError("<img src=x onerror=alert(1)>"));
    expect(error.querySelector("img")).toBeNull();
  });

  it("an image model shows the PNG inline; a session still starting cannot be sent to", async () => {
    const h = await start();
    await h.app.navigate("chat", { sessionId: 2 });
    await until(() => ($("#chat-target") as HTMLSelectElement | null)?.value === "session:2", "the preselected session");
    expect($("#chat-reasoning")).toBeNull();
    const input = $("#chat-input") as HTMLTextAreaElement;
    input.value = "un faro";
    input.dispatchEvent(new Event("input", { bubbles: true }));
    await until(() => !($(".chat-compose button[type=submit]") as HTMLButtonElement).disabled, "the button");
    expect($(".chat-compose button[type=submit]")!.textContent).toBe("Genera");
    (document.querySelector("form.chat-compose") as HTMLFormElement).requestSubmit();
    // No gateway answers here: the image comes through the proxy upstream.
    await until(() => $(".chat-media img") !== null, "the picture");
    expect($(".chat-media img")!.getAttribute("src")).toBe("data:image/png;base64,iVBORw0KGgo=");
    expect(h.modelCalls).toEqual(["http://cp.test/m/2/v1/images/generations"]);

    const select = $("#chat-target") as HTMLSelectElement;
    select.value = "session:3";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    await until(() => $(".chat-note")?.textContent?.startsWith("Sessione non ancora pronta") === true, "the note");
    input.value = "ciao";
    input.dispatchEvent(new Event("input", { bubbles: true }));
    await Promise.resolve();
    expect(($(".chat-compose button[type=submit]") as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("texts in English", { timeout: 30_000 }, () => {
  it("every text Chat, NAS modelli and Stats write has an English rendering", async () => {
    const h = await start({ gateway: "up" });
    const seen: string[] = [];
    await h.app.navigate("chat");
    await until(() => ($("#chat-target") as HTMLSelectElement | null)?.value === "session:1", "the chat");
    seen.push(...pageTexts());
    const input = $("#chat-input") as HTMLTextAreaElement;
    input.value = "x";
    input.dispatchEvent(new Event("input", { bubbles: true }));
    await until(() => !($(".chat-compose button[type=submit]") as HTMLButtonElement).disabled, "the button");
    (document.querySelector("form.chat-compose") as HTMLFormElement).requestSubmit();
    await h.stream.opened;
    h.stream.send(delta({ reasoning_content: "r" }) + delta({ content: "c" }));
    await until(() => $(".chat-reasoning") !== null, "the answer");
    seen.push(...pageTexts());
    h.stream.close();
    await until(() => $(".chat-assistant")?.getAttribute("aria-busy") === "false", "the end");

    await h.app.navigate("nas");
    await until(() => $(".nas-table") !== null && $(".nas-job-list") !== null, "the store");
    ($(".nas-browse button") as HTMLButtonElement).click();
    seen.push(...pageTexts());
    await h.app.navigate("stats");
    await until(() => $(".stats-table") !== null, "the statistics");
    seen.push(...pageTexts());
    const absent = await start({ store: "absent" });
    await absent.app.navigate("nas");
    await until(() => $("#nas-country option") !== null, "the creation form");
    seen.push(...pageTexts());

    const messages = [
      kNoTarget,
      kNotReadyToSend,
      kConnectionFailed("http://127.0.0.1:8801/v1"),
      kServerError("boom"),
      kGatewayStarting,
      kGatewayBypassed("Gateway non pronto su :8801 (alias=a, upstream=b)"),
      kRetryingUpstream("http://cp.test/m/1/v1"),
      kUnreadableAnswer,
      "Errore dal server del modello.",
      ...(Object.values(media) as unknown[]).filter((v): v is string => typeof v === "string"),
      ...(Object.values(nas) as unknown[]).filter((v): v is string => typeof v === "string" && /\p{L}{3}/u.test(v)),
    ];
    expect(untranslated([...new Set([...seen, ...messages])])).toEqual([]);
  });
});
