// The catalog view in a real browser with a synthetic catalog, measured step
// by step. Loaded by bench/catalog_view.ts, which prints the figures; each
// step is set beside a baseline measured in the same page: the least DOM work
// the same step could do (plain elements for the same cards, no framework).

import "../../src/styles.css";
import { render } from "preact";
import { Native } from "../../src/native";
import { App } from "../../src/shell/app";
import type { ViewDef } from "../../src/shell/view";
import { catalogView } from "../../src/views/catalog";
import { checkBundle, type CatalogState } from "../../src/logic/bundle";
import { defaultFilters, type CatalogFilters } from "../../src/logic/filters";
import { readInventory, type Snapshot } from "../../src/logic/inventory";
import { kPageSize } from "../../src/logic/catalog_view";
import { syntheticBundle } from "../synthetic_catalog";

declare global {
  interface Window {
    __benchResults?: BenchResult[] | { error: string };
  }
}

export interface BenchResult {
  step: string;
  budgetMs: number;
  /** To the cards on screen (the first of them, drawn at once). */
  medianMs: number;
  baselineMs: number;
  /** To the whole page of cards (the rest follows a frame later), when that differs. */
  fullMs?: number;
  detail: string;
}

const params = new URLSearchParams(location.search);
const count = Number(params.get("count") ?? 5000);
const rounds = Number(params.get("rounds") ?? 15);
// With ?profile=1 (catalog_view.mjs --profile) every timed stretch is also
// recorded by the JavaScript profiler, under the step's name.
const profiling = params.get("profile") === "1";
const profiler = console as Console & { profile(label: string): void; profileEnd(label: string): void };
const profileStart = (step: string) => void (profiling && profiler.profile(step));
const profileEnd = (step: string) => void (profiling && profiler.profileEnd(step));
const GiB = 1024 ** 3;

const inventory = {
  host: { os: "linux", arch: "x86_64", ram_total_bytes: 64 * GiB, ram_available_bytes: 40 * GiB, disk_available_bytes: 300 * GiB, unified_memory: false, gpus: [{ name: "RTX 4090", total_bytes: 24 * GiB, free_bytes: 22 * GiB }] },
  docker: { available: true, error: null, ram_total_bytes: 16 * GiB, disk_available_bytes: null, containers: [], images: [] },
};

const handler = {
  async postMessage({ cmd }: { cmd: string }) {
    if (cmd === "credential_get") return { ok: true, result: null };
    if (cmd === "catalog_local") return { ok: true, result: null };
    if (cmd === "local_inventory") return { ok: true, result: inventory };
    return { ok: false, error: `no ${cmd} here` };
  },
};

const blank: ViewDef = { id: "help", label: "Guida", needsLogin: false, component: () => <h1>Vuota</h1> };

// A task boundary without the 4 ms clamp of nested timers.
function yieldTask(): Promise<void> {
  return new Promise((resolve) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => resolve();
    ch.port2.postMessage(null);
  });
}

/** Until `done` holds, then a forced layout: what the user sees is drawn. */
async function until(done: () => boolean, what = "the view"): Promise<void> {
  const t0 = performance.now();
  while (!done()) {
    if (performance.now() - t0 > 30_000) throw new Error(`${what}: not there after 30 s`);
    await yieldTask();
  }
  document.body.getBoundingClientRect();
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)]!;
}

const text = syntheticBundle(count);
const checked = checkBundle(text);
if (!checked.ok) throw new Error(checked.error);
const state: CatalogState = { source: "downloaded", version: checked.value.version, sha256: "0".repeat(64), files: checked.value.files };
const root = document.getElementById("app")!;

let previous: App | null = null;

async function freshApp(): Promise<App> {
  // The previous page is taken down the way Preact knows, timers and all.
  if (previous) await previous.navigate("help");
  render(null, root);

  const app = new App(new Native({ mode: "window", token: null, handler }), root, [catalogView, blank]);
  // The page opens on the catalog (the start view), which builds its list:
  // the synthetic files come in once it is closed, so that the cold render
  // below builds the list from them.
  await app.start();
  await app.navigate("help");
  app.catalog.state.value = state;
  previous = app;
  return app;
}

