// The page in the real window (WebKitGTK), driven through WebKitWebDriver.
// Run by tests/run-window-webdriver.sh, which provides the display.

import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { By, Key, until } from "selenium-webdriver";
import { execFileSync } from "node:child_process";
import { SessionNotStarted, invoke, openWindow, repoRoot, waitFor } from "./lib/driver.mjs";
import { hex } from "./lib/contrast.mjs";
import { startDevControlPlane } from "./lib/devcp.mjs";
import {
  axeFindings,
  chooseLanguage,
  collectedErrors,
  computedControlColours,
  formControlFindings,
  installErrorCollector,
  kMinTextContrast,
  labelledControl,
  languageSelect,
  openSidebarView,
  paintedControlContrast,
  sidebarLabels,
  waitQuiet,
} from "./lib/page.mjs";

const artifacts = process.env.NORVA_ARTIFACTS ?? join(repoRoot, "build/artifacts");

async function keepScreenshot(session, name) {
  mkdirSync(artifacts, { recursive: true });
  const file = join(artifacts, name);
  writeFileSync(file, Buffer.from(await session.takeScreenshot(), "base64"));
  return file;
}

/** Calls the window's bridge from the page exactly as the page's native door does. */
function callBridge(session, cmd, args) {
  return session.executeAsyncScript(
    (c, a, done) => {
      const handler = window.webkit?.messageHandlers?.norva;
      if (!handler) return done({ missing: true });
      handler.postMessage({ cmd: c, args: a }).then(
        (reply) => done({ reply }),
        (e) => done({ thrown: String(e) }),
      );
    },
    cmd,
    args,
  );
}

/** The selector's contrast, computed and painted; both must reach 4.5:1 and the page must draw it. */
async function assertSelectorReadable(session, language) {
  const select = await languageSelect(session);
  const computed = await computedControlColours(session, select);
  const painted = await paintedControlContrast(session, select);
  const what =
    `${language} selector: computed ${computed.color} on ${computed.background} (${computed.ratio.toFixed(2)}:1, appearance ${computed.appearance}); ` +
    `painted ${hex(painted.text)} on ${hex(painted.field)} (${painted.ratio.toFixed(2)}:1)`;
  const problems = [];
  if (painted.ratio < kMinTextContrast) problems.push(`painted contrast below ${kMinTextContrast}:1`);
  if (computed.ratio < kMinTextContrast) problems.push(`computed contrast below ${kMinTextContrast}:1`);
  // With any other appearance the engine's theme draws the field, and the
  // computed colours are not what the user sees.
  if (computed.appearance !== "none") problems.push("the field is drawn by the engine's theme, not by the page");
  assert.deepEqual(problems, [], what);
  return what;
}

/** Opens every view of the sidebar in turn: script errors, axe findings and form controls drawn by the engine, per view. */
async function walkSidebar(session) {
  const labels = await sidebarLabels(session);
  assert.ok(labels.length > 0, "the sidebar lists no view");
  const problems = [];
  const showingLogin = [];
  for (let i = 0; i < labels.length; i++) {
    await openSidebarView(session, i);
    const errors = await collectedErrors(session);
    await session.executeScript(() => window.__windowSuiteErrors.splice(0));
    for (const e of errors) problems.push(`${labels[i]}: ${e}`);
    for (const f of await axeFindings(session)) problems.push(`${labels[i]}: axe ${f}`);
    for (const f of await formControlFindings(session)) problems.push(`${labels[i]}: ${f}`);
    // A view that needs login shows the login page in its place while signed out.
    if (await session.executeScript(() => document.querySelector("main #login-server") !== null)) showingLogin.push(labels[i]);
  }
  return { labels, problems, showingLogin };
}

/** The name the sidebar shows for the signed-in user, or null. */
function signedInAs(session) {
  return session.executeScript(() => document.querySelector("nav .who")?.textContent.trim() ?? null);
}

function sidebarButton(session, text) {
  return session.findElements(By.xpath(`//nav//button[normalize-space()="${text}"]`));
}

