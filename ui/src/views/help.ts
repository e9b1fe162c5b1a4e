// "Guida": the built-in manual, in the page's language, searchable.

import itManual from "../help/it.md?raw";
import enManual from "../help/en.md?raw";
import { searchSections, splitSections } from "../logic/help";
import type { View, ViewContext } from "../shell/view";
import { h } from "../ui/dom";
import { renderMarkdown } from "../ui/markdown";

function render(ctx: ViewContext): void {
  const sections = splitSections(ctx.app.lang === "en" ? enManual : itManual);
  const search = h("input", { id: "help-search", type: "search", placeholder: "Cerca nella guida", autocomplete: "off" });
  const toc = h("ul", { className: "help-toc" });
  const count = h("p", { className: "muted help-count", "aria-live": "polite" });
  const body = h("div", { className: "help-body" });

  const show = () => {
    const found = searchSections(sections, search.value);
    toc.replaceChildren(
      ...found.map((s) =>
        h("li", {}, h("a", { href: `#${s.id}`, translate: "no", onclick: (e: Event) => {
          e.preventDefault();
          document.getElementById(s.id)?.scrollIntoView({ block: "start" });
        } }, s.title)),
      ),
    );
    count.textContent = search.value.trim() ? (found.length === 0 ? "Nessuna sezione corrisponde alla ricerca." : found.length === 1 ? "1 sezione trovata" : `${found.length} sezioni trovate`) : "";
    // The manual is already written in each language: never run it through the phrase table.
    body.replaceChildren(
      ...found.map((s) =>
        h("article", { className: "help-section", id: s.id, translate: "no" }, h("h2", {}, s.title), renderMarkdown(s.body)),
      ),
    );
  };
  search.addEventListener("input", show);
  show();

  ctx.main.replaceChildren(
    h(
      "section",
      { className: "help" },
      h("h1", {}, "Guida"),
      h("div", { className: "field help-search" }, h("label", { for: "help-search" }, "Cerca nella guida"), search),
      count,
      h("div", { className: "help-layout" }, h("nav", { className: "help-nav", "aria-label": "Sezioni della guida" }, toc), body),
    ),
  );
}

export const helpView: View = { id: "help", label: "Guida", needsLogin: false, render };
