// The built-in manual: Markdown split into sections at "## " headings, and a
// search that keeps the sections containing every word of the query.

export interface HelpSection {
  id: string;
  title: string;
  body: string;
}

export function splitSections(markdown: string): HelpSection[] {
  const sections: HelpSection[] = [];
  let current: HelpSection | null = null;
  for (const line of markdown.split(/\r?\n/)) {
    const m = /^##\s+(.+?)\s*$/.exec(line);
    if (m) {
      current = { id: `help-${sections.length + 1}`, title: m[1] ?? "", body: "" };
      sections.push(current);
    } else if (current) {
      current.body += `${line}\n`;
    }
  }
  for (const s of sections) s.body = s.body.trim();
  return sections;
}

/** Lower case without accents, so "attivita" finds "attività". */
export function foldText(text: string): string {
  return text.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();
}

export function searchSections(sections: HelpSection[], query: string): HelpSection[] {
  const words = foldText(query).split(/\s+/).filter(Boolean);
  if (words.length === 0) return sections;
  return sections.filter((s) => {
    const hay = foldText(`${s.title}\n${s.body}`);
    return words.every((w) => hay.includes(w));
  });
}
