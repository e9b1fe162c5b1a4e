// Modal dialogs on <dialog>: focus is kept inside, Escape closes, and a click
// on the backdrop counts as the dismissing choice.

export function openDialog(build: (close: (value: string) => void) => Node[], dismissValue: string, label: string): Promise<string> {
  return new Promise((resolve) => {
    const dialog = document.createElement("dialog");
    dialog.className = "dialog";
    dialog.setAttribute("aria-label", label);
    let done = false;
    const close = (value: string) => {
      if (done) return;
      done = true;
      if (dialog.open && typeof dialog.close === "function") dialog.close();
      dialog.remove();
      resolve(value);
    };
    // The dialog itself has no padding: a click that lands on it, not on the
    // inner panel, is a click on the backdrop.
    const panel = document.createElement("div");
    panel.className = "dialog-panel";
    panel.append(...build(close));
    dialog.append(panel);
    dialog.addEventListener("cancel", (e) => {
      e.preventDefault();
      close(dismissValue);
    });
    dialog.addEventListener("click", (e) => {
      if (e.target === dialog) close(dismissValue);
    });
    document.body.append(dialog);
    if (typeof dialog.showModal === "function") dialog.showModal();
    else dialog.setAttribute("open", "");
  });
}
