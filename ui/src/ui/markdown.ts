import { marked } from "marked";
import DOMPurify from "dompurify";

/** Markdown from outside or from the manual, rendered and sanitised before it touches the page. */
export function markdownToSafeHtml(source: string): string {
  const html = marked.parse(source, { async: false, gfm: true });
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true } });
}

/** `external` marks text that is not ours (release notes): it is shown as written, never translated. */
export function renderMarkdown(source: string, className = "markdown", external = false): HTMLElement {
  const el = document.createElement("div");
  if (external) el.setAttribute("translate", "no");
  el.className = `markdown ${className}`;
  el.innerHTML = markdownToSafeHtml(source);
  return el;
}
