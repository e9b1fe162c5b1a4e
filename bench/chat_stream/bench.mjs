// A long streamed answer in "Chat", in Chromium against `serve` and the
// development control plane: 4,000 tokens at 200 tokens/s through the
// session's gateway. Measured in the page while it streams:
//   - from each chunk's arrival to the first frame after the page changed
//     (one frame is the budget: the token is on screen at the next paint);
//   - main-thread tasks longer than 50 ms (Chromium's long-task observer);
//   - nodes removed from the conversation (a rebuild per token removes them
//     all every time; growing in place removes none).
// Baselines measured in the same run: the idle page (frame period, long
// tasks at rest), the same stream shown the naive way (the conversation's
// HTML rebuilt at every token), and the same stream only counted (the floor
// a loaded machine gives any page).
//   bench/chat_stream/run.sh [tokens] [tokens_per_second]

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { loadavg, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const { chromium } = createRequire(join(repoRoot, "tests/e2e/package.json"))("playwright-core");
const tokens = Number(process.argv[2] ?? 4000);
const tps = Number(process.argv[3] ?? 200);
const key = `ncp_${"be0c".repeat(16)}`;
const kIdleMs = 3000;

const tmp = mkdtempSync(join(tmpdir(), "norva-chat-bench-"));
const children = [];

function firstLine(child, what) {
  return new Promise((ok, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error(`${what} printed no address within 30 s`)), 30_000);
    child.once("exit", (code) => fail(new Error(`${what} exited with ${code}`)));
    child.stdout.on("data", (chunk) => {
      out += chunk.toString();
      const nl = out.indexOf("\n");
      if (nl >= 0) {
        clearTimeout(timer);
        ok(out.slice(0, nl).trim());
      }
    });
  });
}

async function startDevCp() {
  const seed = {
    accounts: [{ email: "bench@norva.local", password: "norva-bench", display_name: "Bench", verified: true, wallet_usd: 100, api_key: key, org: "", role: "owner" }],
    sessions: [{ owner: "bench@norva.local", recipe_id: "qwen3-32b-vast-bf16", dry_run: true, age_s: 3600 }],
    model_server: { tokens_per_second: tps, answer_tokens: tokens },
  };
  writeFileSync(join(tmp, "seed.json"), JSON.stringify(seed));
  const child = spawn(join(repoRoot, "build/norva-dev-cp"), ["--port", "0", "--seed", join(tmp, "seed.json"), "--quiet"], { stdio: ["ignore", "pipe", "ignore"] });
  children.push(child);
  return firstLine(child, "norva-dev-cp");
}

async function startServe() {
  const home = join(tmp, "home");
  const child = spawn(join(repoRoot, "build/norva-desktop"), ["serve", "--port", "0"], {
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: home, XDG_DATA_HOME: join(home, "data") },
    stdio: ["ignore", "pipe", "ignore"],
  });
  children.push(child);
  const url = await firstLine(child, "serve");
  const u = new URL(url);
  return { url, origin: u.origin, token: new URLSearchParams(u.hash.slice(1)).get("token") };
}

// In every page: chunk arrivals (wrapping the stream reader), DOM changes,
// frames and long tasks, recorded only between start() and stop().
const probe = `(() => {
  const rec = { on: false, arrivals: [], mutations: [], frames: [], longTasks: [], removed: 0, added: 0, textChanges: 0 };
  window.__bench = rec;
  const read = ReadableStreamDefaultReader.prototype.read;
  ReadableStreamDefaultReader.prototype.read = function () {
    return read.call(this).then((r) => {
      if (rec.on && !r.done && r.value && r.value.byteLength > 0) rec.arrivals.push(performance.now());
      return r;
    });
  };
  const frame = () => {
    if (rec.on) rec.frames.push(performance.now());
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (rec.on) rec.longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: "longtask" });
  } catch {}
  rec.watch = (el) => {
    new MutationObserver((records) => {
      if (!rec.on) return;
      rec.mutations.push(performance.now());
      for (const r of records) {
        rec.removed += r.removedNodes.length;
        rec.added += r.addedNodes.length;
        if (r.type === "characterData") rec.textChanges++;
      }
    }).observe(el, { childList: true, subtree: true, characterData: true });
  };
})()`;

