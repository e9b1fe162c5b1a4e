// The page's settings record. The two secrets (control-plane key and the
// remembered password) never enter the stored record: they live in the
// operating system's credential store and are merged in at load time.

export const kSettingsKey = "norva-desktop-config";
export const kDefaultApiUrl = "http://127.0.0.1:8787";

export interface Settings {
  apiUrl: string;
  apiKey: string;
  rememberLogin: boolean;
  savedEmail: string;
  savedPassword: string;
}

export type SecretName = "apiKey" | "savedPassword";
export const kSecretNames: readonly SecretName[] = ["apiKey", "savedPassword"];

/** What goes to web storage: everything except the secrets. */
export interface StoredRecord {
  apiUrl: string;
  rememberLogin: boolean;
  savedEmail: string;
}

export function defaultSettings(): Settings {
  return { apiUrl: kDefaultApiUrl, apiKey: "", rememberLogin: false, savedEmail: "", savedPassword: "" };
}

export interface ParsedRecord {
  settings: Settings;
  /** Secrets found in a record written by an older page; to be moved out. */
  legacySecrets: Partial<Record<SecretName, string>>;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** Missing or unreadable records give the defaults; wrongly typed members fall back one by one. */
export function parseRecord(raw: string | null): ParsedRecord {
  const settings = defaultSettings();
  const legacySecrets: Partial<Record<SecretName, string>> = {};
  if (raw === null) return { settings, legacySecrets };
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return { settings, legacySecrets };
  }
  if (!isObject(value)) return { settings, legacySecrets };
  if (typeof value.apiUrl === "string" && value.apiUrl.trim() !== "") settings.apiUrl = value.apiUrl;
  if (typeof value.rememberLogin === "boolean") settings.rememberLogin = value.rememberLogin;
  if (typeof value.savedEmail === "string") settings.savedEmail = value.savedEmail;
  for (const name of kSecretNames) {
    const v = value[name];
    if (typeof v === "string" && v !== "") legacySecrets[name] = v;
  }
  return { settings: applyRememberRule(settings), legacySecrets };
}

/** Without rememberLogin nothing of the last login is kept. */
export function applyRememberRule(s: Settings): Settings {
  if (s.rememberLogin) return { ...s };
  return { ...s, savedEmail: "", savedPassword: "" };
}

export function recordFor(s: Settings): StoredRecord {
  const r = applyRememberRule(s);
  return { apiUrl: r.apiUrl, rememberLogin: r.rememberLogin, savedEmail: r.savedEmail };
}

/** Base address as typed on the login page: trimmed, without trailing slashes. */
export function normaliseApiUrl(url: string): string {
  return url.trim().replace(/\/+$/, "");
}
