import { beforeEach, describe, expect, it, vi } from "vitest";
import { applyRememberRule, defaultSettings, kDefaultApiUrl, kSettingsKey, normaliseApiUrl, parseRecord, recordFor } from "../src/logic/settings";
import { kCredentialTimeoutMs, SecretStore } from "../src/secrets";
import { SettingsStore } from "../src/settings";

describe("settings record", () => {
  it.each([
    ["missing", null],
    ["not JSON", "{oops"],
    ["an array", "[1,2]"],
    ["a string", '"x"'],
    ["wrong member types", '{"apiUrl": 5, "rememberLogin": "yes", "savedEmail": 1}'],
    ["an empty address", '{"apiUrl": "  "}'],
  ])("falls back to the defaults when the record is %s", (_, raw) => {
    expect(parseRecord(raw).settings).toEqual(defaultSettings());
  });

  it("defaults to the local control plane, logged out, nothing remembered", () => {
    expect(defaultSettings()).toEqual({ apiUrl: "http://127.0.0.1:8787", apiKey: "", rememberLogin: false, savedEmail: "", savedPassword: "" });
  });

  it("keeps what it can read and drops remembered values without rememberLogin", () => {
    const kept = parseRecord('{"apiUrl":"https://cp.example","rememberLogin":true,"savedEmail":"a@b.c"}').settings;
    expect(kept).toMatchObject({ apiUrl: "https://cp.example", rememberLogin: true, savedEmail: "a@b.c" });
    const dropped = parseRecord('{"apiUrl":"https://cp.example","rememberLogin":false,"savedEmail":"a@b.c"}').settings;
    expect(dropped.savedEmail).toBe("");
  });

  it("writing with rememberLogin false empties the saved e-mail and password", () => {
    const s = { ...defaultSettings(), savedEmail: "a@b.c", savedPassword: "pw", rememberLogin: false };
    expect(applyRememberRule(s)).toMatchObject({ savedEmail: "", savedPassword: "" });
    expect(applyRememberRule({ ...s, rememberLogin: true })).toMatchObject({ savedEmail: "a@b.c", savedPassword: "pw" });
  });

  it("never puts a secret into the stored record", () => {
    const rec = recordFor({ apiUrl: "u", apiKey: "k-secret", rememberLogin: true, savedEmail: "e", savedPassword: "p-secret" });
    expect(rec).toEqual({ apiUrl: "u", rememberLogin: true, savedEmail: "e" });
  });

  it("reports secrets left in clear by an older record", () => {
    const p = parseRecord('{"apiKey":"k1","savedPassword":"p1","rememberLogin":true}');
    expect(p.legacySecrets).toEqual({ apiKey: "k1", savedPassword: "p1" });
    expect(p.settings.apiKey).toBe("");
  });

  it.each([
    ["https://cp.example/", "https://cp.example"],
    [" http://127.0.0.1:8787/// ", "http://127.0.0.1:8787"],
    ["https://cp.example/base", "https://cp.example/base"],
  ])("normalises %j", (raw, want) => expect(normaliseApiUrl(raw)).toBe(want));
});

function fakeNative(opts: { fail?: boolean } = {}) {
  const vault = new Map<string, string>();
  const calls: [string, Record<string, unknown>][] = [];
  return {
    vault,
    calls,
    desktop: true,
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push([cmd, args]);
      if (opts.fail) throw new Error("Command credential_get not found");
      const key = String(args.key);
      if (cmd === "credential_get") return (vault.get(key) ?? null) as T;
      if (cmd === "credential_set") vault.set(key, String(args.value));
      if (cmd === "credential_delete") vault.delete(key);
      return null as T;
    },
  };
}

describe("settings store and credentials", () => {
  beforeEach(() => localStorage.clear());

  it("keeps the key and the password in the credential store, the rest in web storage", async () => {
    const native = fakeNative();
    const store = new SettingsStore(new SecretStore(native));
    await store.save({ apiUrl: "https://cp.example", apiKey: "k-123", rememberLogin: true, savedEmail: "a@b.c", savedPassword: "pw-9" });
    const raw = localStorage.getItem(kSettingsKey) ?? "";
    expect(JSON.parse(raw)).toEqual({ apiUrl: "https://cp.example", rememberLogin: true, savedEmail: "a@b.c" });
    expect(raw).not.toContain("k-123");
    expect(raw).not.toContain("pw-9");
    expect(Object.fromEntries(native.vault)).toEqual({ apiKey: "k-123", savedPassword: "pw-9" });

    const again = new SettingsStore(new SecretStore(native));
    expect(await again.load()).toEqual({ apiUrl: "https://cp.example", apiKey: "k-123", rememberLogin: true, savedEmail: "a@b.c", savedPassword: "pw-9" });
  });

  it("deletes the remembered password and the key when they are emptied", async () => {
    const native = fakeNative();
    const store = new SettingsStore(new SecretStore(native));
    await store.save({ apiUrl: kDefaultApiUrl, apiKey: "k", rememberLogin: true, savedEmail: "e", savedPassword: "p" });
    await store.update({ rememberLogin: false, apiKey: "" });
    expect(native.vault.size).toBe(0);
    expect(native.calls.filter(([c]) => c === "credential_delete").map(([, a]) => a.key)).toEqual(["apiKey", "savedPassword"]);
  });

  it("moves secrets found in an old record into the credential store", async () => {
    localStorage.setItem(kSettingsKey, JSON.stringify({ apiUrl: "https://cp.example", apiKey: "old-key", rememberLogin: true, savedEmail: "e", savedPassword: "old-pw" }));
    const native = fakeNative();
    const s = await new SettingsStore(new SecretStore(native)).load();
    expect(s).toMatchObject({ apiKey: "old-key", savedPassword: "old-pw" });
    expect(localStorage.getItem(kSettingsKey)).not.toMatch(/old-key|old-pw/);
    expect(native.vault.get("apiKey")).toBe("old-key");
  });

  it("without a credential store keeps secrets in memory only and says so once", async () => {
    let notices = 0;
    const native = fakeNative({ fail: true });
    const secrets = new SecretStore(native, () => notices++);
    const store = new SettingsStore(secrets);
    await store.load();
    await store.save({ apiUrl: kDefaultApiUrl, apiKey: "k-mem", rememberLogin: true, savedEmail: "e", savedPassword: "p-mem" });
    expect(secrets.inMemory).toBe(true);
    expect(notices).toBe(1);
    expect(await secrets.get("apiKey")).toBe("k-mem");
    expect(JSON.stringify({ ...localStorage })).not.toMatch(/k-mem|p-mem/);
    // A second store (a reloaded page) does not find them.
    expect((await new SettingsStore(new SecretStore(fakeNative({ fail: true }))).load()).apiKey).toBe("");
  });

  it("a credential store that never answers does not hold the page", async () => {
    vi.useFakeTimers();
    let notices = 0;
    const native = { desktop: true, invoke: () => new Promise<never>(() => {}) };
    const secrets = new SecretStore(native, () => notices++);
    const loaded = new SettingsStore(secrets).load();
    await vi.advanceTimersByTimeAsync(kCredentialTimeoutMs);
    await expect(loaded).resolves.toMatchObject({ apiKey: "" });
    expect([secrets.inMemory, notices]).toEqual([true, 1]);
    vi.useRealTimers();
  });

  it("in web mode never asks the backend", async () => {
    const native = { ...fakeNative(), desktop: false };
    const secrets = new SecretStore(native);
    await secrets.set("apiKey", "k");
    expect(native.calls).toEqual([]);
    expect(await secrets.get("apiKey")).toBe("k");
  });
});