// How long a session took to start in this run: the measure for how long to
// wait before calling a session that never came refused.
let sessionStartMs = 0;

function windowsTitled(title) {
  const tree = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
  return tree.split("\n").filter((l) => l.includes(`"${title}"`)).length;
}

describe("the window under WebDriver", () => {
  let w;
  let session;
  let devCp;

  before(async () => {
    devCp = await startDevControlPlane();
    const started = Date.now();
    w = await openWindow();
    sessionStartMs = Date.now() - started;
    session = w.session;
    await waitFor("the page's sidebar", async () => (await sidebarLabels(session)).length > 0, { timeoutMs: 60_000 });
    await installErrorCollector(session);
    // Xvfb's environment has no Italian locale, so the page starts in English
    // here; the walk and the checks below read the Italian page.
    await chooseLanguage(session, "it");
    assert.deepEqual(await collectedErrors(session), []);
  });

  after(async () => {
    if (session) {
      await keepScreenshot(session, "window-webdriver-last.png").catch(() => {});
    }
    await w?.close();
    await devCp?.stop();
  });

  test("the page loads from norva://app/ with the window's bridge", async () => {
    const url = await session.getCurrentUrl();
    assert.match(url, /^norva:\/\/app\//);
    assert.equal(await session.getTitle(), "NorvaAI Quorvane");
    const page = await session.executeScript(() => ({
      mode: document.documentElement.dataset.mode,
      bridge: typeof window.webkit?.messageHandlers?.norva?.postMessage,
      origin: location.origin,
    }));
    assert.equal(page.mode, "window");
    assert.equal(page.bridge, "function");
  });

  test("native commands round-trip through the window's bridge", async () => {
    // Synchronous (main thread), a worker command (answered from another
    // thread and handed back to the main one), and an unknown command: each
    // answer equals what the same command gives on the command line.
    for (const [cmd, args] of [
      ["gateway_list", {}],
      ["coding_apps_status", {}],
      ["no_such_command", {}],
    ]) {
      const got = await callBridge(session, cmd, args);
      assert.ok(got.reply, `${cmd}: ${JSON.stringify(got)}`);
      assert.deepEqual(got.reply, invoke(w.env, cmd, args), `${cmd} through the window's bridge`);
    }
    assert.deepEqual((await callBridge(session, "gateway_list", {})).reply, { ok: true, result: { gateways: [] } });
    const bad = await callBridge(session, "gateway_stop", { port: "x" });
    assert.equal(bad.reply.ok, false);
    assert.match(bad.reply.error, /port/);
    assert.deepEqual(await collectedErrors(session), []);
  });

  test("every view of the sidebar opens without a script error and without serious accessibility findings", async () => {
    const { labels, problems } = await walkSidebar(session);
    assert.deepEqual(problems, [], `views walked: ${labels.join(", ")}`);
  });

  test("the login page's form controls are drawn by the page, readable and accessible", async () => {
    const [goToLogin] = await session.findElements(By.xpath('//nav//button[normalize-space()="Vai al login"]'));
    assert.ok(goToLogin, 'the sidebar shows "Vai al login" while logged out');
    await goToLogin.click();
    await session.wait(until.elementLocated(By.css('input[type="password"]')), 30_000);
    await waitQuiet(session);
    const problems = [...(await collectedErrors(session)), ...(await formControlFindings(session))];
    for (const f of await axeFindings(session)) problems.push(`axe ${f}`);
    for (const select of await session.findElements(By.css("main select"))) {
      const painted = await paintedControlContrast(session, select);
      if (painted.ratio < kMinTextContrast) problems.push(`a select painted ${hex(painted.text)} on ${hex(painted.field)}`);
    }
    assert.deepEqual(problems, []);
    await keepScreenshot(session, "window-webdriver-login.png");
  });

  test("signs in with the demo key on a control plane typed as another address", async () => {
    // The login page is open (previous test); the stand-in listens on a port of its own.
    const server = await labelledControl(session, "Server");
    await server.findElement(By.xpath('.//option[normalize-space()="Altro URL…"]')).click();
    const address = await labelledControl(session, "URL del control plane");
    await session.wait(until.elementIsVisible(address), 30_000);
    await address.clear();
    await address.sendKeys(devCp.url, Key.TAB); // the address is read when the field is left
    // The button exists only once the stand-in has announced allow_bootstrap to this page.
    const demo = await session.wait(until.elementLocated(By.xpath('//main//button[normalize-space()="Bootstrap demo key"]')), 60_000);
    await session.wait(until.elementIsEnabled(demo), 30_000);
    await demo.click();
    await session.wait(async () => (await signedInAs(session)) === "Demo (chiave bootstrap)", 60_000, "the sidebar does not name the demo user");
    assert.equal((await sidebarButton(session, "Esci")).length, 1);
    assert.equal((await sidebarButton(session, "Vai al login")).length, 0);
    // The page in the window reached the stand-in from norva://app: the key, then the user record with it.
    const log = devCp.log();
    assert.ok(log.includes("GET /v1/auth/public-config 200"), log.join("\n"));
    assert.ok(log.indexOf("POST /v1/bootstrap 200") >= 0, log.join("\n"));
    assert.ok(log.indexOf("GET /v1/me 200") > log.indexOf("POST /v1/bootstrap 200"), log.join("\n"));
    assert.deepEqual(await collectedErrors(session), []);
  });

  test("signed in, every view of the sidebar opens as itself, without a script error or serious accessibility findings", async () => {
    const { labels, problems, showingLogin } = await walkSidebar(session);
    assert.deepEqual(problems, [], `views walked: ${labels.join(", ")}`);
    assert.deepEqual(showingLogin, [], "views that still show the login page although signed in");
    assert.equal(await signedInAs(session), "Demo (chiave bootstrap)");

    const [signOut] = await sidebarButton(session, "Esci");
    await signOut.click();
    await session.wait(async () => (await sidebarButton(session, "Vai al login")).length === 1, 30_000, "signing out");
    assert.equal(await signedInAs(session), null);
    await waitQuiet(session);
    assert.deepEqual(await collectedErrors(session), []);
  });

  test('the "Lingua" selector is readable', async (t) => {
    t.diagnostic(await assertSelectorReadable(session, "Italian"));
    await keepScreenshot(session, "window-webdriver-it.png");
  });

  test("the language switch renders English", async (t) => {
    const before = await sidebarLabels(session);
    await chooseLanguage(session, "en");
    const labels = await sidebarLabels(session);
    assert.equal(labels.length, before.length);
    const guide = before.indexOf("Guida");
    if (guide >= 0) assert.equal(labels[guide], "Help");
    const label = await session.executeScript((el) => el.labels[0]?.textContent.trim(), await languageSelect(session));
    assert.equal(label, "Language");
    t.diagnostic(await assertSelectorReadable(session, "English"));
    assert.deepEqual(await axeFindings(session), []);
    assert.deepEqual(await collectedErrors(session), []);
    await keepScreenshot(session, "window-webdriver-en.png");

    // Back to Italian for whatever runs next.
    await chooseLanguage(session, "it");
  });
});

describe("the window without --automation", () => {
  test("cannot be driven", async () => {
    // The product starts and shows its window, but the driver's request for
    // a session is never answered; five times what a whole session start took
    // above, and at least 20 s, counted from the window's appearance, is long
    // past any answer.
    const grace = Math.max(20_000, 5 * sessionStartMs);
    let mapped;
    const giveUp = new Promise((ok, fail) => {
      mapped = waitFor("the window to be mapped", () => windowsTitled("NorvaAI Quorvane") === 1, { timeoutMs: 120_000 });
      mapped.then(() => setTimeout(() => ok(grace), grace), fail);
    });
    const attempt = openWindow({ args: [], sessionTimeoutMs: 600_000, giveUp });
    await mapped;
    await assert.rejects(attempt, SessionNotStarted);
  });
});