// Per chunk: time to the first frame that follows the page's change.
const analyse = `(() => {
  const r = window.__bench;
  const frames = r.frames;
  const period = (() => {
    const d = [];
    for (let i = 1; i < frames.length; i++) d.push(frames[i] - frames[i - 1]);
    d.sort((a, b) => a - b);
    return d.length ? d[d.length >> 1] : 16.7;
  })();
  const lat = [];
  const dom = [];
  let m = 0, f = 0;
  for (const a of r.arrivals) {
    while (m < r.mutations.length && r.mutations[m] < a) m++;
    if (m >= r.mutations.length) break;
    const changed = r.mutations[m];
    while (f < frames.length && frames[f] < changed) f++;
    if (f >= frames.length) break;
    lat.push(frames[f] - a);
    dom.push(changed - a);
  }
  lat.sort((a, b) => a - b);
  dom.sort((a, b) => a - b);
  const q = (p) => (lat.length ? lat[Math.min(lat.length - 1, Math.floor(p * lat.length))] : NaN);
  return {
    chunks: r.arrivals.length,
    measured: lat.length,
    period,
    p50: q(0.5), p95: q(0.95), max: lat.length ? lat[lat.length - 1] : NaN,
    withinFrame: lat.filter((x) => x <= period + 2).length,
    domP50: dom.length ? dom[dom.length >> 1] : NaN,
    domMax: dom.length ? dom[dom.length - 1] : NaN,
    longTasks: r.longTasks.length,
    longestTask: r.longTasks.length ? Math.max(...r.longTasks.map((t) => t.duration)) : 0,
    // Tasks that began before the first chunk (sending) or after the last one (the closing render).
    longOutside: r.arrivals.length ? r.longTasks.filter((t) => t.start < r.arrivals[0] || t.start > r.arrivals[r.arrivals.length - 1]).length : 0,
    removed: r.removed, added: r.added, textChanges: r.textChanges,
  };
})()`;

// The naive way, for comparison: the same stream, the whole conversation's HTML rebuilt at every token.
// mode "rebuild": the conversation's HTML rebuilt at every token; "count":
// one number updated per token, the floor this machine gives any page
// reading the same stream.
const naive = (sessionId, key, tokens, mode) => `(async () => {
  const r = window.__bench;
  document.body.innerHTML = '<div id="log"></div>';
  const log = document.getElementById("log");
  r.watch(log);
  const esc = (t) => t.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  const res = await fetch("/m/${sessionId}/v1/chat/completions", {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: "Bearer ${key}" },
    body: JSON.stringify({ model: "qwen3-32b", messages: [{ role: "user", content: "Scrivi a lungo" }], max_tokens: ${tokens + 96}, stream: true, enable_thinking: false, chat_template_kwargs: { enable_thinking: false } }),
  });
  r.on = true;
  const reader = res.body.getReader();
  const dec = new TextDecoder();
  let buf = "", text = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buf += dec.decode(value, { stream: true });
    let nl;
    while ((nl = buf.indexOf("\\n")) >= 0) {
      const line = buf.slice(0, nl).trim();
      buf = buf.slice(nl + 1);
      if (!line.startsWith("data:") || line.includes("[DONE]")) continue;
      try {
        const d = JSON.parse(line.slice(5)).choices?.[0]?.delta?.content;
        if (d) {
          text += d;
          if ("${mode}" === "count") log.textContent = String(text.length);
          else log.innerHTML = '<div class="msg"><p>Tu</p><div>Scrivi a lungo</div></div><div class="msg"><p>Modello</p><div>' + esc(text).split("\\n\\n").map((p) => "<p>" + p + "</p>").join("") + "</div></div>";
        }
      } catch {}
    }
  }
  await new Promise((ok) => setTimeout(ok, 200));
  r.on = false;
  return text.length;
})()`;

