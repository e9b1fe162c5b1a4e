// The control-plane key and the remembered password live in the operating
// system's credential store. Where no store answers (browser, or a machine
// without a keyring) they stay in this page's memory only: never in web storage.

import type { Native } from "./native";
import type { SecretName } from "./logic/settings";

export const kMemoryOnlyNotice =
  "Archivio delle credenziali del sistema non disponibile: chiave e password restano solo in memoria finché la pagina resta aperta.";

// A keyring that never answers (a locked or absent secret service waiting on
// D-Bus) must not hold the page: after this long the secrets stay in memory.
export const kCredentialTimeoutMs = 5000;

function withDeadline<T>(p: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("timeout")), ms);
    p.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

export class SecretStore {
  private memoryOnly: boolean;
  private readonly memory = new Map<SecretName, string>();
  private readonly onFallback: () => void;

  constructor(
    private readonly native: Pick<Native, "invoke" | "desktop">,
    onFallback: () => void = () => {},
  ) {
    this.memoryOnly = !native.desktop;
    this.onFallback = onFallback;
  }

  get inMemory(): boolean {
    return this.memoryOnly;
  }

  private fallBack(): void {
    if (this.memoryOnly) return;
    this.memoryOnly = true;
    this.onFallback();
  }

  async get(key: SecretName): Promise<string> {
    if (!this.memoryOnly) {
      try {
        const v = await withDeadline(this.native.invoke<unknown>("credential_get", { key }), kCredentialTimeoutMs);
        return typeof v === "string" ? v : "";
      } catch {
        this.fallBack();
      }
    }
    return this.memory.get(key) ?? "";
  }

  async set(key: SecretName, value: string): Promise<void> {
    if (value === "") return this.delete(key);
    if (!this.memoryOnly) {
      try {
        await withDeadline(this.native.invoke("credential_set", { key, value }), kCredentialTimeoutMs);
        return;
      } catch {
        this.fallBack();
      }
    }
    this.memory.set(key, value);
  }

  async delete(key: SecretName): Promise<void> {
    this.memory.delete(key);
    if (this.memoryOnly) return;
    try {
      await withDeadline(this.native.invoke("credential_delete", { key }), kCredentialTimeoutMs);
    } catch {
      this.fallBack();
    }
  }
}
