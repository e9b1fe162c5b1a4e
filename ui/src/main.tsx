import "./styles.css";
// After styles.css: the form controls' own rules win where both speak.
import "./forms.css";
import { native } from "./native";
import { App } from "./shell/app";
import { errorMessage } from "./ui/text";
import { toast } from "./ui/toast";
import { kViews } from "./views/registry";

const root = document.getElementById("app");
document.documentElement.dataset.mode = native.mode;
if (root) {
  const app = new App(native, root, kViews);

  // Links to the outside never navigate the page itself: they go through the
  // same checked door, which refuses anything but http(s).
  document.addEventListener("click", (e) => {
    const a = (e.target as Element | null)?.closest?.("a[href]");
    if (!a || e.defaultPrevented) return;
    const href = a.getAttribute("href") ?? "";
    if (href.startsWith("#")) return;
    e.preventDefault();
    native.openExternal(new URL(href, location.href).href).catch((err) => toast(errorMessage(err), "error"));
  });

  void app.start();
}
