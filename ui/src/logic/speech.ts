// "Audio e Voci": the cards of the local speech runtimes, what each button
// may do given the last `speech_status`, how long the page waits visibly,
// the endpoint it offers to copy and the voices it lists.

import { loopbackPort } from "./local_app";
import { isObj, str } from "./recipe";

export type SpeechBackend = "piper" | "qwen3_tts";
export const kQwenModels = ["qwen3-tts-customvoice-1.7b", "qwen3-tts-customvoice-0.6b"] as const;
export type QwenModel = (typeof kQwenModels)[number];

export const kPiperVoices = ["en_GB-alan-medium", "it_IT-paola-medium", "fr_FR-siwis-medium", "en_US-lessac-medium", "it_IT-riccardo-x_low"] as const;

export interface Hardware {
  host_os: string;
  docker_local: boolean;
  docker_ram_bytes: number | null;
  nvidia_runtime: boolean;
  nvidia_toolkit: boolean;
  gpu0_vram_mib: number | null;
}

export interface ModelStatus {
  model_id: string;
  local_supported: boolean;
  reason: string | null;
  installed: boolean | null;
}

export interface VoiceStatus {
  id: string;
  name: string;
  language: string;
  installed: boolean;
}

export interface BackendStatus {
  backend: SpeechBackend;
  model_id: string | null;
  hardware: Hardware;
  local_supported: boolean;
  reason: string | null;
  installed: boolean;
  running: boolean;
  url: string | null;
  status: string;
  busy: boolean;
  message: string | null;
  voices: VoiceStatus[];
  models: ModelStatus[];
  inference_validated: boolean;
}

function num(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null;
}

function readHardware(raw: unknown): Hardware {
  const h = isObj(raw) ? raw : {};
  return {
    host_os: str(h.host_os) ?? "",
    docker_local: h.docker_local === true,
    docker_ram_bytes: num(h.docker_ram_bytes),
    nvidia_runtime: h.nvidia_runtime === true,
    nvidia_toolkit: h.nvidia_toolkit === true,
    gpu0_vram_mib: num(h.gpu0_vram_mib),
  };
}

function readVoice(raw: unknown): VoiceStatus | null {
  if (!isObj(raw) || typeof raw.id !== "string") return null;
  return { id: raw.id, name: str(raw.name) ?? raw.id, language: str(raw.language) ?? "", installed: raw.installed === true };
}

function readModel(raw: unknown): ModelStatus | null {
  if (!isObj(raw) || typeof raw.model_id !== "string") return null;
  return {
    model_id: raw.model_id,
    local_supported: raw.local_supported === true,
    reason: str(raw.reason) ?? null,
    installed: typeof raw.installed === "boolean" ? raw.installed : null,
  };
}

export function readBackendStatus(raw: unknown): BackendStatus | null {
  if (!isObj(raw) || (raw.backend !== "piper" && raw.backend !== "qwen3_tts") || typeof raw.status !== "string") return null;
  const list = <T>(v: unknown, read: (x: unknown) => T | null): T[] => (Array.isArray(v) ? v.map(read).filter((x): x is T => x !== null) : []);
  return {
    backend: raw.backend,
    model_id: str(raw.model_id) ?? null,
    hardware: readHardware(raw.hardware),
    local_supported: raw.local_supported === true,
    reason: str(raw.reason) ?? null,
    installed: raw.installed === true,
    running: raw.running === true,
    url: str(raw.url) ?? null,
    status: raw.status,
    busy: raw.busy === true,
    message: str(raw.message) ?? null,
    voices: list(raw.voices, readVoice),
    models: list(raw.models, readModel),
    inference_validated: raw.inference_validated === true,
  };
}

/** `speech_status` answers one status per backend; anything else is not an answer. */
export function readSpeechStatus(raw: unknown): { piper: BackendStatus; qwen3_tts: BackendStatus } | null {
  if (!Array.isArray(raw)) return null;
  const all = raw.map(readBackendStatus);
  const piper = all.find((s) => s?.backend === "piper");
  const qwen = all.find((s) => s?.backend === "qwen3_tts");
  return piper && qwen ? { piper, qwen3_tts: qwen } : null;
}

// Cards: Piper, and the two Qwen3-TTS CustomVoice variants of one backend.

export interface Card {
  key: string;
  backend: SpeechBackend;
  /** The Qwen variant this card stands for; null for Piper. */
  model: QwenModel | null;
}

export const kCards: readonly Card[] = [
  { key: "piper", backend: "piper", model: null },
  { key: "qwen-1.7b", backend: "qwen3_tts", model: "qwen3-tts-customvoice-1.7b" },
  { key: "qwen-0.6b", backend: "qwen3_tts", model: "qwen3-tts-customvoice-0.6b" },
];

/**
 * Whether the status says anything about this machine: read, past "unknown",
 * and not a failure to reach Docker at all (an error without any Docker
 * answer: nothing here could work then).
 */
export function statusKnown(s: BackendStatus | null): s is BackendStatus {
  if (!s || s.status === "unknown") return false;
  return !(s.status === "error" && !s.hardware.docker_local && !s.installed && !s.running);
}

