// "Local Resource", "Pubblica" and "Account" on a fake control plane, fake
// loopback servers and a fake backend: what they show, what they send, and an
// English phrase for every text they write themselves.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/shell/app";
import { accountView } from "../src/views/account";
import { helpView } from "../src/views/help";
import { localView } from "../src/views/local";
import { loginView } from "../src/views/login";
import { kMaskedKey, publishView } from "../src/views/publish";
import { type Answer, windowNative } from "./helpers/native";
import { freshPage, untranslated } from "./helpers/page";

const kCp = "http://127.0.0.1:8787";
const kKey = "cp-secret-key-123";

interface Seen {
  method: string;
  url: string;
  auth: string | null;
  body: string;
}
type Handler = (body: unknown) => unknown;

function backend(routes: Record<string, Handler>) {
  const seen: Seen[] = [];
  const fetchImpl = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input);
    const method = init?.method ?? "GET";
    const headers = (init?.headers ?? {}) as Record<string, string>;
    seen.push({ method, url, auth: headers.Authorization ?? null, body: String(init?.body ?? "") });
    const u = new URL(url);
    const key = `${method} ${u.origin === kCp ? "" : u.origin}${u.pathname}`;
    const h = routes[key];
    if (!h) {
      if (u.origin !== kCp) throw new TypeError("Failed to fetch");
      return new Response('{"detail":"not found"}', { status: 404 });
    }
    try {
      return Response.json(h(init?.body ? JSON.parse(String(init.body)) : undefined));
    } catch (e) {
      return new Response(String((e as Error).message), { status: 500 });
    }
  });
  return { fetchImpl, seen };
}

const me = { email: "ada@example.org", display_name: "Ada", wallet: { available_usd: 7.5 } };
const sessions = [
  { id: 32, status: "running", publish_ready: true, recipe_id: "qwen-72b", alias: "qwen", proxy_upstream: "http://127.0.0.1:18032/v1", tunnel_token: "tok" },
  { id: 33, status: "running", publish_ready: true, recipe_id: "llava-13b", alias: "llava", proxy_upstream: "http://127.0.0.1:18033" },
  { id: 34, status: "provisioning", publish_ready: false, recipe_id: "qwen-72b", events: ["noleggio GPU", { t: "12:00", message: "avvio server" }] },
];
const recipes = { recipes: [{ id: "qwen-72b", context_window: 32768 }, { id: "llava-13b", opencode: { attachment: true } }] };

// Texts that read the same in English, and outside words the views show as labels.
const kSameInEnglish = ["Local Resource", "Account", "Alias", "Upstream", "Gateway", "Chat", "OpenCode", "OpenCode · M2T", "Log", "Server", "online", "offline", "Email", "Wallet", "Control plane", "http://127.0.0.1:11434/v1"];
const button = (label: string) => [...document.querySelectorAll("main button")].find((b) => b.textContent === label) as HTMLButtonElement | undefined;

let root: HTMLElement;
beforeEach(() => {
  root = freshPage();
});
afterEach(() => vi.restoreAllMocks());

async function open(view: string, routes: Record<string, Handler>, answers: Record<string, Answer>) {
  const cp = backend({ "GET /v1/me": () => me, ...routes });
  const { native, calls } = windowNative(answers, { apiKey: kKey });
  const app = new App(native, root, [helpView, loginView, localView, publishView, accountView], cp.fetchImpl);
  await app.start();
  await app.navigate(view);
  return { app, cp, calls };
}

