import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/shell/app";
import type { ViewDef, ViewProps } from "../src/shell/view";
import { catalogView } from "../src/views/catalog";
import { helpView } from "../src/views/help";
import { loginView } from "../src/views/login";
import { kBlockedActionTitle, kBlockedNotice, kSnapshotMissing } from "../src/logic/fit";
import { kRequiredFiles } from "../src/logic/bundle";
import { english } from "../src/i18n/phrases";
import { translatePhrase } from "../src/i18n/translate";
import { type Answer, windowNative } from "./helpers/native";
import { freshPage } from "./helpers/page";

const GiB = 1024 ** 3;

function bundleText(version: string, recipes: object[]): string {
  const files: Record<string, object> = {};
  for (const f of kRequiredFiles) files[f] = {};
  files["recipes.json"] = { recipes, engines: [{ id: "ollama", label: "Ollama" }] };
  files["recipes_multimodal.json"] = { recipes: [] };
  files["recipes_applications.json"] = { recipes: [] };
  files["recipes_audio.json"] = { recipes: [] };
  files["model_types.json"] = { types: [{ id: "text_llm", label: "LLM testo", description: "" }] };
  return JSON.stringify({ schema: 1, version, files });
}

// The stored bundle the page starts with: one model in three deployments, an
// application, and enough unrelated recipes to need a second page.
const kRecipes = [
  { id: "m-native", model_id: "acme/m", display_name: "Modello M · nativo", engine: "ollama", launch: "local", hardware: { min_ram_gb: 64, min_disk_gb: 1 }, inference_server: { name: "Ollama", platforms: ["linux"], default_port: 11434 } },
  { id: "m-small", model_id: "acme/m", display_name: "Modello M · piccolo", engine: "ollama", launch: "local", hardware: { min_ram_gb: 4, min_disk_gb: 1 }, inference_server: { name: "Ollama", platforms: ["linux"], default_port: 11434 } },
  { id: "m-cloud", model_id: "acme/m", display_name: "Modello M · cloud", engine: "vllm", launch: "vast", rating: { stars: 5 }, hardware: { min_vram_gb: 24, num_gpus: 1 } },
  { id: "app-local", model_id: "acme/app", display_name: "Applicazione locale", engine: "application", launch: "local", application: { runtime: "docker_local_remote_endpoints" }, hardware: { min_ram_gb: 64, min_disk_gb: 5 } },
  ...Array.from({ length: 40 }, (_, i) => ({ id: `filler-${i}`, display_name: `Riempitivo ${i}`, launch: "reference", advanced_only: i === 0, ...(i === 1 ? { model_id: "acme/filler", description: "<b>non HTML</b>" } : {}) })),
];

const kInventory = {
  host: { os: "linux", arch: "x86_64", ram_total_bytes: 32 * GiB, ram_available_bytes: 16 * GiB, disk_available_bytes: 100 * GiB, unified_memory: false, gpus: [] },
  docker: { available: true, error: null, ram_total_bytes: 8 * GiB, disk_available_bytes: null, containers: [], images: [] },
};

const opened: { view: string; params: Record<string, unknown> }[] = [];
const target = (id: string): ViewDef => ({
  id,
  needsLogin: false,
  component: ({ ctx }: ViewProps) => {
    opened.push({ view: id, params: ctx.params });
    return <h1>{id}</h1>;
  },
});

const card = (id: string) => document.getElementById(`recipe-${id.replace(/[^A-Za-z0-9-]/g, (c) => `_${c.charCodeAt(0).toString(16)}`)}`);
const count = () => document.querySelector(".catalog-count")?.textContent;
const reasons = (id: string) => [...(card(id)?.querySelectorAll(".fit-reasons li") ?? [])].map((li) => li.textContent);

