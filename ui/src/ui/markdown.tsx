import { marked } from "marked";
import DOMPurify from "dompurify";

/** Markdown from outside or from the manual, rendered and sanitised before it touches the page. */
export function markdownToSafeHtml(source: string): string {
  const html = marked.parse(source, { async: false, gfm: true });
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
