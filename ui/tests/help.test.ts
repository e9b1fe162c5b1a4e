import { describe, expect, it } from "vitest";
import itManual from "../src/help/it.md?raw";
import enManual from "../src/help/en.md?raw";
import { foldText, searchSections, splitSections } from "../src/logic/help";
import { markdownToSafeHtml } from "../src/ui/markdown";

const manual = (lang: string) => (lang === "it" ? itManual : enManual);

describe("built-in manual", () => {
  const sample = "intro ignored\n## Primo\nuno **due**\n\n## Attività\ntre quattro\n";

  it("splits at second-level headings", () => {
    expect(splitSections(sample)).toEqual([
      { id: "help-1", title: "Primo", body: "uno **due**" },
      { id: "help-2", title: "Attività", body: "tre quattro" },
    ]);
  });

  it.each([
    ["", ["Primo", "Attività"]],
    ["attivita", ["Attività"]],
    ["DUE", ["Primo"]],
    ["uno tre", []],
    ["  quattro   tre ", ["Attività"]],
  ])("search %j finds %j", (q, titles) => {
    expect(searchSections(splitSections(sample), q).map((s) => s.title)).toEqual(titles);
  });

  it("exists in both languages with the same sections", () => {
    const it_ = splitSections(manual("it"));
    const en = splitSections(manual("en"));
    expect(it_.length).toBeGreaterThan(3);
    expect(en.length).toBe(it_.length);
    expect(searchSections(it_, "credenziali").length).toBeGreaterThan(0);
    expect(searchSections(en, "credential").length).toBeGreaterThan(0);
  });

  it("folds accents and case", () => expect(foldText("Più ATTIVITÀ")).toBe("piu attivita"));
});

describe("Markdown sanitising", () => {
  const render = (src: string) => {
    const div = document.createElement("div");
    div.innerHTML = markdownToSafeHtml(src);
    return div;
  };

  it.each([
    ["<script>alert(1)</script>x", "script"],
    ['<img src="x" onerror="alert(1)">', "img"],
    ['<a href="x" onclick="y()">z</a>', "a"],
    ['text <iframe src="https://example.org"></iframe> inline', "iframe"],
    ["<div>\n\n**in a block**\n\n</div>", "div div"],
  ])("HTML inside the Markdown is shown as text, never made into elements: %j", (src, tag) => {
    const div = render(src);
    expect(div.querySelector(tag)).toBeNull();
    expect(div.querySelector("[onerror], [onclick]")).toBeNull();
    expect(div.textContent).toContain(src.split("\n")[0]);
  });

  it("a javascript: link loses its address", () => {
    expect(markdownToSafeHtml("[a](javascript:alert(1))")).not.toMatch(/javascript:/);
  });

  it("keeps ordinary formatting and links", () => {
    const html = markdownToSafeHtml("**b** and [site](https://example.org)");
    expect(html).toContain("<strong>b</strong>");
    expect(html).toContain('href="https://example.org"');
  });
});
