import { afterEach, describe, expect, it, vi } from "vitest";
import {
  catalogLabel,
  checkBundle,
  checkDownloaded,
  kRequiredFiles,
  modelCount,
  readAnnouncement,
  shouldDownload,
  storedCatalogDecision,
  updatedNotice,
  type CatalogState,
} from "../src/logic/bundle";
import { CatalogSync, kSyncEveryMs, loadStoredCatalog, type SyncDeps } from "../src/catalog/sync";

function files(over: Record<string, unknown> = {}): Record<string, unknown> {
  const f: Record<string, unknown> = {};
  for (const n of kRequiredFiles) f[n] = n.startsWith("recipes") ? { recipes: [] } : {};
  return { ...f, ...over };
}

function bundle(over: Record<string, unknown> = {}, fileOver: Record<string, unknown> = {}): string {
  return JSON.stringify({ schema: 1, version: "2026.12.01.3", files: files(fileOver), ...over });
}

const SHA = "ab".repeat(32);

describe("page bundle check", () => {
  it("accepts a well-formed bundle", () => {
    const c = checkBundle(bundle());
    expect(c.ok && c.value.version).toBe("2026.12.01.3");
  });

  it.each([
    ["not JSON", "{", /^catalogo non leggibile: /],
    ["an array", "[]", "schema del catalogo non supportato"],
    ["schema 2", bundle({ schema: 2 }), "schema del catalogo non supportato"],
    ["schema as text", bundle({ schema: "1" }), "schema del catalogo non supportato"],
    ["a version the native side accepts", bundle({ version: "2026.1.15.3" }), "versione del catalogo non valida: 2026.1.15.3"],
    ["three groups", bundle({ version: "2026.01.15" }), "versione del catalogo non valida: 2026.01.15"],
    ["no version", bundle({ version: undefined }), "versione del catalogo non valida: "],
    ["a numeric version", bundle({ version: 2026 }), "versione del catalogo non valida: "],
    ["gpus.json as an array", bundle({}, { "gpus.json": [] }), "file mancante nel catalogo: gpus.json"],
    ["no files at all", bundle({ files: null }), "file mancante nel catalogo: recipes.json"],
    ["audio without recipes", bundle({}, { "recipes_audio.json": { engines: [] } }), "ricette mancanti in recipes_audio.json"],
  ])("refuses %s", (_n, text, error) => {
    const c = checkBundle(text);
    expect(c.ok).toBe(false);
    if (!c.ok) expect(c.error).toMatch(error);
  });

  it("does not require recipes in the coding-agent and agent-platform files", () => {
    expect(checkBundle(bundle({}, { "recipes_coding_agents.json": {}, "recipes_agent_platforms.json": {} })).ok).toBe(true);
  });
});

describe("stored catalog at start", () => {
  it("uses a stored bundle that passes the check", () => {
    const d = storedCatalogDecision({ version: "2026.12.01.3", sha256: SHA.toUpperCase(), bundle: bundle() });
    expect(d).toMatchObject({ state: { source: "downloaded", version: "2026.12.01.3", sha256: SHA }, log: null });
  });

  it("keeps the built-in files silently when nothing is stored", () => {
    expect(storedCatalogDecision(null)).toEqual({ state: null, log: null });
  });

  it("logs a stored bundle that the native side accepted but the page refuses", async () => {
    const log = vi.fn();
    const state = await loadStoredCatalog({ readStored: async () => ({ version: "2026.1.15.3", sha256: SHA, bundle: bundle({ version: "2026.1.15.3" }) }), log });
    expect(state).toBeNull();
    expect(log).toHaveBeenCalledWith(
      "Catalogo salvato non usato dalla pagina, restano i file inclusi nell'app: versione del catalogo non valida: 2026.1.15.3",
    );
  });

  it("keeps the built-in files when the command is missing (web mode)", async () => {
    const log = vi.fn();
    expect(await loadStoredCatalog({ readStored: () => Promise.reject(new Error("web")), log })).toBeNull();
    expect(log).not.toHaveBeenCalled();
  });
});