const cards = () => document.querySelectorAll(".recipe-card").length;
const countText = () => document.querySelector(".catalog-count")?.textContent ?? "";

// Plain DOM for n cards of the same shape (heading, ids, badges, verdict
// lines, links): what drawing them costs without any framework or rules.
// They sit below the view, out of sight, and are laid out in full all the
// same (the view's cards skip what is out of sight; these do not).
function plainCards(host: HTMLElement, names: string[]): void {
  const html = names
    .map(
      (n, i) =>
        `<article class="recipe-card" style="content-visibility: visible"><header class="recipe-head"><h3>${n}</h3><p class="recipe-ids muted"><code>syn-${i}</code> · <code>model-${i}</code></p></header>` +
        `<ul class="badges"><li class="badge">Locale nativo</li><li class="badge">ollama</li><li class="badge">text_llm</li><li class="badge">4 stelle su 5</li></ul>` +
        `<section class="fit"><ul class="badges"><li class="badge badge-ok">Risorse locali: compatibile</li><li class="badge badge-ok">Hardware: compatibile</li></ul>` +
        `<p class="fit-note">Piattaforma supportata.</p><ul class="fit-reasons"><li>RAM host: min 8 GiB / disponibile 40 GiB.</li><li>Disco host: min 6 GiB / disponibile 300 GiB.</li></ul></section>` +
        `<div class="recipe-actions"><button class="btn">Verifica server locale esistente</button></div>` +
        `<ul class="recipe-links"><li><a href="https://example.org/w">Pesi del modello</a></li><li><a href="https://example.org/l">Licenza</a></li></ul></article>`,
    )
    .join("");
  host.innerHTML = html;
  document.body.getBoundingClientRect();
}

