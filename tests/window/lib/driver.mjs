// The real window under WebDriver: Debian's WebKitWebDriver starts
// build/norva-desktop with --automation and drives the window's own web view.
// Every product start gets fresh HOME and data directories.

import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { Capabilities, WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

export const repoRoot = resolve(fileURLToPath(new URL("../../..", import.meta.url)));
export const executable = process.env.NORVA_DESKTOP ?? join(repoRoot, "build/norva-desktop");
export const driverProgram = process.env.NORVA_WEBKIT_DRIVER ?? "WebKitWebDriver";

/** Resolves once `check` returns a truthy value; generous deadlines, short polls. */
export async function waitFor(what, check, { timeoutMs = 30_000, everyMs = 100 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ""}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

function killGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // already gone
  }
}

async function freePort() {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });
}

/** The environment the product runs in: the display, a private home and nothing secret. */
export function productEnvironment(home) {
  const env = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    DISPLAY: process.env.DISPLAY ?? "",
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_RUNTIME_DIR: home,
    // No accessibility bus under Xvfb; GTK would only warn about it.
    NO_AT_BRIDGE: "1",
    LANG: "C.UTF-8",
  };
  for (const name of ["NORVA_RESOURCE_DIR", "DBUS_SESSION_BUS_ADDRESS"]) {
    if (process.env[name]) env[name] = process.env[name];
  }
  return env;
}

/**
 * Starts WebKitWebDriver on a free loopback port. Returns its address and a
 * stop function; the product it launches inherits `env`.
 */
export async function startDriver(env) {
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    // A process group of its own: the product it launches goes with it on stop.
    const child = spawn(driverProgram, [`--port=${port}`, "--host=local"], {
      env,
      stdio: ["ignore", "ignore", "pipe"],
      detached: true,
    });
    let stderr = "";
    child.stderr.on("data", (c) => (stderr = (stderr + c.toString()).slice(-4000)));
    let exited = false;
    child.once("exit", () => (exited = true));
    const url = `http://127.0.0.1:${port}`;
    try {
      await waitFor("WebKitWebDriver to listen", async () => {
        if (exited) throw new Error(`WebKitWebDriver ended: ${stderr.trim()}`);
        const res = await fetch(`${url}/status`);
        return res.ok;
      }, { timeoutMs: 30_000 });
    } catch (e) {
      killGroup(child, "SIGKILL");
      // Another program may have taken the port between our look and the driver's bind.
      if (attempt < 3) continue;
      throw e;
    }
    const stop = async () => {
      killGroup(child, "SIGTERM");
      await waitFor("WebKitWebDriver to end", () => exited, { timeoutMs: 10_000 }).catch(() => {});
      killGroup(child, "SIGKILL");
    };
    return { url, stop, stderr: () => stderr };
  }
}

/** The capabilities that make WebKitWebDriver start the product. */
export function productCapabilities(args = ["--automation"]) {
  return new Capabilities({
    "webkitgtk:browserOptions": { binary: executable, args },
  });
}

export class SessionNotStarted extends Error {
  constructor(ms) {
    super(`no WebDriver session ${typeof ms === "number" ? `within ${ms} ms` : "before the caller gave up"}`);
  }
}

/**
 * One product start under WebDriver. `close()` ends the session (the window
 * closes and the product exits), stops the driver and removes the home.
 */
export async function openWindow({ args, env: extraEnv = {}, sessionTimeoutMs = 120_000, giveUp = null } = {}) {
  const home = mkdtempSync(join(tmpdir(), "norva-window-"));
  const env = { ...productEnvironment(home), ...extraEnv };
  const driver = await startDriver(env);
  let session;
  try {
    session = WebDriver.createSession(new Executor(new HttpClient(driver.url)), productCapabilities(args));
    // A product that never answers the automation request leaves the driver
    // waiting for good: the deadline turns that into a failure.
    // `giveUp`, when given, resolves when the caller stops waiting earlier.
    let timer;
    const deadline = new Promise((_, fail) => {
      timer = setTimeout(() => fail(new SessionNotStarted(sessionTimeoutMs)), sessionTimeoutMs);
      giveUp?.then((ms) => fail(new SessionNotStarted(ms)), fail);
    });
    try {
      await Promise.race([session.getSession(), deadline]);
    } finally {
      clearTimeout(timer);
    }
  } catch (e) {
    await driver.stop();
    rmSync(home, { recursive: true, force: true });
    throw e;
  }
  await session.manage().setTimeouts({ script: 120_000, pageLoad: 60_000, implicit: 0 });
  const close = async () => {
    await session.quit().catch(() => {});
    await driver.stop();
    rmSync(home, { recursive: true, force: true });
  };
  return { session, home, env, close };
}

/** `norva-desktop invoke`, in the same environment as the window, for comparison. */
export function invoke(env, cmd, args = {}) {
  const r = spawnSync(executable, ["invoke", cmd, JSON.stringify(args)], { env, encoding: "utf8", timeout: 120_000 });
  if (r.status === 0) return { ok: true, result: JSON.parse(r.stdout) };
  return { ok: false, error: r.stderr.trim().split("\n").filter((l) => !l.startsWith("{")).join("\n") };
}