describe("sync decisions", () => {
  const meta = (over: Record<string, unknown> = {}) => readAnnouncement({ source: "remote", sha256: SHA, signature: "c2ln", version: "2026.12.01.3", ...over });

  it.each([
    ["a new remote bundle", meta(), null, true],
    ["a digest announced in upper case", meta({ sha256: SHA.toUpperCase() }), "cd".repeat(32), true],
    ["the current digest, announced in upper case", meta({ sha256: SHA.toUpperCase() }), SHA, false],
    ["the current digest, held in upper case", meta(), SHA.toUpperCase(), false],
    ["a local source", meta({ source: "local" }), null, false],
    ["no signature", meta({ signature: "" }), null, false],
    ["a short digest", meta({ sha256: "ab".repeat(31) }), null, false],
    ["a digest with spaces", meta({ sha256: ` ${SHA}` }), null, false],
    ["no answer", null, null, false],
  ])("%s → download %s", (_n, m, current, want) => {
    expect(shouldDownload(m, current)).toBe(want);
  });

  it("the downloaded version must be the announced one", () => {
    expect(checkDownloaded(bundle(), meta()!)).toMatchObject({ ok: true });
    expect(checkDownloaded(bundle({ version: "2026.12.02.1" }), meta()!)).toEqual({ ok: false, error: "versione del catalogo diversa da quella annunciata" });
  });

  it("counts distinct models across the four recipe files only", () => {
    const f = files({
      "recipes.json": { recipes: [{ id: "a", model_id: "m1" }, { id: "b", model_id: "m1" }, { id: "c" }] },
      "recipes_audio.json": { recipes: [{ id: "d", model_id: "m2" }, "junk"] },
      "recipes_coding_agents.json": { recipes: [{ id: "e", model_id: "m3" }] },
    }) as never;
    expect(modelCount(f)).toBe(3);
    expect(updatedNotice("2026.12.01.3", 3)).toBe("Catalogo aggiornato: versione 2026.12.01.3, 3 modelli");
  });

  it("sidebar label and tooltip", () => {
    expect(catalogLabel({ version: null })).toEqual({ label: "Catalogo incluso nell'app", title: "" });
    expect(catalogLabel({ version: "2026.12.01.3" })).toEqual({ label: "Catalogo v2026.12.01.3", title: "Catalogo scaricato dal server, firmato e salvato sul Mac" });
    expect(catalogLabel({ version: "2026.12.01.3" }, false).title).toBe("Catalogo scaricato dal server, firmato e salvato su questo computer");
  });
});

describe("catalog synchronisation", () => {
  const builtIn: CatalogState = { source: "build", version: null, sha256: null, files: {} };

  function deps(over: Partial<SyncDeps> = {}) {
    const d = {
      apiKey: () => "key",
      fetchMeta: vi.fn(async () => ({ source: "remote", sha256: SHA.toUpperCase(), signature: "c2ln", version: "2026.12.01.3" })),
      fetchBundle: vi.fn(async () => bundle({}, { "recipes.json": { recipes: [{ id: "a", model_id: "m1" }, { id: "b", model_id: "m2" }] } })),
      install: vi.fn(async (_a: { bundle: string; signature: string; sha256: string }) => ({ version: "2026.12.01.3", sha256: SHA })),
      current: () => builtIn,
      installed: vi.fn(),
      log: vi.fn(),
      ...over,
    };
    return d;
  }

  afterEach(() => vi.useRealTimers());

  it("installs the announced bundle as received and reports it", async () => {
    const d = deps();
    await new CatalogSync(d).run();
    const text = await (d.fetchBundle as ReturnType<typeof vi.fn>).mock.results[0]!.value;
    expect(d.install).toHaveBeenCalledWith({ bundle: text, signature: "c2ln", sha256: SHA.toUpperCase() });
    expect(d.installed).toHaveBeenCalledWith(
      expect.objectContaining({ source: "downloaded", version: "2026.12.01.3", sha256: SHA }),
      "Catalogo aggiornato: versione 2026.12.01.3, 2 modelli",
    );
    expect(d.log).not.toHaveBeenCalled();
  });

  it.each([
    ["the native side refuses the bundle", { install: vi.fn(async () => Promise.reject(new Error("firma del catalogo non corrispondente"))) }, "Aggiornamento catalogo non riuscito: firma del catalogo non corrispondente"],
    ["the download fails", { fetchBundle: vi.fn(async () => Promise.reject(new Error("HTTP 502"))) }, "Aggiornamento catalogo non riuscito: HTTP 502"],
    ["another version arrives", { fetchBundle: vi.fn(async () => bundle({ version: "2026.12.09.1" })) }, "Aggiornamento catalogo non riuscito: versione del catalogo diversa da quella annunciata"],
  ])("leaves the catalog alone and logs when %s", async (_n, over, line) => {
    const d = deps(over as Partial<SyncDeps>);
    await new CatalogSync(d).run();
    expect(d.installed).not.toHaveBeenCalled();
    expect(d.log).toHaveBeenCalledWith(line);
  });

  it("does nothing signed out, when the meta fails, or for the catalog in use", async () => {
    for (const d of [
      deps({ apiKey: () => "" }),
      deps({ fetchMeta: vi.fn(async () => Promise.reject(new Error("401: no"))) }),
      deps({ current: () => ({ ...builtIn, sha256: SHA }) }),
    ]) {
      await new CatalogSync(d).run();
      expect(d.fetchBundle).not.toHaveBeenCalled();
      expect(d.installed).not.toHaveBeenCalled();
    }
  });

  it("runs one at a time, then every six hours until stopped", async () => {
    vi.useFakeTimers();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const d = deps({ fetchMeta: vi.fn(async () => gate.then(() => ({ source: "local" }))) });
    const sync = new CatalogSync(d);
    sync.start();
    void sync.run();
    expect(d.fetchMeta).toHaveBeenCalledTimes(1);
    release();
    await vi.advanceTimersByTimeAsync(kSyncEveryMs);
    expect(d.fetchMeta).toHaveBeenCalledTimes(2);
    sync.stop();
    await vi.advanceTimersByTimeAsync(kSyncEveryMs * 2);
    expect(d.fetchMeta).toHaveBeenCalledTimes(2);
  });
});
