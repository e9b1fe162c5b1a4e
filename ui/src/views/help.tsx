// "Guida": the built-in manual, in the page's language, searchable.

import { useMemo, useState } from "preact/hooks";
import itManual from "../help/it.md?raw";
import enManual from "../help/en.md?raw";
import { onThisHost } from "../host";
import { searchSections, splitSections } from "../logic/help";
import type { ViewDef, ViewProps } from "../shell/view";
import { Markdown } from "../ui/markdown";

function countText(query: string, found: number): string {
  if (!query.trim()) return "";
  if (found === 0) return "Nessuna sezione corrisponde alla ricerca.";
  return found === 1 ? "1 sezione trovata" : `${found} sezioni trovate`;
}

function Help({ ctx }: ViewProps) {
  const lang = ctx.app.lang.value;
  const sections = useMemo(() => splitSections(onThisHost(lang === "en" ? enManual : itManual)), [lang]);
  const [query, setQuery] = useState("");
  const found = searchSections(sections, query);
  return (
    <section class="help">
      <h1>Guida</h1>
      <div class="field help-search">
        <label for="help-search">Cerca nella guida</label>
        <input id="help-search" type="search" placeholder="Cerca nella guida" autocomplete="off" value={query} onInput={(e) => setQuery(e.currentTarget.value)} />
      </div>
      <p class="muted help-count" aria-live="polite">
        {countText(query, found.length)}
      </p>
      <div class="help-layout">
        <nav class="help-nav" aria-label="Sezioni della guida">
          <ul class="help-toc">
            {found.map((s) => (
              <li key={s.id}>
                <a
                  href={`#${s.id}`}
                  translate={false}
                  onClick={(e) => {
                    e.preventDefault();
                    document.getElementById(s.id)?.scrollIntoView({ block: "start" });
                  }}
                >
                  {s.title}
                </a>
              </li>
            ))}
          </ul>
        </nav>
        <div class="help-body">
          {/* The manual is already written in each language: never run it through the phrase table. */}
          {found.map((s) => (
            <article key={s.id} class="help-section" id={s.id} translate={false}>
              <h2>{s.title}</h2>
              <Markdown source={s.body} />
            </article>
          ))}
        </div>
      </div>
    </section>
  );
}

export const helpView: ViewDef = { id: "help", label: "Guida", needsLogin: false, component: Help };
