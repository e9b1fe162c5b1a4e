// Copying text to the clipboard. The text may be a secret (an API key): it is
// never logged, and the fallback leaves nothing behind in the page.

import { toast } from "./toast";

export const kCopied = "Copiato negli appunti";
export const kCopyFailed = "Copia negli appunti non riuscita.";

function copyWithSelection(text: string): boolean {
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.append(area);
  try {
    area.select();
    return typeof document.execCommand === "function" && document.execCommand("copy");
  } catch {
    return false;
  } finally {
    area.value = "";
    area.remove();
  }
}

/** Rejects with a message the page can show when neither way works. */
export async function copyText(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // the page may lack the permission (file: pages): try the selection
  }
  if (!copyWithSelection(text)) throw new Error(kCopyFailed);
}

/** For "Copia" buttons: copies and says how it went in a toast. */
export async function copyWithNotice(text: string): Promise<void> {
  try {
    await copyText(text);
    toast(kCopied);
  } catch {
    toast(kCopyFailed, "error");
  }
}
