import { Marked } from "marked";
import DOMPurify from "dompurify";

const escapeHtml = (s: string) => s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

// HTML written inside the Markdown (a model's answer, release notes) is shown
// as the text it is, never as markup; only Markdown makes elements.
const markdown = new Marked({ async: false, gfm: true, renderer: { html: ({ text }) => escapeHtml(text) } });

/** Markdown from outside or from the manual, rendered and sanitised before it touches the page. */
export function markdownToSafeHtml(source: string): string {
  const html = markdown.parse(source, { async: false });
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true } });
}

/** `external` marks text that is not ours (release notes): shown as written, never translated. */
export function Markdown({ source, class: cls = "", external = false }: { source: string; class?: string; external?: boolean }) {
  return (
    <div
      class={cls ? `markdown ${cls}` : "markdown"}
      translate={external ? false : undefined}
      dangerouslySetInnerHTML={{ __html: markdownToSafeHtml(source) }}
    />
  );
}
