import { english } from "../../src/i18n/phrases";
import { translatePhrase } from "../../src/i18n/translate";
import { kLangKey } from "../../src/logic/lang";

/** A clean page in Italian with an empty `#app` to mount the shell on. */
export function freshPage(): HTMLElement {
  localStorage.clear();
  localStorage.setItem(kLangKey, "it");
  document.body.innerHTML = '<div id="app"></div>';
  return document.getElementById("app")!;
}

/**
 * The texts the page shows under `root`: text nodes and the title,
 * placeholder and aria-label attributes, outside code, untranslated parts
 * (`translate="no"`) and scripts.
 */
export function pageTexts(root: Element = document.body): string[] {
  const out: string[] = [];
  const skip = (el: Element | null): boolean => !!el?.closest('[translate="no"], code, pre, script, style');
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.nodeType === Node.TEXT_NODE && !skip(n.parentElement)) out.push((n as Text).data);
    if (n.nodeType === Node.ELEMENT_NODE && !skip(n as Element)) for (const a of ["title", "placeholder", "aria-label"]) out.push((n as Element).getAttribute(a) ?? "");
  }
  return out;
}

/** The texts of the page (see pageTexts) with letters in them that have no English rendering. */
export function untranslated(root: Element = document.body): string[] {
  const out = new Set<string>();
  for (const t of pageTexts(root)) if (/\p{L}/u.test(t) && translatePhrase(t, english) === null) out.add(t.trim());
  return [...out];
}