function modelOf(s: BackendStatus, model: string): ModelStatus | null {
  return s.models.find((m) => m.model_id === model) ?? null;
}

/** Supported here: the backend's gate, and for Qwen the card's model's. */
export function cardSupported(s: BackendStatus, card: Card): boolean {
  if (card.model === null) return s.local_supported;
  return modelOf(s, card.model)?.local_supported === true;
}

export function cardSupportReason(s: BackendStatus, card: Card): string | null {
  if (card.model === null) return s.reason;
  return modelOf(s, card.model)?.reason ?? s.reason;
}

/** The card's item is installed: the Qwen model, or (Piper) the chosen voice. */
export function itemInstalled(s: BackendStatus, card: Card, voice: string): boolean {
  if (card.model !== null) return modelOf(s, card.model)?.installed === true;
  return s.voices.some((v) => v.id === voice && v.installed);
}

export interface CardInputs {
  status: BackendStatus | null;
  /** An operation of this card's backend is running (sent from this page). */
  operating: boolean;
  licence: boolean;
  /** Piper's chosen voice ("" when none). */
  voice: string;
}

export interface CardButtons {
  install: boolean;
  start: boolean;
  stop: boolean;
}

export function cardButtons(card: Card, i: CardInputs): CardButtons {
  const s = i.status;
  if (!statusKnown(s) || i.operating || s.busy) return { install: false, start: false, stop: statusKnown(s) && !i.operating && !s.busy };
  const supported = cardSupported(s, card);
  const chosen = card.model !== null || (kPiperVoices as readonly string[]).includes(i.voice);
  const install = supported && !s.running && chosen && !itemInstalled(s, card, i.voice) && i.licence;
  const installed = card.model !== null ? modelOf(s, card.model)?.installed === true : s.voices.some((v) => v.installed);
  const start = supported && !s.running && installed;
  return { install, start, stop: true };
}

/** What the card shows about its container: running, and with which model for Qwen. */
export function cardRunning(s: BackendStatus, card: Card): boolean {
  return s.running && (card.model === null || s.model_id === card.model);
}

export type SpeechCall = { cmd: string; args: Record<string, unknown> };

export function installCall(card: Card, voice: string): SpeechCall {
  return card.model === null
    ? { cmd: "speech_install_voice", args: { voiceId: voice, acceptLicense: true } }
    : { cmd: "speech_install_model", args: { modelId: card.model, acceptLicense: true } };
}

export function startCall(card: Card): SpeechCall {
  return card.model === null ? { cmd: "speech_start", args: { backend: "piper" } } : { cmd: "speech_start", args: { backend: "qwen3_tts", modelId: card.model } };
}

export function stopCall(card: Card): SpeechCall {
  return { cmd: "speech_stop", args: { backend: card.backend } };
}

// Waiting.

export type SpeechOperationKind = "install" | "start" | "stop";

/** How long the page waits visibly; the command itself is never cancelled. */
export function visibleWaitMs(kind: SpeechOperationKind): number {
  return kind === "stop" ? 3 * 60_000 : 45 * 60_000;
}

export function waitExpired(kind: SpeechOperationKind, startedAt: number, now: number): boolean {
  return now - startedAt >= visibleWaitMs(kind);
}

/** A status read still open this long shows its notice. */
export const kStatusNoticeAfterMs = 10 * 60_000;

export function statusReadOverdue(startedAt: number | null, now: number): boolean {
  return startedAt !== null && now - startedAt >= kStatusNoticeAfterMs;
}

export const kStatusOverdue =
  "Timeout verifica stato: il backend puo essere ancora attivo. Nessuna richiesta concorrente inviata; attendi il completamento.";
export const kWaitExpired =
  "Timeout di attesa UI. Il comando nativo puo essere ancora attivo: polling mantenuto, nessun riavvio automatico. Non chiudere Docker durante il download.";
export const kSpeechFailed = "Operazione speech fallita. Aggiorna lo stato prima di riprovare.";

// The endpoint and the voice list.

/** Origin + "/v1" when the backend runs on plain HTTP at 127.0.0.1 with an explicit port and path "/". */
export function speechEndpoint(s: BackendStatus | null): string | null {
  if (!s || !s.running) return null;
  const port = loopbackPort(s.url);
  return port === null ? null : `http://127.0.0.1:${port}/v1`;
}

export const kNoVoices = "Nessuna voce installata restituita dal runtime.";
export const kVoicesFailed = "GET /voices non verificabile (Docker, timeout o servizio in avvio). Nessuna voce dichiarata pronta.";

/**
 * The voice ids of a `speech_voices` answer worth listing: ids of 1 to 512
 * characters; for Piper the installed ones; for Qwen all not marked
 * uninstalled, and only when the answer is for the card's model.
 */
export function listedVoices(card: Card, raw: unknown): string[] {
  if (!isObj(raw) || !Array.isArray(raw.voices)) return [];
  const expected = card.model ?? "piper";
  if (raw.model !== expected) return [];
  const out: string[] = [];
  for (const v of raw.voices) {
    if (!isObj(v) || typeof v.id !== "string" || v.id.length < 1 || v.id.length > 512) continue;
    if (card.model === null ? v.installed === true : v.installed !== false) out.push(v.id);
  }
  return out;
}
