// What the suite does inside the page: collect script errors, wait for the
// page to settle, walk the sidebar, run axe, read the form controls' colours.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { By } from "selenium-webdriver";
import { contrastRatio, decodePng, paintedTextContrast, parseCssColor } from "./contrast.mjs";

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

export const kAxeTags = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];
export const kMinTextContrast = 4.5;

/**
 * Records window errors, failed resources and unhandled rejections of the page
 * in window.__windowSuiteErrors. A canary thrown by a script of the page itself
 * proves that the page's own errors reach the collector in this engine.
 */
export async function installErrorCollector(session) {
  await session.executeScript(() => {
    if (window.__windowSuiteErrors) return;
    const errors = [];
    window.__windowSuiteErrors = errors;
    window.addEventListener(
      "error",
      (e) => {
        if (e instanceof ErrorEvent) {
          errors.push(`error: ${e.message} (${e.filename}:${e.lineno})`);
        } else if (e.target && e.target !== window) {
          const t = e.target;
          errors.push(`resource failed: <${t.tagName?.toLowerCase()}> ${t.src || t.href || ""}`);
        }
      },
      true,
    );
    window.addEventListener("unhandledrejection", (e) => {
      // WebKit's stack has the frames only, not the message.
      const r = e.reason;
      errors.push(`unhandled rejection: ${r instanceof Error ? `${r.name}: ${r.message}\n${r.stack ?? ""}` : String(r)}`);
    });
  });
  await session.executeScript(() => {
    const s = document.createElement("script");
    s.textContent =
      "setTimeout(() => { throw new Error('window-suite canary'); });" +
      "Promise.reject(new Error('window-suite canary rejection'));";
    document.head.append(s);
    s.remove();
  });
  const seen = await session.wait(
    async () => {
      const errors = await collectedErrors(session);
      return errors.some((e) => e.includes("window-suite canary rejection")) && errors.some((e) => /error: .*window-suite canary/.test(e)) && errors;
    },
    30_000,
    "the error collector did not see the canary error and rejection thrown by the page",
  );
  await session.executeScript(() => window.__windowSuiteErrors.splice(0));
  return seen;
}

export async function collectedErrors(session) {
  return session.executeScript(() => [...(window.__windowSuiteErrors ?? [])]);
}

/** Waits until the DOM has not changed for `quietMs` (views may fill in after answers arrive). */
export async function waitQuiet(session, { quietMs = 400, timeoutMs = 30_000 } = {}) {
  return session.executeAsyncScript(
    (quiet, limit, done) => {
      let last = performance.now();
      const start = last;
      const observer = new MutationObserver(() => (last = performance.now()));
      observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
      const tick = () => {
        const now = performance.now();
        if (now - last >= quiet || now - start > limit) {
          observer.disconnect();
          done(now - last >= quiet);
          return;
        }
        setTimeout(tick, 50);
      };
      tick();
    },
    quietMs,
    timeoutMs,
  );
}

// The sidebar: the page's navigation landmark, one button per view in a list.
const kSidebarButtons = "nav ul button, nav ol button";

/** Labels of the sidebar's view buttons, in order, as shown. */
export async function sidebarLabels(session) {
  return session.executeScript(
    (sel) => [...document.querySelectorAll(sel)].map((b) => b.textContent.replace(/\s+/g, " ").trim()),
    kSidebarButtons,
  );
}

/** Clicks the sidebar's `index`th view button and waits until it is the current view and the page settled. */
export async function openSidebarView(session, index) {
  const buttons = await session.findElements(By.css(kSidebarButtons));
  if (index >= buttons.length) throw new Error(`sidebar has ${buttons.length} buttons, wanted #${index}`);
  await buttons[index].click();
  await session.wait(
    () =>
      session.executeScript(
        (sel, i) => document.querySelectorAll(sel)[i]?.getAttribute("aria-current") === "page",
        kSidebarButtons,
        index,
      ),
    60_000,
    `sidebar button #${index} did not become the current view`,
  );
  await waitQuiet(session);
}