async function run(): Promise<BenchResult[]> {
  const results: BenchResult[] = [];
  const names = checked.ok ? (checked.value.files["recipes.json"]!.recipes as { display_name: string }[]).slice(0, kPageSize).map((r) => r.display_name) : [];
  const plainHost = document.createElement("div");
  document.body.append(plainHost);
  const baseline = (f: () => void) => {
    const t: number[] = [];
    for (let i = 0; i < rounds; i++) {
      plainHost.replaceChildren();
      const t0 = performance.now();
      f();
      t.push(performance.now() - t0);
    }
    plainHost.replaceChildren();
    return median(t);
  };

  // First render, cold: the catalog's list is built from the bundle's files
  // (every recipe read and merged), filtered, its first page picked in order,
  // judged and drawn.
  {
    const t: number[] = [];
    const full: number[] = [];
    for (let i = 0; i < rounds; i++) {
      const app = await freshApp();
      profileStart("cold");
      const t0 = performance.now();
      const nav = app.navigate("catalog");
      await until(() => cards() > 0, "cold render");
      t.push(performance.now() - t0);
      await until(() => cards() === kPageSize, "cold page");
      full.push(performance.now() - t0);
      profileEnd("cold");
      await nav;
    }
    const b = baseline(() => plainCards(plainHost, names));
    results.push({ step: "first render (list built from the files)", budgetMs: 150, medianMs: median(t), baselineMs: b, fullMs: median(full), detail: `${countText()}` });
  }

  // Opening the view again: the list is kept, only filtering and the page of cards remain.
  const app = await freshApp();
  await app.navigate("catalog");
  await until(() => cards() === kPageSize, "first page");
  {
    const t: number[] = [];
    const full: number[] = [];
    for (let i = 0; i < rounds; i++) {
      await app.navigate("help");
      await until(() => cards() === 0, "leaving");
      profileStart("warm");
      const t0 = performance.now();
      const nav = app.navigate("catalog");
      await until(() => cards() > 0, "warm render");
      t.push(performance.now() - t0);
      await until(() => cards() === kPageSize, "warm page");
      full.push(performance.now() - t0);
      profileEnd("warm");
      await nav;
    }
    const b = baseline(() => plainCards(plainHost, names));
    results.push({ step: "first render (view opened again)", budgetMs: 150, medianMs: median(t), baselineMs: b, fullMs: median(full), detail: "list kept from before" });
  }
  await until(() => (app.catalog.snapshot.current.value?.inventory ?? null) !== null, "snapshot");

  // A filter change or a search, to the updated list and count.
  {
    const variants: Partial<CatalogFilters>[] = [
      { search: "qwen" },
      { search: "" },
      { engine: "vllm", stars: "4+" },
      { deployment: "native" },
      { search: "abli" },
      { type: "text_to_image", advanced: true },
    ];
    const t: number[] = [];
    const full: number[] = [];
    for (let i = 0; i < rounds * variants.length; i++) {
      const before = countText();
      const beforeFirst = document.querySelector(".recipe-card h3")?.textContent;
      const f = { ...defaultFilters(), ...variants[i % variants.length] };
      profileStart("filter");
      const t0 = performance.now();
      app.catalog.filters.value = f;
      await until(() => countText() !== before || document.querySelector(".recipe-card h3")?.textContent !== beforeFirst, `filters ${JSON.stringify(variants[i % variants.length])}`);
      t.push(performance.now() - t0);
      const want = Math.min(kPageSize, Number(/^\d+/.exec(countText())?.[0] ?? 0));
      await until(() => cards() === want, "filtered page");
      full.push(performance.now() - t0);
      profileEnd("filter");
    }
    app.catalog.filters.value = defaultFilters();
    await until(() => cards() === kPageSize, "defaults again");
    const sorted = app.catalog.list.value.sorted("name");
    const b = baseline(() => {
      const hit = sorted.filter((r) => (r.display_name ?? "").includes("Qwen")).slice(0, kPageSize);
      plainCards(plainHost, hit.map((r) => r.display_name ?? r.id));
    });
    results.push({ step: "filter change or search", budgetMs: 30, medianMs: median(t), baselineMs: b, fullMs: median(full), detail: `${variants.length} kinds of change` });
  }

  // The verdict recomputation (every 15 s, and when a snapshot arrives): a new judge for the page of cards.
  {
    const t: number[] = [];
    const snap = app.catalog.snapshot.current.peek()!;
    for (let i = 0; i < rounds * 2; i++) {
      const inv = readInventory({ ...inventory, host: { ...inventory.host, ram_available_bytes: (i % 2 ? 40 : 6) * GiB } })!;
      const next: Snapshot = { ...snap, inventory: inv, at: Date.now() };
      const marker = `RAM host: libera ${i % 2 ? 40 : 6} GiB su 64 GiB`;
      profileStart("verdict");
      const t0 = performance.now();
      app.catalog.snapshot.current.value = next;
      // The summary and the cards are drawn in the same pass.
      await until(() => [...document.querySelectorAll(".resource-lines li")].some((li) => li.textContent === marker), marker);
      t.push(performance.now() - t0);
      profileEnd("verdict");
    }
    plainCards(plainHost, names);
    const lines = [...plainHost.querySelectorAll(".fit .badge, .fit-reasons li")];
    const tb: number[] = [];
    for (let i = 0; i < rounds * 2; i++) {
      const t0 = performance.now();
      for (const el of lines) el.textContent = `${el.textContent?.split(" #")[0]} #${i}`;
      document.body.getBoundingClientRect();
      tb.push(performance.now() - t0);
    }
    const b = median(tb);
    plainHost.replaceChildren();
    results.push({ step: "verdict recomputation", budgetMs: 10, medianMs: median(t), baselineMs: b, detail: `${cards()} cards judged and redrawn` });
  }
  return results;
}

run().then(
  (r) => (window.__benchResults = r),
  (e) => (window.__benchResults = { error: e instanceof Error ? `${e.message}\n${e.stack}` : String(e) }),
);
