// Keeps the catalog in use: the copy the native side stored, read at start,
// and the signed bundle of the control plane, fetched after sign-in and then
// every six hours while signed in. The native side verifies and stores; a
// bundle reaches the page only after both sides accepted it.

import {
  checkDownloaded,
  kSyncFailed,
  modelCount,
  readAnnouncement,
  shouldDownload,
  storedCatalogDecision,
  updatedNotice,
  type CatalogState,
} from "../logic/bundle";

export const kMetaTimeoutMs = 10_000;
export const kBundleTimeoutMs = 120_000;
export const kSyncEveryMs = 6 * 60 * 60 * 1000;

export interface StoreDeps {
  /** `catalog_local`; rejects in web mode. */
  readStored(): Promise<unknown>;
  log(line: string): void;
}

/** The stored bundle as the catalog state, or null to keep the built-in files. */
export async function loadStoredCatalog(deps: StoreDeps): Promise<CatalogState | null> {
  let answer: unknown;
  try {
    answer = await deps.readStored();
  } catch {
    return null;
  }
  const decision = storedCatalogDecision(answer);
  if (decision.log) deps.log(decision.log);
  return decision.state;
}

export interface SyncDeps {
  apiKey(): string;
  /** The announcement (`/v1/catalog/bundle/meta`); rejects on any failure. */
  fetchMeta(signal: AbortSignal): Promise<unknown>;
  /** The bundle's text exactly as served (`/v1/catalog/bundle`); rejects with "HTTP " + status. */
  fetchBundle(signal: AbortSignal): Promise<string>;
  /** `catalog_install`; rejects with the native message. */
  install(args: { bundle: string; signature: string; sha256: string }): Promise<unknown>;
  current(): CatalogState;
  /** A new catalog is in use. */
  installed(state: CatalogState, notice: string): void;
  log(line: string): void;
}

export class CatalogSync {
  private running: Promise<void> | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly deps: SyncDeps) {}

  /** One run; a call while one runs joins it instead of starting another. */
  run(): Promise<void> {
    if (!this.running) {
      this.running = this.once().finally(() => {
        this.running = null;
      });
    }
    return this.running;
  }

  /** Runs now and then every six hours, until stop(). */
  start(): void {
    this.stop();
    void this.run();
    this.timer = setInterval(() => void this.run(), kSyncEveryMs);
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  private async once(): Promise<void> {
    const d = this.deps;
    if (!d.apiKey()) return;
    let meta: unknown;
    try {
      meta = await d.fetchMeta(AbortSignal.timeout(kMetaTimeoutMs));
    } catch {
      return;
    }
    const announced = readAnnouncement(meta);
    if (!announced || !shouldDownload(announced, d.current().sha256)) return;
    try {
      const text = await d.fetchBundle(AbortSignal.timeout(kBundleTimeoutMs));
      const checked = checkDownloaded(text, announced);
      if (!checked.ok) throw new Error(checked.error);
      const info = await d.install({ bundle: text, signature: announced.signature, sha256: announced.sha256 });
      const sha = typeof (info as { sha256?: unknown } | null)?.sha256 === "string" ? (info as { sha256: string }).sha256 : announced.sha256;
      const state: CatalogState = { source: "downloaded", version: checked.value.version, sha256: sha.toLowerCase(), files: checked.value.files };
      d.installed(state, updatedNotice(state.version!, modelCount(state.files)));
    } catch (e) {
      d.log(`${kSyncFailed}: ${e instanceof Error ? e.message : String(e)}`);
    }
  }
}