/** axe-core in the page: serious and critical WCAG A/AA findings, as readable lines. */
export async function axeFindings(session) {
  const present = await session.executeScript(() => typeof window.axe === "object");
  if (!present) await session.executeScript(`${axeSource}\n;window.axe = window.axe || axe;`);
  const r = await session.executeAsyncScript(
    (tags, done) => {
      window.axe
        .run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] })
        .then(
          (res) =>
            done({
              findings: res.violations
                .filter((v) => v.impact === "serious" || v.impact === "critical")
                .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`),
            }),
          (e) => done({ error: String(e && e.stack ? e.stack : e) }),
        );
    },
    kAxeTags,
  );
  if (r.error) throw new Error(`axe failed in the page: ${r.error}`);
  return r.findings;
}

/** The form control whose label reads one of `texts`, as a user finds it. */
export async function labelledControl(session, ...texts) {
  const el = await session.executeScript((wanted) => {
    for (const label of document.querySelectorAll("label")) {
      const text = label.textContent.replace(/\s+/g, " ").trim();
      if (wanted.includes(text) && label.control) return label.control;
    }
    return null;
  }, texts);
  if (!el) throw new Error(`no control labelled ${texts.map((t) => `"${t}"`).join(" or ")}`);
  return el;
}

/** The select labelled "Lingua" (or "Language" once the page shows English). */
export function languageSelect(session) {
  return labelledControl(session, "Lingua", "Language");
}

/** Picks a language in the "Lingua" selector, as a user does, and waits for the page to show it. */
export async function chooseLanguage(session, lang) {
  const select = await languageSelect(session);
  await select.findElement(By.css(`option[value="${lang}"]`)).click();
  await session.wait(
    () => session.executeScript((l) => document.documentElement.lang === l, lang),
    30_000,
    `the page did not switch to ${lang}`,
  );
  await waitQuiet(session);
}

/**
 * The control's computed colours, the background it is painted on (the first
 * opaque background up the tree) and whether the engine paints it itself: with
 * any appearance but "none", WebKit draws the field from its theme and the
 * computed background says nothing about what the user sees.
 */
export async function computedControlColours(session, element) {
  const c = await session.executeScript((el) => {
    const style = getComputedStyle(el);
    let background = style.backgroundColor;
    for (let n = el; n && n instanceof Element; n = n.parentElement) {
      const b = getComputedStyle(n).backgroundColor;
      if (!/rgba\(.*,\s*0\)$/.test(b) && b !== "transparent") {
        background = b;
        break;
      }
    }
    const appearance = style.getPropertyValue("appearance") || style.getPropertyValue("-webkit-appearance");
    return { color: style.color, background, appearance, tag: el.tagName.toLowerCase(), type: el.type ?? "" };
  }, element);
  const fg = parseCssColor(c.color);
  const bg = parseCssColor(c.background);
  return { ...c, ratio: fg && bg ? contrastRatio(fg.rgb, bg.rgb) : 0 };
}

/**
 * Contrast of the control's text as painted, from a screenshot of the window
 * cropped to the control (WebKitWebDriver's element screenshots come back
 * black here, the window's are right).
 */
export async function paintedControlContrast(session, element) {
  const box = await session.executeScript((el) => {
    el.scrollIntoView({ block: "nearest", inline: "nearest" });
    const s = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    const px = (v) => parseFloat(v) || 0;
    // Only the glyphs of the shown value: the arrow beside them must not pass for text.
    const ctx = document.createElement("canvas").getContext("2d");
    ctx.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    const shown = el instanceof HTMLSelectElement ? (el.selectedOptions[0]?.text ?? "") : el.value;
    return {
      textWidth: ctx.measureText(shown).width,
      viewport: window.innerWidth,
      x: r.left,
      y: r.top,
      width: r.width,
      height: r.height,
      left: px(s.borderLeftWidth) + px(s.paddingLeft),
      right: px(s.borderRightWidth) + px(s.paddingRight),
      top: px(s.borderTopWidth),
      bottom: px(s.borderBottomWidth),
    };
  }, element);
  const image = decodePng(Buffer.from(await session.takeScreenshot(), "base64"));
  const scale = image.width / box.viewport;
  // The text starts after the left border and padding and is as wide as the shown value.
  const region = {
    x: (box.x + box.left) * scale,
    y: (box.y + box.top) * scale,
    width: Math.min(box.textWidth, box.width - box.left - box.right) * scale,
    height: (box.height - box.top - box.bottom) * scale,
  };
  if (region.width < 4) throw new Error("the control shows no text to measure");
  return paintedTextContrast(image, region);
}

/**
 * Every visible form control of the page whose look the page owns: selects,
 * text fields, check boxes and radio buttons. Each must be drawn by the page
 * (appearance none) and text fields must reach the minimum contrast.
 */
export async function formControlFindings(session) {
  const controls = await session.findElements(
    By.css(
      "select, textarea, input:not([type]), input[type=text], input[type=email], input[type=password], input[type=url], input[type=search], input[type=number], input[type=tel], input[type=checkbox], input[type=radio]",
    ),
  );
  const findings = [];
  for (const el of controls) {
    if (!(await el.isDisplayed())) continue;
    const c = await computedControlColours(session, el);
    const name = await session.executeScript(
      (e) => `${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ""}${e.type && e.tagName === "INPUT" ? `[type=${e.type}]` : ""}`,
      el,
    );
    if (c.appearance !== "none") findings.push(`${name}: appearance ${c.appearance}, drawn by the engine's theme`);
    if (c.type !== "checkbox" && c.type !== "radio" && c.ratio < kMinTextContrast) {
      findings.push(`${name}: text ${c.color} on ${c.background} is ${c.ratio.toFixed(2)}:1`);
    }
  }
  return findings;
}
