// The catalog view in Chromium with a synthetic catalog:
//   node bench/catalog_view.mjs [count] [rounds] [--profile]
// Builds bench/catalog_view/ (the real view, shell and rules) with Vite,
// serves it on loopback, loads it in Debian's Chromium through Playwright
// (installed for the end-to-end tests in tests/e2e) and prints each step's
// median beside a baseline measured in the same page and the view's budget:
// the time to the cards on screen (the first few, drawn at once) and to the
// whole page of cards (the rest follows a frame later). The baseline draws a
// whole page of plain cards: set it beside the whole-page figure as well.
// A benchmark, not a test: it never fails on a timing.
// --profile builds the page unminified and records each timed stretch with
// Chromium's JavaScript profiler, then prints where each step's time went
// (per run: self time and time including callees, by function). The figures
// of a profiled run are slower than a plain run's; compare them with each other.

import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const here = fileURLToPath(new URL(".", import.meta.url));
const uiRoot = resolve(here, "..");
const repoRoot = resolve(uiRoot, "..");
const args = process.argv.slice(2);
const profile = args.includes("--profile");
const [countArg, roundsArg] = args.filter((a) => !a.startsWith("--"));
const count = Number(countArg ?? 5000);
const rounds = Number(roundsArg ?? 15);

const out = mkdtempSync(join(tmpdir(), "norva-bench-catalog-"));
try {
  await build({
    root: join(here, "catalog_view"),
    base: "./",
    logLevel: "warn",
    configFile: false,
    define: { __APP_VERSION__: JSON.stringify("bench") },
    build: { outDir: out, emptyOutDir: true, target: "es2022", minify: !profile },
  });

  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname)).replace(/^\/+/, "") || "index.html";
    const file = join(out, path);
    if (!file.startsWith(out)) return void res.writeHead(403).end();
    try {
      const body = readFileSync(file);
      res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const port = server.address().port;

  // Playwright lives with the end-to-end tests.
  const require = createRequire(join(repoRoot, "tests/e2e/package.json"));
  const { chromium } = require("@playwright/test");
  const browser = await chromium.launch({
    executablePath: process.env.NORVA_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update"],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 }, locale: "it-IT" });
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    const profiles = [];
    if (profile) {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
      cdp.on("Profiler.consoleProfileFinished", (e) => profiles.push(e));
    }
    await page.goto(`http://127.0.0.1:${port}/index.html?count=${count}&rounds=${rounds}${profile ? "&profile=1" : ""}`);
    await page.waitForFunction(() => window.__benchResults !== undefined, undefined, { timeout: 600_000, polling: 250 });
    const results = await page.evaluate(() => window.__benchResults);
    if (!Array.isArray(results)) {
      console.log(errors, await page.evaluate(() => document.body.innerHTML.slice(0, 600)));
      throw new Error(results.error);
    }
    if (errors.length > 0) console.log(`page errors: ${errors.join(" | ")}`);
    console.log(`catalog view in Chromium, ${count} synthetic recipes, median of ${rounds}+ runs (shared machine: compare ratios, not times)`);
    for (const r of results) {
      const ratio = r.medianMs / Math.max(r.baselineMs, 0.01);
      const full = r.fullMs === undefined ? "" : `   whole page ${r.fullMs.toFixed(2)} ms`;
      console.log(
        `  ${r.step.padEnd(42)} ${r.medianMs.toFixed(2).padStart(7)} ms   baseline ${r.baselineMs.toFixed(2).padStart(6)} ms   ratio ${ratio.toFixed(1).padStart(5)}   budget ${String(r.budgetMs).padStart(3)} ms (${((r.medianMs / r.budgetMs) * 100).toFixed(0)}%)${full}   ${r.detail}`,
      );
    }
    if (profile) printProfiles(profiles);
  } finally {
    await browser.close();
    server.close();
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}

// Self and inclusive time by function over every profile of a step, per run.
function printProfiles(profiles) {
  const steps = new Map();
  for (const p of profiles) {
    const list = steps.get(p.title) ?? [];
    list.push(p.profile);
    steps.set(p.title, list);
  }
  const ms = (us) => (us / 1000).toFixed(2).padStart(8);
  for (const [step, list] of steps) {
    const self = new Map();
    const total = new Map();
    let wall = 0;
    for (const prof of list) {
      wall += prof.endTime - prof.startTime;
      const byId = new Map(prof.nodes.map((n) => [n.id, n]));
      const parent = new Map();
      for (const n of prof.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
      const name = (n) => {
        const f = n.callFrame;
        const file = f.url ? f.url.split("/").pop() : "";
        return `${f.functionName || "(anonymous)"}${file ? ` ${file}:${f.lineNumber + 1}` : ""}`;
      };
      for (let i = 0; i < prof.samples.length; i++) {
        const dt = prof.timeDeltas[i + 1] ?? 0;
        let node = byId.get(prof.samples[i]);
        self.set(name(node), (self.get(name(node)) ?? 0) + dt);
        const seen = new Set();
        for (let id = node.id; id !== undefined; id = parent.get(id)) {
          const k = name(byId.get(id));
          if (seen.has(k)) continue;
          seen.add(k);
          total.set(k, (total.get(k) ?? 0) + dt);
        }
      }
    }
    const n = list.length;
    const top = (m, k) => [...m].filter(([f]) => f !== "(root)").sort((a, b) => b[1] - a[1]).slice(0, k);
    console.log(`\nprofile of "${step}": ${n} runs, ${ms(wall / n)} ms each (ms per run)`);
    console.log("  self time:");
    for (const [f, us] of top(self, 25)) console.log(`    ${ms(us / n)}  ${f}`);
    console.log("  including callees:");
    for (const [f, us] of top(total, 70)) console.log(`    ${ms(us / n)}  ${f}`);
  }
}