function printProfile(profile) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const dt = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; i++) {
    const n = byId.get(profile.samples[i]);
    const cf = n.callFrame;
    const name = `${cf.functionName || "(anonymous)"} ${cf.url.split("/").pop()}:${cf.lineNumber}`;
    self.set(name, (self.get(name) ?? 0) + (dt[i] ?? 0) / 1000);
  }
  const top = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 15);
  console.log("  main-thread profile while streaming (self time):");
  for (const [name, t] of top) console.log(`    ${t.toFixed(0).padStart(7)} ms  ${name}`);
}

function ms(v) {
  return Number.isFinite(v) ? `${v.toFixed(1)} ms` : "—";
}

const cleanup = () => {
  for (const c of children) if (c.exitCode === null) c.kill("SIGTERM");
  rmSync(tmp, { recursive: true, force: true });
};

try {
  const cpUrl = await startDevCp();
  const serve = await startServe();
  const browser = await chromium.launch({
    executablePath: process.env.NORVA_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  try {
    const context = await browser.newContext({ locale: "it-IT", viewport: { width: 1180, height: 780 } });
    await context.addInitScript(probe);
    const page = await context.newPage();
    await page.goto(serve.url);
    await page.getByRole("button", { name: "Vai al login" }).click();
    await page.getByLabel("Server").selectOption({ label: "Altro URL…" });
    await page.getByLabel("URL del control plane").fill(cpUrl);
    await page.getByLabel("Email", { exact: true }).fill("bench@norva.local");
    await page.getByLabel("Password", { exact: true }).fill("norva-bench");
    await page.locator("form button[type=submit]").click();
    await page.locator(".who").waitFor({ timeout: 60_000 });
    await page.getByRole("button", { name: "Chat", exact: true }).click();
    await page.locator('#chat-target option[value="session:1"]').waitFor({ state: "attached", timeout: 30_000 });
    await page.getByLabel("Modello", { exact: true }).selectOption("session:1");
    await page.getByLabel("Ragionamento").selectOption("off");
    await page.getByLabel("Token massimi").selectOption("4096");
    await page.evaluate(() => window.__bench.watch(document.querySelector(".chat-log")));

    // Idle baseline: the same page at rest.
    await page.evaluate(() => (window.__bench.on = true));
    await page.waitForTimeout(kIdleMs);
    await page.evaluate(() => (window.__bench.on = false));
    const idle = await page.evaluate(analyse);
    await page.evaluate(() => Object.assign(window.__bench, { arrivals: [], mutations: [], frames: [], longTasks: [], removed: 0, added: 0, textChanges: 0 }));

    // The chat: streaming starts with the first chunk of the answer.
    await page.getByLabel("Messaggio").fill("Scrivi a lungo");
    // NORVA_BENCH_PROFILE=1 prints where the main thread spent its time while streaming.
    const cdp = process.env.NORVA_BENCH_PROFILE ? await context.newCDPSession(page) : null;
    if (cdp) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 500 });
      await cdp.send("Profiler.start");
    }
    await page.evaluate(() => (window.__bench.on = true));
    const t0 = Date.now();
    await page.getByRole("button", { name: "Invia" }).click();
    await page.locator('.chat-assistant[aria-busy="false"]').waitFor({ timeout: 20 * 60_000 });
    const seconds = (Date.now() - t0) / 1000;
    await page.evaluate(() => (window.__bench.on = false));
    const chat = await page.evaluate(analyse);
    if (cdp) printProfile((await cdp.send("Profiler.stop")).profile);
    const shown = await page.evaluate(() => ({
      error: document.querySelector(".chat-error")?.textContent ?? "",
      chars: document.querySelector(".chat-answer")?.textContent?.length ?? 0,
      blocks: document.querySelectorAll(".chat-block").length,
    }));
    if (shown.error) throw new Error(`the chat failed: ${shown.error}`);

    // Naive baseline: a page on the control plane's own origin, same stream.
    const other = await context.newPage();
    await other.goto(`${cpUrl}/dev/outbox`);
    const naiveChars = await other.evaluate(naive(1, key, tokens, "rebuild"));
    const rebuild = await other.evaluate(analyse);
    const floorPage = await context.newPage();
    await floorPage.goto(`${cpUrl}/dev/outbox`);
    await floorPage.evaluate(naive(1, key, tokens, "count"));
    const floor = await floorPage.evaluate(analyse);

    await fetch(`${serve.origin}/__bridge/invoke`, {
      method: "POST",
      headers: { Authorization: `Bearer ${serve.token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ cmd: "gateway_stop", args: { port: null } }),
    }).catch(() => {});

    const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : "—");
    console.log(`Chat streaming: ${tokens} tokens at ${tps} tokens/s through the gateway, Chromium headless (load average ${loadavg().map((l) => l.toFixed(1)).join(" ")})`);
    console.log(`  answer: ${shown.chars} characters in ${shown.blocks} Markdown blocks, ${seconds.toFixed(1)} s; naive page read ${naiveChars} characters`);
    console.log(`  frame period: idle ${ms(idle.period)}, while streaming ${ms(chat.period)}, naive ${ms(rebuild.period)}`);
    console.log(`  chunk → screen: ${chat.measured}/${chat.chunks} chunks, p50 ${ms(chat.p50)}  p95 ${ms(chat.p95)}  max ${ms(chat.max)}; within one frame: ${chat.withinFrame} (${((100 * chat.withinFrame) / Math.max(1, chat.measured)).toFixed(1)}%)`);
    console.log(`  chunk → page changed (same task): p50 ${ms(chat.domP50)}  max ${ms(chat.domMax)}; within one frame means the next frame starts at most one period + 2 ms after the chunk`);
    console.log(`  naive rebuild:  ${rebuild.measured}/${rebuild.chunks} chunks, p50 ${ms(rebuild.p50)}  p95 ${ms(rebuild.p95)}  max ${ms(rebuild.max)}; within one frame: ${rebuild.withinFrame} (${((100 * rebuild.withinFrame) / Math.max(1, rebuild.measured)).toFixed(1)}%)`);
    console.log(`  count only:     ${floor.measured}/${floor.chunks} chunks, p50 ${ms(floor.p50)}  p95 ${ms(floor.p95)}  max ${ms(floor.max)}; within one frame: ${floor.withinFrame} (${((100 * floor.withinFrame) / Math.max(1, floor.measured)).toFixed(1)}%)`);
    console.log(`  tasks over 50 ms: chat ${chat.longTasks} (longest ${ms(chat.longestTask)}; ${chat.longOutside} of them before the first or after the last chunk), idle ${idle.longTasks} in ${kIdleMs / 1000} s, naive ${rebuild.longTasks} (longest ${ms(rebuild.longestTask)}), count only ${floor.longTasks} (longest ${ms(floor.longestTask)})`);
    console.log(`  conversation nodes: chat removed ${chat.removed}, added ${chat.added}, text changes ${chat.textChanges}; naive removed ${rebuild.removed}, added ${rebuild.added}`);
    console.log(`  ratios chat / naive: p95 latency ${ratio(chat.p95, rebuild.p95)}, removed nodes ${ratio(chat.removed, rebuild.removed)}, long tasks ${ratio(chat.longTasks, rebuild.longTasks)}`);
    console.log(`  ratios chat / count only: p95 latency ${ratio(chat.p95, floor.p95)}, long tasks ${ratio(chat.longTasks, floor.longTasks)}; chat p95 / idle frame ${ratio(chat.p95, idle.period)}`);
  } finally {
    await browser.close();
  }
} finally {
  cleanup();
}
