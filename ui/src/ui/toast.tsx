// Short notices that go away by themselves, in one live region of their own.

import { signal } from "@preact/signals";
import { render } from "preact";

export const kToastMs = 5000;

interface Toast {
  id: number;
  text: string;
  kind: "info" | "error";
}

const toasts = signal<Toast[]>([]);
let nextId = 1;
let region: HTMLElement | null = null;

function Toasts() {
  return (
    <>
      {toasts.value.map((t) => (
        <div key={t.id} class={`toast toast-${t.kind}`}>
          {t.text}
        </div>
      ))}
    </>
  );
}

function ensureRegion(): void {
  if (region && region.isConnected) return;
  region = document.createElement("div");
  region.className = "toasts";
  region.setAttribute("role", "status");
  region.setAttribute("aria-live", "polite");
  document.body.append(region);
  render(<Toasts />, region);
}

/** A short notice that goes away after five seconds. */
export function toast(text: string, kind: "info" | "error" = "info"): void {
  ensureRegion();
  const id = nextId++;
  toasts.value = [...toasts.value, { id, text, kind }];
  setTimeout(() => {
    toasts.value = toasts.value.filter((t) => t.id !== id);
  }, kToastMs);
}
