export const kToastMs = 5000;

let region: HTMLElement | null = null;

function toastRegion(): HTMLElement {
  if (region && region.isConnected) return region;
  region = document.createElement("div");
  region.className = "toasts";
  region.setAttribute("role", "status");
  region.setAttribute("aria-live", "polite");
  document.body.append(region);
  return region;
}

/** A short notice that goes away by itself. */
export function toast(text: string, kind: "info" | "error" = "info"): void {
  const el = document.createElement("div");
  el.className = `toast toast-${kind}`;
  el.textContent = text;
  toastRegion().append(el);
  setTimeout(() => el.remove(), kToastMs);
}