async function startCatalog(extra: ViewDef[] = [], answers: Record<string, Answer> = {}, search = "acme/") {
  const { native, count: asked } = windowNative({
    catalog_local: () => ({ version: "2026.11.30.2", sha256: "a".repeat(64), bundle: bundleText("2026.11.30.2", kRecipes) }),
    local_inventory: () => kInventory,
    ...answers,
  });
  const fetchImpl = vi.fn(async () => new Response('{"detail":"no"}', { status: 401 }));
  const app = new App(native, root, [catalogView, helpView, loginView, ...extra], fetchImpl as unknown as typeof fetch);
  app.catalog.filters.value = { ...app.catalog.filters.peek(), search };
  await app.start();
  // The cards are drawn at once; their verdicts follow the snapshot.
  await vi.waitFor(() => {
    expect(app.catalog.snapshot.current.value).not.toBeNull();
    expect(card("m-native")?.querySelector(".fit-reasons")).toBeTruthy();
  });
  return { app, asked, fetchImpl };
}

let root: HTMLElement;
beforeEach(() => {
  root = freshPage();
  opened.length = 0;
  // jsdom lays nothing out.
  Element.prototype.scrollIntoView = vi.fn();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("catalog view", () => {
  it("opens on the stored bundle, judges the cards against the snapshot and blocks what cannot run", async () => {
    const { asked, fetchImpl } = await startCatalog([target("docker-config"), target("cloud")]);
    expect(document.querySelector("main h1")?.textContent).toBe("Catalogo");
    expect(document.querySelector(".catalog-label")?.textContent).toBe("Catalogo v2026.11.30.2");
    // Signed out: nothing is asked of the control plane, and the note says what is shown.
    expect(fetchImpl).not.toHaveBeenCalled();
    expect(document.querySelector(".catalog-source")?.textContent).toContain("è mostrato il catalogo v2026.11.30.2 scaricato e firmato");
    expect(asked("local_inventory")).toBe(1);

    expect(reasons("m-native")).toEqual(["RAM host: min 64 GiB / disponibile 16 GiB.", "Disco host: min 1 GiB / disponibile 100 GiB."]);
    expect(card("m-native")!.querySelector(".fit-blocked")?.textContent).toBe(kBlockedNotice);
    // A native recipe that is blocked is not offered the server check; one that fits is.
    expect(card("m-native")!.textContent).not.toContain("Verifica server locale esistente");
    expect(card("m-small")!.textContent).toContain("Verifica server locale esistente");

    const app = card("app-local")!;
    expect([...app.querySelectorAll(".fit .badge")].map((b) => b.textContent)).toEqual(["Locale Docker", "Risorse locali: insufficiente", "Hardware: compatibile"]);
    const configure = [...app.querySelectorAll("button")].find((b) => b.textContent === "Configura applicazione locale")!;
    expect(configure.disabled).toBe(true);
    expect(configure.title).toBe(kBlockedActionTitle);

    // Names and descriptions from the catalog are text.
    expect(card("filler-1")!.querySelector(".recipe-description")?.textContent).toBe("<b>non HTML</b>");
    expect(card("filler-1")!.querySelector(".recipe-description b")).toBeNull();
    // The cloud recipe is judged through the best local recipe of its model.
    expect(card("m-cloud")!.querySelector(".fit-note")?.textContent).toBe("Giudizio tramite la recipe locale Modello M · piccolo (Locale nativo). Piattaforma supportata.");
  });

  it("filters, searches on Enter, orders, counts and pages", async () => {
    await startCatalog([], {}, "");
    await vi.waitFor(() => expect(document.querySelectorAll(".recipe-card").length).toBe(20));
    const total = Number(/di (\d+) recipe/.exec(count()!)![1]);
    const shownAtFirst = Number(/^(\d+) di/.exec(count()!)![1]);
    expect(total - shownAtFirst).toBeGreaterThan(0); // the advanced filler and built-in references
    expect(document.querySelectorAll(".recipe-card").length).toBe(20);
    (document.querySelector(".catalog-more") as HTMLButtonElement).click();
    await vi.waitFor(() => expect(document.querySelectorAll(".recipe-card").length).toBe(Math.min(40, shownAtFirst)));

    const search = document.getElementById("catalog-search") as HTMLInputElement;
    search.value = "modello m";
    search.dispatchEvent(new Event("input", { bubbles: true }));
    // Typing alone does not filter.
    expect(count()).toBe(`${shownAtFirst} di ${total} recipe`);
    search.form!.requestSubmit();
    await vi.waitFor(() => expect(count()).toBe(`3 di ${total} recipe`));

    const order = document.getElementById("catalog-order") as HTMLSelectElement;
    order.value = "stars";
    order.dispatchEvent(new Event("change", { bubbles: true }));
    await vi.waitFor(() => expect(document.querySelector(".recipe-card h3")?.textContent).toBe("Modello M · cloud"));

    const deployment = document.getElementById("catalog-deployment") as HTMLSelectElement;
    deployment.value = "reference";
    deployment.dispatchEvent(new Event("change", { bubbles: true }));
    await vi.waitFor(() => expect(count()).toBe(`0 di ${total} recipe: nessun risultato per questi filtri`));
    // The typed search stays while another filter changes.
    expect(search.value).toBe("modello m");
  });

  it("jumps to another deployment of the model, revealing it when the filters hid it", async () => {
    const { app } = await startCatalog([target("cloud")]);
    app.catalog.filters.value = { ...app.catalog.filters.peek(), deployment: "native" };
    await vi.waitFor(() => expect(card("m-cloud")).toBeNull());
    const jump = [...card("m-native")!.querySelectorAll("button")].find((b) => b.textContent === "Vai a Cloud: Modello M · cloud")!;
    jump.click();
    await vi.waitFor(() => expect(document.activeElement?.id).toBe(card("m-cloud")?.id));
    expect((document.getElementById("catalog-deployment") as HTMLSelectElement).value).toBe("all");

    [...card("m-cloud")!.querySelectorAll("button")].find((b) => b.textContent === "Avvia nel cloud")!.click();
    await vi.waitFor(() => expect(opened).toEqual([{ view: "cloud", params: { recipeId: "m-cloud" } }]));
    // Filters last for the life of the page.
    await app.navigate("catalog");
    await vi.waitFor(() => expect(card("m-cloud")).not.toBeNull());
  });

  it("offers only the actions whose views exist", async () => {
    await startCatalog();
    expect(card("m-cloud")!.textContent).not.toContain("Avvia nel cloud");
    expect(card("app-local")!.textContent).not.toContain("Configura applicazione locale");
  });

  it("works the verdicts out again every 15 s: after 60 s without a new snapshot they turn unknown", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const { asked } = await startCatalog();
    expect(reasons("m-small")).not.toContain(kSnapshotMissing);
    await vi.advanceTimersByTimeAsync(45_000);
    expect(reasons("m-small")).not.toContain(kSnapshotMissing);
    expect(document.querySelector(".resource-lines")?.textContent).not.toContain("OBSOLETA");
    await vi.advanceTimersByTimeAsync(30_000);
    await vi.waitFor(() => expect(reasons("m-small")).toContain(kSnapshotMissing));
    expect(card("m-small")!.querySelector(".fit-state")?.textContent).toBe("Risorse locali: da verificare");
    expect(document.querySelector(".resource-lines")?.textContent).toContain("OBSOLETA");
    expect(asked("local_inventory")).toBe(1);

    // The list worked out again for another filter takes a new snapshot first.
    const order = document.getElementById("catalog-order") as HTMLSelectElement;
    order.value = "stars";
    order.dispatchEvent(new Event("change", { bubbles: true }));
    await vi.waitFor(() => expect(reasons("m-small")).not.toContain(kSnapshotMissing));
    expect(asked("local_inventory")).toBe(2);
    expect(document.querySelector(".resource-lines")?.textContent).not.toContain("OBSOLETA");

    // Left alone, it ages again; "Aggiorna risorse" takes one at any time.
    await vi.advanceTimersByTimeAsync(75_000);
    await vi.waitFor(() => expect(reasons("m-small")).toContain(kSnapshotMissing));
    (([...document.querySelectorAll(".resources button")] as HTMLButtonElement[]).find((b) => b.textContent === "Aggiorna risorse")!).click();
    await vi.waitFor(() => expect(reasons("m-small")).not.toContain(kSnapshotMissing));
    expect(asked("local_inventory")).toBe(3);
  });

  it("a failed inventory leaves every local verdict unknown with its reason", async () => {
    await startCatalog([], {
      local_inventory: () => {
        throw new Error("Inventario locale interrotto.");
      },
    });
    expect(reasons("m-small")).toEqual(["RAM host: min 4 GiB / disponibile n/d.", "Disco host: min 1 GiB / disponibile n/d.", "Inventario locale non disponibile. Riprova con Aggiorna risorse.", kSnapshotMissing]);
    expect(card("m-native")!.querySelector(".fit-blocked")).toBeNull();
  });
});

describe("catalog sync and live catalog", () => {
  it("after sign-in installs the announced bundle; the label, the notice and the open list follow, with the live catalog first", async () => {
    const next = bundleText("2026.12.14.1", [...kRecipes, { id: "new-one", model_id: "acme/new", display_name: "Nuovo modello", launch: "local", engine: "ollama" }]);
    const installs: Record<string, unknown>[] = [];
    const { native } = windowNative({
      catalog_local: () => null,
      local_inventory: () => kInventory,
      catalog_install: (args) => (installs.push(args), { version: "2026.12.14.1", sha256: "b".repeat(64) }),
    });
    const seen: { path: string; auth: string | null }[] = [];
    const fetchImpl = vi.fn(async (url: RequestInfo | URL, init?: RequestInit) => {
      const path = new URL(String(url)).pathname + new URL(String(url)).search;
      seen.push({ path, auth: (init?.headers as Record<string, string> | undefined)?.Authorization ?? null });
      const json = (v: unknown) => new Response(JSON.stringify(v), { status: 200 });
      if (path === "/v1/me") return json({ email: "ada@example.org" });
      if (path === "/v1/catalog/bundle/meta") return json({ source: "remote", version: "2026.12.14.1", sha256: "B".repeat(64), signature: "c2ln" });
      if (path === "/v1/catalog/bundle") return new Response(next, { status: 200 });
      if (path === "/v1/catalog/models?include_advanced=true")
        return json({ models: [{ model_id: "acme/live", alias: "live", display_name: "Dal vivo", recipes: [{ id: "live-1", launch: "vast", engine: "vllm" }] }], model_types: [], engines: [] });
      if (path === "/v1/sessions") return json({ sessions: [{ id: 7, recipe_id: "live-1", status: "running" }] });
      return new Response('{"detail":"not found"}', { status: 404 });
    });
    const app = new App(native, root, [catalogView, helpView, loginView], fetchImpl as unknown as typeof fetch);
    app.catalog.filters.value = { ...app.catalog.filters.peek(), search: "acme/" };
    await app.start();
    await vi.waitFor(() => expect(document.querySelector(".catalog-label")?.textContent).toBe("Catalogo incluso nell'app"));
    expect(seen).toEqual([]);

    await app.loggedInWith("http://127.0.0.1:8787", "cp-key");
    await vi.waitFor(() => expect(document.querySelector(".catalog-label")?.textContent).toBe("Catalogo v2026.12.14.1"));
    expect(document.querySelector(".catalog-label")?.getAttribute("title")).toMatch(/^Catalogo scaricato dal server, firmato e salvato su(l Mac| questo computer)$/);
    expect(installs).toEqual([{ bundle: next, signature: "c2ln", sha256: "B".repeat(64) }]);
    expect(document.querySelector(".toasts")?.textContent).toContain("Catalogo aggiornato: versione 2026.12.14.1, 43 modelli");

    // The list shows the new bundle's recipe and the live catalog's, with its session.
    await vi.waitFor(() => expect(card("new-one")).toBeTruthy());
    await vi.waitFor(() => expect(card("live-1")?.textContent).toContain("Sessione #7: running"));
    expect(document.querySelector(".catalog-source")?.textContent).toBe("Catalogo live del control plane, con le recipe locali e gli elenchi inclusi nell'app.");
    expect(seen.every((s) => s.auth === "Bearer cp-key")).toBe(true);

    // After sign-out the live catalog is gone; the installed bundle stays.
    await app.logout();
    await app.navigate("catalog");
    await vi.waitFor(() => expect(card("new-one")).toBeTruthy());
    expect(card("live-1")).toBeNull();
    expect(document.querySelector(".catalog-label")?.textContent).toBe("Catalogo v2026.12.14.1");
  });
});

describe("catalog view in English", () => {
  it("every text the view writes has an English rendering", async () => {
    const extra = ["coding-tools", "agent-environments", "docker-config", "speech", "cloud"].map(target);
    const { app } = await startCatalog(extra, {}, "");
    app.catalog.filters.value = { ...app.catalog.filters.peek(), advanced: true };
    const more = () => document.querySelector(".catalog-more") as HTMLButtonElement | null;
    while (more()) {
      more()!.click();
      await vi.waitFor(() => expect(document.querySelectorAll(".recipe-card").length).toBeGreaterThan(20));
      await new Promise((r) => setTimeout(r, 0));
    }
    for (const b of document.querySelectorAll<HTMLButtonElement>(".recipe-actions button")) if (b.textContent === "Verifica server locale esistente") b.click();
    await vi.waitFor(() => expect(document.querySelector(".server-check")).not.toBeNull(), { timeout: 5000 });

    const untranslated = new Set<string>();
    const outside = (el: Element | null) => !!el?.closest('[translate="no"], code');
    const walker = document.createTreeWalker(document.querySelector("main")!, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent ?? "";
      if (/\p{L}/u.test(text) && !outside(n.parentElement) && translatePhrase(text, english) === null) untranslated.add(text.trim());
    }
    for (const el of document.querySelectorAll("main [title], main [placeholder], main [aria-label]")) {
      if (outside(el)) continue;
      for (const a of ["title", "placeholder", "aria-label"]) {
        const v = el.getAttribute(a);
        if (v && translatePhrase(v, english) === null) untranslated.add(v);
      }
    }
    expect([...untranslated]).toEqual([]);
  }, 60_000); // every page of the built-in catalog drawn in jsdom, on a shared machine
});

describe("checking an existing local server", () => {
  it("asks the recipe's port on 127.0.0.1 for its models, without credentials, and says what it found", async () => {
    const { fetchImpl } = await startCatalog();
    const asked: { url: string; credentials?: RequestCredentials; auth?: string }[] = [];
    let answer: () => Response = () => new Response(JSON.stringify({ object: "list", data: [{ id: "llama3.1:8b" }, { id: "qwen3:8b" }] }), { status: 200 });
    fetchImpl.mockImplementation((async (url: string, init?: RequestInit) => {
      asked.push({ url: String(url), credentials: init?.credentials, auth: (init?.headers as Record<string, string> | undefined)?.Authorization });
      return answer();
    }) as never);
    const check = () => [...card("m-small")!.querySelectorAll("button")].find((b) => b.textContent === "Verifica server locale esistente")!;
    check().click();
    await vi.waitFor(() =>
      expect(card("m-small")!.querySelector(".server-check")?.textContent).toBe(
        "Server rilevato sulla porta 11434. Modelli esposti: llama3.1:8b, qwen3:8b. Verifica che corrispondano al modello scelto; nessuna inferenza eseguita.",
      ),
    );
    expect(asked).toEqual([{ url: "http://127.0.0.1:11434/v1/models", credentials: "omit", auth: undefined }]);

    answer = () => new Response("no", { status: 502 });
    check().click();
    await vi.waitFor(() =>
      expect(card("m-small")!.querySelector(".server-check")?.textContent).toBe(
        "Server non verificabile sulla porta 11434. Avvia e configura Ollama esternamente, con i pesi del modello. Questa app non installa ne avvia il server nativo.",
      ),
    );
  });
});
