// Runtime side of the settings record: web storage for the plain members,
// the credential store for the secrets. `current` is what cp.ts reads.

import { kSecretNames, kSettingsKey, parseRecord, recordFor, applyRememberRule, defaultSettings, type Settings } from "./logic/settings";
import type { SecretStore } from "./secrets";

function readRaw(): string | null {
  try {
    return localStorage.getItem(kSettingsKey);
  } catch {
    return null;
  }
}

function writeRaw(value: string): void {
  try {
    localStorage.setItem(kSettingsKey, value);
  } catch {
    // storage refused (private mode, quota): the settings last for this page only
  }
}

export class SettingsStore {
  current: Settings = defaultSettings();

  constructor(private readonly secrets: SecretStore) {}

  async load(): Promise<Settings> {
    const { settings, legacySecrets } = parseRecord(readRaw());
    const apiKey = await this.secrets.get("apiKey");
    const savedPassword = settings.rememberLogin ? await this.secrets.get("savedPassword") : "";
    this.current = { ...settings, apiKey, savedPassword };
    // A record from an older page may still carry secrets in clear: move them
    // into the credential store and rewrite the record without them.
    const found = kSecretNames.filter((n) => legacySecrets[n] !== undefined);
    if (found.length > 0) {
      for (const n of found) if (!this.current[n]) this.current[n] = legacySecrets[n] ?? "";
      await this.save(this.current);
    }
    return this.current;
  }

  async save(next: Settings): Promise<void> {
    const s = applyRememberRule(next);
    this.current = s;
    writeRaw(JSON.stringify(recordFor(s)));
    await this.secrets.set("apiKey", s.apiKey);
    await this.secrets.set("savedPassword", s.savedPassword);
  }

  async update(patch: Partial<Settings>): Promise<void> {
    await this.save({ ...this.current, ...patch });
  }
}