describe("Pubblica", () => {
  it("lists ready and starting sessions, masks the key, and drives the gateways", async () => {
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const running = new Set<number>([8832]);
    const { cp, calls } = await open(
      "publish",
      { "GET /v1/sessions": () => sessions, "GET /v1/catalog/recipes": () => recipes, "POST /v1/sessions/reconcile": () => ({}) },
      {
        gateway_list: () => ({ gateways: [...running].map((port) => ({ running: true, port, alias: "qwen", upstream: "x" })) }),
        gateway_stop: () => (running.clear(), { running: false, port: 0 }),
      },
    );
    await vi.waitFor(() => expect(document.querySelectorAll("tr[data-session]").length).toBe(2));
    const row32 = document.querySelector('tr[data-session="32"]')!;
    expect(row32.textContent).toContain("http://127.0.0.1:8832/v1");
    expect(row32.textContent).toContain("attivo");
    expect(document.querySelector('tr[data-session="33"]')!.textContent).toContain("non attivo");
    expect(document.querySelector('tr[data-session="33"]')!.textContent).toContain("OpenCode · M2T");
    expect(document.querySelector("main")!.textContent).toContain("Sessioni in avvio");

    const example = document.querySelector(".example-block")!.textContent!;
    expect(example).toBe(`OPENAI_BASE_URL=http://127.0.0.1:8832/v1\nOPENAI_API_KEY=${kMaskedKey}\nOPENAI_MODEL=qwen`);
    expect(document.body.innerHTML).not.toContain(kKey);
    button("Copia chiave")!.click();
    await vi.waitFor(() => expect(writeText).toHaveBeenCalledWith(kKey));

    button("Stop tutti i gateway")!.click();
    await vi.waitFor(() => expect(document.querySelector(".status-line")?.textContent).toBe("tutti i gateway fermati"));
    expect(calls.find((c) => c.cmd === "gateway_stop")?.args).toEqual({ port: null });

    // The local servers were never asked with the account's key.
    expect(cp.seen.filter((r) => !r.url.startsWith(kCp)).every((r) => r.auth === null)).toBe(true);
  });

  it("has English for every text it writes", async () => {
    await open("publish", { "GET /v1/sessions": () => sessions, "GET /v1/catalog/recipes": () => recipes }, { gateway_list: () => ({ gateways: [] }) });
    await vi.waitFor(() => expect(document.querySelectorAll("tr[data-session]").length).toBe(2));
    button("Log")!.click();
    await vi.waitFor(() => expect(document.querySelector(".session-log")).not.toBeNull());
    expect(untranslated().filter((t) => !kSameInEnglish.includes(t))).toEqual([]);
  });
});

