// The local application's configurator: what the form may send, the status
// line, and which addresses the page is willing to open or probe. The native
// side checks everything again; these rules only spare the user a round trip
// and keep the page from sending what it can tell is wrong.

import { isObj, str } from "./recipe";

export const kAppId = "video-sales-agent";
export const kDefaultAppPort = 8765;

export type Role = "planner" | "video" | "tts";
export const kRoles: readonly Role[] = ["planner", "video", "tts"];
export const kRoleLabels: Record<Role, string> = { planner: "Planner", video: "Video", tts: "TTS" };

export interface EndpointForm {
  baseUrl: string;
  model: string;
  apiKey: string;
}

/** The configurator's form. Kept in memory only; the keys are emptied after each submission. */
export interface AppForm {
  planner: EndpointForm;
  video: EndpointForm;
  tts: EndpointForm;
  port: string;
  ttsVoice: string;
  licenseConfirmed: boolean;
}

export interface EndpointConfig {
  base_url: string;
  model: string;
  api_key: string;
}

export interface LocalApplicationConfig {
  app_id: string;
  port: number;
  planner: EndpointConfig;
  video: EndpointConfig;
  tts: EndpointConfig;
  tts_voice: string | null;
  license_confirmed: boolean;
}

export const kEndpointSuffix = ": specifica modello e URL base HTTPS (HTTP solo locale), senza credenziali, query o fragment.";
export const kH3Licence = "Conferma esplicitamente la licenza H3 prima dell'avvio.";
export const kPortRange = "La porta deve essere compresa tra 1 e 65535.";

export function emptyForm(): AppForm {
  const ep = (): EndpointForm => ({ baseUrl: "", model: "", apiKey: "" });
  return { planner: ep(), video: ep(), tts: ep(), port: String(kDefaultAppPort), ttsVoice: "", licenseConfirmed: false };
}

/** The same form with every API key erased. */
export function withoutKeys(form: AppForm): AppForm {
  return {
    ...form,
    planner: { ...form.planner, apiKey: "" },
    video: { ...form.video, apiKey: "" },
    tts: { ...form.tts, apiKey: "" },
  };
}

const kLocalHttpHosts = new Set(["localhost", "[::1]", "host.docker.internal"]);
const kLoopbackV4 = /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/;

/**
 * A role's base address: it must parse, hold no white space, credentials,
 * query or fragment, not name port 0, and use https — or http on this
 * machine only.
 */
export function acceptBaseUrl(raw: string): boolean {
  const text = raw.trim();
  if (!text || /\s/u.test(text) || !text.includes("://")) return false;
  // An empty query or fragment ("…/?", "…#") is still one; the parsed URL would hide it.
  if (text.includes("?") || text.includes("#")) return false;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  if (url.username !== "" || url.password !== "") return false;
  const authority = text.slice(text.indexOf("://") + 3).split("/")[0] ?? "";
  if (authority.includes("@")) return false;
  if (url.port === "0") return false;
  if (url.protocol === "https:") return url.hostname !== "";
  if (url.protocol === "http:") return kLocalHttpHosts.has(url.hostname) || kLoopbackV4.test(url.hostname);
  return false;
}

/** The H3 licence is needed when a part of the video model id, split at anything but a letter or digit, is exactly "h3". */
export function needsH3Licence(videoModel: string): boolean {
  return videoModel.toLowerCase().split(/[^a-z0-9]+/).includes("h3");
}

/** A port typed into the form: digits only, 1..65535; null otherwise. */
export function parsePort(raw: string): number | null {
  const text = raw.trim();
  if (!/^\d{1,5}$/.test(text)) return null;
  const n = Number(text);
  return n >= 1 && n <= 65535 ? n : null;
}

export type Validation = { ok: true; config: LocalApplicationConfig } | { ok: false; message: string };

