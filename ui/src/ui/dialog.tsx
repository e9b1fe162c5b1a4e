// Modal dialogs on <dialog>: focus is kept inside, Escape closes, and a click
// on the backdrop counts as the dismissing choice.

import { render, type ComponentChildren } from "preact";

export function openDialog<V extends string>(build: (close: (value: V) => void) => ComponentChildren, dismissValue: V, label: string): Promise<V> {
  return new Promise((resolve) => {
    const dialog = document.createElement("dialog");
    dialog.className = "dialog";
    dialog.setAttribute("aria-label", label);
    // The dialog itself has no padding: a click that lands on it, not on the
    // inner panel, is a click on the backdrop.
    const panel = document.createElement("div");
    panel.className = "dialog-panel";
    dialog.append(panel);
    let done = false;
    const close = (value: V) => {
      if (done) return;
      done = true;
      if (dialog.open && typeof dialog.close === "function") dialog.close();
      render(null, panel);
      dialog.remove();
      resolve(value);
    };
    dialog.addEventListener("cancel", (e) => {
      e.preventDefault();
      close(dismissValue);
    });
    dialog.addEventListener("click", (e) => {
      if (e.target === dialog) close(dismissValue);
    });
    document.body.append(dialog);
    render(<>{build(close)}</>, panel);
    if (typeof dialog.showModal === "function") dialog.showModal();
    else dialog.setAttribute("open", "");
  });
}

export interface ConfirmOptions {
  /** Heading of the dialog. */
  title: string;
  /** What will happen: figures, names, consequences. */
  body?: ComponentChildren;
  confirmLabel?: string;
  cancelLabel?: string;
  /** The action destroys or costs something: the confirm button says so by its colour. */
  danger?: boolean;
}

/** Asks before an action; true only when the user confirms (Escape and the backdrop cancel). */
export async function confirmAction(opts: ConfirmOptions): Promise<boolean> {
  const choice = await openDialog<"yes" | "no">(
    (close) => (
      <>
        <h2>{opts.title}</h2>
        {opts.body}
        <div class="dialog-actions">
          <button type="button" class="btn" onClick={() => close("no")}>
            {opts.cancelLabel ?? "Annulla"}
          </button>
          <button type="button" class={opts.danger ? "btn btn-danger" : "btn btn-primary"} onClick={() => close("yes")}>
            {opts.confirmLabel ?? "Conferma"}
          </button>
        </div>
      </>
    ),
    "no",
    opts.title,
  );
  return choice === "yes";
}

/** Says what must not slip by in a toast; one button closes it. A text is shown as one paragraph. */
export function showMessage(title: string, body: ComponentChildren, closeLabel = "OK"): Promise<"ok"> {
  return openDialog<"ok">(
    (close) => (
      <>
        <h2>{title}</h2>
        {typeof body === "string" ? <p class="dialog-text">{body}</p> : body}
        <div class="dialog-actions">
          <button type="button" class="btn btn-primary" onClick={() => close("ok")}>
            {closeLabel}
          </button>
        </div>
      </>
    ),
    "ok",
    title,
  );
}
