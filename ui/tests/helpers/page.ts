import { kLangKey } from "../../src/logic/lang";

/** A clean page in Italian with an empty `#app` to mount the shell on. */
export function freshPage(): HTMLElement {
  localStorage.clear();
  localStorage.setItem(kLangKey, "it");
  document.body.innerHTML = '<div id="app"></div>';
  return document.getElementById("app")!;
}
