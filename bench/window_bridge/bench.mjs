// gateway_list round trips from the page: the window's bridge (script message
// handler, reply on the main thread) beside serve's (HTTP on loopback), each
// called from inside its page the way ui/src/native.ts calls it.

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { executable, openWindow, productEnvironment, repoRoot, waitFor } from "../../tests/window/lib/driver.mjs";

const calls = Number(process.argv[2] ?? 200);
const kRounds = 4;
const kWarmUp = 20;
const { chromium } = createRequire(join(repoRoot, "tests/e2e/package.json"))("playwright-core");

// The loop that runs in the page: `call()` is one round trip; times in ms.
// WebKit gives performance.now() in whole milliseconds, too coarse for a
// round trip well under one. So every call starts on a tick of the clock,
// and its end is placed inside its tick by counting spins of a loop until the
// next tick (spins per tick measured just before). Chromium's finer clock
// goes through the same code, and its raw readings come back beside it as a
// check of the interpolation.
const loop = `async (n, call) => {
  const edge = () => {
    const t = performance.now();
    let u = t;
    let spins = 0;
    while (u === t) { u = performance.now(); spins++; }
    return [u, spins, u - t];
  };
  const median = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];
  const ticks = [];
  const spinsPerTick = [];
  for (let i = 0; i < 31; i++) {
    edge();
    const [, spins, tick] = edge();
    ticks.push(tick);
    spinsPerTick.push(spins);
  }
  const tick = median(ticks);
  const rate = median(spinsPerTick) / tick;
  const times = [];
  const raw = [];
  for (let i = 0; i < n; i++) {
    const [t0] = edge();
    const reply = await call();
    const [t1, spins] = edge();
    times.push(t1 - Math.min(spins / rate, tick) - t0);
    raw.push(t1 - t0);
    if (!reply || reply.ok !== true) throw new Error("gateway_list failed: " + JSON.stringify(reply));
  }
  return { times, raw, tick };
}`;

const windowCall = `() => window.webkit.messageHandlers.norva.postMessage({ cmd: "gateway_list", args: {} })`;
const serveCall = (token) => `() => fetch("/__bridge/invoke", {
  method: "POST",
  headers: { Authorization: "Bearer ${token}", "Content-Type": "application/json" },
  body: JSON.stringify({ cmd: "gateway_list", args: {} }),
  cache: "no-store",
}).then((r) => r.json())`;

function percentile(sorted, p) {
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

async function startServe(home) {
  const token = "bench-window-bridge";
  const child = spawn(executable, ["serve", "--port", "0"], {
    env: { ...productEnvironment(home), NORVA_BRIDGE_TOKEN: token },
    stdio: ["ignore", "pipe", "ignore"],
  });
  let out = "";
  child.stdout.on("data", (c) => (out += c.toString()));
  const line = await waitFor("serve's address", () => out.includes("\n") && out.split("\n")[0], { timeoutMs: 30_000 });
  return { child, url: line.trim(), token };
}

const home = mkdtempSync(join(tmpdir(), "norva-bench-"));
const win = await openWindow();
const serve = await startServe(home);
const browser = await chromium.launch({
  executablePath: process.env.NORVA_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1180, height: 780 } });
  await page.goto(serve.url);
  await waitFor("the window's page", () => win.session.executeScript(() => !!window.webkit?.messageHandlers?.norva && document.readyState === "complete"));

  const inWindow = (n) =>
    win.session.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       (${loop})(arguments[0], ${windowCall}).then(done, (e) => done({ error: String(e) }));`,
      n,
    );
  const inChromium = (n) => page.evaluate(`(${loop})(${n}, ${serveCall(serve.token)})`);

  await inWindow(kWarmUp);
  await inChromium(kWarmUp);
  const runs = { window: { times: [], raw: [], tick: 0 }, serve: { times: [], raw: [], tick: 0 } };
  const add = (into, r) => {
    if (r.error) throw new Error(r.error);
    into.times.push(...r.times);
    into.raw.push(...r.raw);
    into.tick = r.tick;
  };
  // Alternating rounds, so that a change of load on the machine meets both.
  const per = Math.ceil(calls / kRounds);
  for (let r = 0; r < kRounds; r++) {
    add(runs.window, await inWindow(per));
    add(runs.serve, await inChromium(per));
  }
  const stats = (list) => {
    const sorted = list.slice(0, calls).sort((a, b) => a - b);
    return { p50: percentile(sorted, 50), p99: percentile(sorted, 99) };
  };
  const w = stats(runs.window.times);
  const s = stats(runs.serve.times);
  const sRaw = stats(runs.serve.raw);
  const wRaw = stats(runs.window.raw);
  const us = (ms) => `${(ms * 1000).toFixed(0).padStart(6)} us`;
  console.log(`gateway_list round trips from the page, ${calls} per front end, ${kRounds} alternated rounds (load average ${loadavg().map((l) => l.toFixed(1)).join(" ")})`);
  console.log(`  window (WebKitGTK, script message handler): p50 ${us(w.p50)}   p99 ${us(w.p99)}   (page clock tick ${us(runs.window.tick)}; raw clock p50 ${us(wRaw.p50)} p99 ${us(wRaw.p99)})`);
  console.log(`  serve  (Chromium, HTTP on loopback):        p50 ${us(s.p50)}   p99 ${us(s.p99)}   (page clock tick ${us(runs.serve.tick)}; raw clock p50 ${us(sRaw.p50)} p99 ${us(sRaw.p99)})`);
  console.log(`  window / serve: p50 ${(w.p50 / s.p50).toFixed(2)}   p99 ${(w.p99 / s.p99).toFixed(2)}`);
} finally {
  await browser.close().catch(() => {});
  serve.child.kill("SIGTERM");
  await win.close();
  rmSync(home, { recursive: true, force: true });
}