describe("Local Resource", () => {
  it("probes the local servers without the key, lists gateways, and falls back when the control plane fails", async () => {
    const { cp } = await open(
      "local",
      {
        "GET /v1/local/resources": () => {
          throw new Error("scan non disponibile su questo control plane, riprovare più tardi per favore grazie mille");
        },
        "GET /v1/settings/ops-agent": () => ({ enabled: false, base_url: "", model: "" }),
        "PUT /v1/settings/ops-agent": () => ({ ok: true }),
        "GET http://127.0.0.1:5001/v1/models": () => ({ data: [{ id: "mistral-7b" }] }),
        "GET http://127.0.0.1:11434/v1/models": () => ({ data: [{ id: "llama3" }, { id: "qwen2" }] }),
      },
      { gateway_list: () => ({ gateways: [{ running: true, port: 8832, alias: "qwen", upstream: "http://127.0.0.1:18032", session_id: 32 }] }) },
    );
    await vi.waitFor(() => expect(document.querySelector(".counters")).not.toBeNull());
    const counters = [...document.querySelectorAll(".counter")].map((c) => c.textContent);
    expect(counters[0]).toBe("2Endpoint online");
    expect(counters[1]).toBe("1Gateway NorvaAI");
    expect(Number(counters[2]!.replace("Recipe locali", ""))).toBeGreaterThan(0);
    const note = document.querySelector(".cp-note")!.textContent!;
    expect(note.startsWith("Scan locale ok · CP: 500: scan non disponibile")).toBe(true);
    expect(note.length).toBe("Scan locale ok · CP: ".length + 80);
    // Online first, then by label.
    expect([...document.querySelectorAll(".endpoints tbody tr")].map((r) => r.getAttribute("data-port"))).toEqual(["11434", "5001", "8080", "1234", "5000", "8000"]);
    expect(document.querySelector(".gateways")!.textContent).toContain("http://127.0.0.1:8832/v1");
    const probes = cp.seen.filter((r) => !r.url.startsWith(kCp));
    expect(probes.length).toBe(6);
    expect(probes.every((r) => r.auth === null)).toBe(true);

    (document.querySelector('.endpoints tr[data-port="11434"] button') as HTMLButtonElement).click();
    await vi.waitFor(() => expect(document.querySelector(".status-line")?.textContent).toBe("Agente ops impostato: http://127.0.0.1:11434/v1 · llama3"));
    const put = cp.seen.find((r) => r.method === "PUT")!;
    expect(JSON.parse(put.body)).toEqual({ enabled: true, base_url: "http://127.0.0.1:11434/v1", model: "llama3" });
    expect(untranslated().filter((t) => !kSameInEnglish.includes(t))).toEqual([]);
  });

  it("without gateways from the backend probes 8788 and 8801-8812, and says where to start one", async () => {
    const { cp } = await open(
      "local",
      { "GET /v1/local/resources": () => ({ recipes: 3, engines: ["ollama"] }) },
      { gateway_list: () => ({ gateways: [] }) },
    );
    await vi.waitFor(() => expect(document.querySelector(".counters")).not.toBeNull());
    const health = cp.seen.filter((r) => r.url.endsWith("/health")).map((r) => Number(new URL(r.url).port));
    expect(health.sort((a, b) => a - b)).toEqual([8788, ...Array.from({ length: 12 }, (_, i) => 8801 + i)]);
    expect(document.querySelector("main")!.textContent).toContain("Nessun gateway NorvaAI in ascolto. Avviane da Pubblica dopo una sessione ready.");
    expect([...document.querySelectorAll(".counter")].map((c) => c.textContent)[2]).toBe("3Recipe locali");
    expect(untranslated().filter((t) => !kSameInEnglish.includes(t))).toEqual([]);
  });
});

describe("Account", () => {
  it("shows profile and wallet, and saves the operations agent after checking it", async () => {
    const { cp } = await open(
      "account",
      {
        "GET /v1/wallet": () => ({ balance_usd: 10, reserved_usd: 2.5, available_usd: 7.5 }),
        "GET /v1/settings/ops-agent": () => ({ enabled: true, base_url: "http://127.0.0.1:11434/v1", model: "llama3" }),
        "PUT /v1/settings/ops-agent": () => ({ ok: true }),
      },
      {},
    );
    await vi.waitFor(() => expect(document.querySelector(".facts")).not.toBeNull());
    const text = document.querySelector("main")!.textContent!;
    for (const t of ["Ada", "ada@example.org", "$7.50", "$10.00", "$2.50"]) expect(text).toContain(t);
    (document.getElementById("ops-url") as HTMLInputElement).value = "javascript:alert(1)";
    document.querySelector(".ops-form")!.dispatchEvent(new Event("submit", { cancelable: true }));
    await vi.waitFor(() => expect(document.querySelector(".ops-form .form-message")?.textContent).toBe("Indirizzo dell'agente operativo non valido: usa un indirizzo http o https."));
    expect(cp.seen.some((r) => r.method === "PUT")).toBe(false);
    (document.getElementById("ops-url") as HTMLInputElement).value = "http://127.0.0.1:1234/v1/";
    document.querySelector(".ops-form")!.dispatchEvent(new Event("submit", { cancelable: true }));
    await vi.waitFor(() => expect(cp.seen.some((r) => r.method === "PUT")).toBe(true));
    expect(JSON.parse(cp.seen.find((r) => r.method === "PUT")!.body)).toEqual({ enabled: true, base_url: "http://127.0.0.1:1234/v1", model: "llama3" });
    expect(untranslated().filter((t) => !kSameInEnglish.includes(t))).toEqual([]);
  });
});
