// The page's form controls in Chromium: drawn by the page, text at 4.5:1 or
// more as painted. The window suite (tests/window/) checks the same in WebKitGTK.
import type { Locator, Page } from "@playwright/test";
import { test, expect } from "./fixtures";
// @ts-expect-error plain JavaScript shared with the window suite
import { decodePng, paintedTextContrast, contrastRatio, parseCssColor, hex } from "../window/lib/contrast.mjs";

const kMin = 4.5;

/** Contrast of the select's shown value as painted, and its computed appearance. */
async function selectContrast(page: Page, select: Locator) {
  const box = await select.evaluate((el: HTMLSelectElement) => {
    const s = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    const px = (v: string) => parseFloat(v) || 0;
    const ctx = document.createElement("canvas").getContext("2d")!;
    ctx.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    return {
      x: r.left + px(s.borderLeftWidth) + px(s.paddingLeft),
      y: r.top + px(s.borderTopWidth),
      width: Math.min(ctx.measureText(el.selectedOptions[0]?.text ?? "").width, r.width),
      height: r.height - px(s.borderTopWidth) - px(s.borderBottomWidth),
      appearance: s.getPropertyValue("appearance"),
      color: s.color,
      background: s.backgroundColor,
    };
  });
  const image = decodePng(await page.screenshot());
  const painted = paintedTextContrast(image, box);
  const computed = contrastRatio(parseCssColor(box.color).rgb, parseCssColor(box.background).rgb);
  return { painted, computed, appearance: box.appearance };
}

test.describe("form controls", () => {
  test('the "Lingua" selector is drawn by the page and readable in both languages', async ({ page, serve }) => {
    await page.goto(serve.url);
    for (const [label, lang] of [["Lingua", "en"], ["Language", "it"]] as const) {
      const select = page.getByLabel(label, { exact: true });
      const c = await selectContrast(page, select);
      const what = `${label}: painted ${hex(c.painted.text)} on ${hex(c.painted.field)} (${c.painted.ratio.toFixed(2)}:1), computed ${c.computed.toFixed(2)}:1`;
      expect(c.appearance, what).toBe("none");
      expect(c.painted.ratio, what).toBeGreaterThanOrEqual(kMin);
      expect(c.computed, what).toBeGreaterThanOrEqual(kMin);
      await select.selectOption(lang);
      await expect(page.locator("html")).toHaveAttribute("lang", lang);
    }
  });

  test("the login page's fields, selects and check boxes are drawn by the page", async ({ page, serve }) => {
    await page.goto(serve.url);
    await page.getByRole("button", { name: "Vai al login" }).click();
    await expect(page.getByLabel("Password", { exact: true })).toBeVisible();
    const appearances = await page
      .locator("main select, main input:not([type=hidden]), main textarea")
      .evaluateAll((els) => els.filter((e) => (e as HTMLElement).offsetParent !== null).map((e) => `${e.id}: ${getComputedStyle(e).getPropertyValue("appearance")}`));
    expect(appearances.length).toBeGreaterThan(0);
    expect(appearances.filter((a) => !a.endsWith(": none"))).toEqual([]);
    const server = await selectContrast(page, page.getByLabel("Server", { exact: true }));
    expect(server.painted.ratio).toBeGreaterThanOrEqual(kMin);
  });
});