/** The submission's checks in their order: each role, the H3 licence, the port. The first failure wins. */
export function validateForm(form: AppForm): Validation {
  for (const role of kRoles) {
    const ep = form[role];
    if (!acceptBaseUrl(ep.baseUrl) || ep.model.trim() === "") return { ok: false, message: `${kRoleLabels[role]}${kEndpointSuffix}` };
  }
  if (needsH3Licence(form.video.model) && !form.licenseConfirmed) return { ok: false, message: kH3Licence };
  const port = parsePort(form.port);
  if (port === null) return { ok: false, message: kPortRange };
  const ep = (e: EndpointForm): EndpointConfig => ({ base_url: e.baseUrl.trim(), model: e.model.trim(), api_key: e.apiKey });
  const voice = form.ttsVoice.trim();
  return {
    ok: true,
    config: {
      app_id: kAppId,
      port,
      planner: ep(form.planner),
      video: ep(form.video),
      tts: ep(form.tts),
      tts_voice: voice === "" ? null : voice,
      license_confirmed: form.licenseConfirmed,
    },
  };
}

// The status the three commands answer.

export interface LocalApplicationStatus {
  installed: boolean;
  running: boolean;
  status: string;
  url: string | null;
  message: string | null;
  inference_validated: boolean;
}

export function readAppStatus(raw: unknown): LocalApplicationStatus | null {
  if (!isObj(raw) || typeof raw.status !== "string") return null;
  return {
    installed: raw.installed === true,
    running: raw.running === true,
    status: raw.status,
    url: str(raw.url) ?? null,
    message: str(raw.message) ?? null,
    inference_validated: raw.inference_validated === true,
  };
}

export const kAppDockerUnavailable = "Docker locale non disponibile: verifica Docker Desktop, CLI e permessi, poi aggiorna lo stato.";
export const kAppOperationFailed = "Operazione Docker non riuscita. Aggiorna lo stato e verifica Docker Desktop.";
export const kOpenBrowserFailed = "Impossibile aprire il browser esterno. Verifica i permessi desktop e aggiorna lo stato.";

/**
 * The status line, sentence by sentence (each one is translated on its own);
 * `waitSeconds` is given while an operation of this view runs.
 */
export function appStatusParts(s: LocalApplicationStatus, waitSeconds: number | null): string[] {
  const parts = [
    s.installed ? "Immagine installata (non i modelli)." : "Immagine non installata.",
    s.running ? "Container attivo." : "Container non attivo.",
    `Stato: ${s.status || "—"}.`,
  ];
  if (s.message) parts.push(s.message);
  if (s.running && s.url) parts.push(`UI: ${s.url}`);
  if (waitSeconds !== null) parts.push(`Attesa: ${Math.max(0, Math.floor(waitSeconds))} s.`);
  return parts;
}

export function appStatusLine(s: LocalApplicationStatus, waitSeconds: number | null): string {
  return appStatusParts(s, waitSeconds).join(" ");
}

const kBusyPhases = new Set(["checking", "building", "starting", "stopping"]);

export function formDisabled(s: LocalApplicationStatus | null, operating: boolean): boolean {
  return operating || (s !== null && kBusyPhases.has(s.status));
}

/**
 * The application's own address, accepted only as plain HTTP on 127.0.0.1
 * with an explicit port, no credentials, query or fragment, and path "/".
 * Answers the address to open (or null).
 */
export function acceptAppAddress(raw: string | null | undefined): string | null {
  const port = loopbackPort(raw);
  return port === null ? null : `http://127.0.0.1:${port}/`;
}

/**
 * The port of a plain-HTTP address on 127.0.0.1 written with an explicit
 * port and path "/" (or none), as the native side reports its services.
 * Checked on the text: a parsed URL would hide an explicit default port.
 */
export function loopbackPort(raw: string | null | undefined): number | null {
  const m = /^http:\/\/127\.0\.0\.1:(\d{1,5})\/?$/.exec(raw ?? "");
  if (!m) return null;
  const port = Number(m[1]);
  return port >= 1 && port <= 65535 ? port : null;
}

/** When the health probe may run: the container runs, its address is acceptable, no operation runs. */
export function healthProbeAddress(s: LocalApplicationStatus | null, operating: boolean): string | null {
  if (!s || !s.running || operating) return null;
  const base = acceptAppAddress(s.url);
  return base ? `${base}api/health` : null;
}

export type HealthOutcome = "ok" | "not_ready" | "unreachable";

export const kHealthTexts: Record<HealthOutcome, string> = {
  ok: "UI health: HTTP disponibile. Inferenza non verificata.",
  not_ready: "UI health: risposta non pronta. Inferenza non verificata.",
  unreachable: "UI health: non verificabile (avvio, rete o CORS). Container attivo non significa UI pronta; controlla nel browser esterno.",
};
