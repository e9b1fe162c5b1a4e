// English rendering of a page written in Italian: an exact phrase table
// (whitespace-normalised), then ordered pattern rules. Applied to text nodes
// and to the attributes people read, and kept up as the page changes.

export type PatternRule = [RegExp, string | ((...groups: string[]) => string)];

export interface Dictionary {
  phrases: ReadonlyMap<string, string>;
  rules: readonly PatternRule[];
}

export const kTranslatedAttributes = ["title", "placeholder", "aria-label"] as const;

export function normalisePhrase(text: string): string {
  return text.replace(/\s+/g, " ").trim();
}

/** English for one Italian phrase, or null when the dictionary has none. */
export function translatePhrase(text: string, dict: Dictionary): string | null {
  const key = normalisePhrase(text);
  if (key === "") return null;
  const exact = dict.phrases.get(key);
  if (exact !== undefined) return exact;
  for (const [re, to] of dict.rules) {
    const m = re.exec(key);
    if (!m || m.index !== 0 || m[0].length !== key.length) continue;
    return typeof to === "string" ? key.replace(re, to) : to(...m.slice(1).map((g) => g ?? ""));
  }
  return null;
}

/** Same as translatePhrase but keeps the text's own leading and trailing white space. */
export function translateText(text: string, dict: Dictionary): string | null {
  const out = translatePhrase(text, dict);
  if (out === null) return null;
  const lead = /^\s*/.exec(text)?.[0] ?? "";
  const trail = /\s*$/.exec(text)?.[0] ?? "";
  return lead + out + trail;
}

function skipped(el: Element | null): boolean {
  for (let e = el; e; e = e.parentElement) {
    if (e.getAttribute("translate") === "no") return true;
    const tag = e.tagName;
    if (tag === "SCRIPT" || tag === "STYLE" || tag === "TEXTAREA" || tag === "CODE" || tag === "PRE") return true;
  }
  return false;
}

export class DomTranslator {
  private observer: MutationObserver | null = null;
  // What this translator wrote last, so its own writes are not re-translated.
  private readonly writtenText = new WeakMap<Node, string>();
  private readonly writtenAttr = new WeakMap<Element, Map<string, string>>();

  constructor(private readonly dict: Dictionary) {}

  translateTree(root: Node): void {
    if (root.nodeType === Node.TEXT_NODE) {
      this.translateTextNode(root as Text);
      return;
    }
    if (root.nodeType !== Node.ELEMENT_NODE && root.nodeType !== Node.DOCUMENT_NODE && root.nodeType !== Node.DOCUMENT_FRAGMENT_NODE) return;
    if (root.nodeType === Node.ELEMENT_NODE) this.translateAttributes(root as Element);
    const doc = root.ownerDocument ?? (root as Document);
    const walker = doc.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
      acceptNode: (n) => {
        if (n.nodeType === Node.ELEMENT_NODE && skipped(n as Element)) return NodeFilter.FILTER_REJECT;
        return NodeFilter.FILTER_ACCEPT;
      },
    });
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.nodeType === Node.TEXT_NODE) this.translateTextNode(n as Text);
      else this.translateAttributes(n as Element);
    }
  }

  private translateTextNode(node: Text): void {
    if (skipped(node.parentElement)) return;
    if (this.writtenText.get(node) === node.data) return;
    const out = translateText(node.data, this.dict);
    if (out !== null && out !== node.data) {
      this.writtenText.set(node, out);
      node.data = out;
    }
  }

  private translateAttributes(el: Element): void {
    if (skipped(el)) return;
    for (const name of kTranslatedAttributes) this.translateAttribute(el, name);
  }

  private translateAttribute(el: Element, name: string): void {
    const value = el.getAttribute(name);
    if (value === null) return;
    let written = this.writtenAttr.get(el);
    if (written?.get(name) === value) return;
    const out = translateText(value, this.dict);
    if (out === null || out === value) return;
    if (!written) {
      written = new Map();
      this.writtenAttr.set(el, written);
    }
    written.set(name, out);
    el.setAttribute(name, out);
  }

  /** Translates the tree now and everything added or changed later. */
  observe(root: Node): void {
    this.translateTree(root);
    this.observer?.disconnect();
    this.observer = new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === "childList") r.addedNodes.forEach((n) => this.translateTree(n));
        else if (r.type === "characterData") this.translateTextNode(r.target as Text);
        else if (r.type === "attributes" && r.attributeName) {
          const el = r.target as Element;
          if (!skipped(el)) this.translateAttribute(el, r.attributeName);
        }
      }
    });
    this.observer.observe(root, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
      attributeFilter: [...kTranslatedAttributes],
    });
  }

  disconnect(): void {
    this.observer?.disconnect();
    this.observer = null;
  }
}
