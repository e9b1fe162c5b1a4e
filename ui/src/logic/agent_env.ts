// Agent environments: the destination rule, the coherence check of every
// answer, and the preflight that must be younger than 60 seconds both when
// the install button is enabled and when the installation is confirmed.

import { isObj, str } from "./recipe";

export type Target = { kind: "local" } | { kind: "ssh"; host: string; user: string; port: number };

export interface SshFields {
  host: string;
  user: string;
  port: string;
}

export const kSshInvalid = "Inserire FQDN o IPv4, utente [A-Za-z_][A-Za-z0-9_-]{0,31} e porta numerica 1..65535.";
export const kIncoherent = "Risposta non coerente con ambiente, versione o destinazione. Aggiorna il desktop e ripeti la verifica esplicita.";
export const kFailureSuffix = " Nessun retry automatico. Verifica manualmente la destinazione prima di riprovare.";
export const kPreflightExpired = "Verifica preliminare scaduta (oltre 60 secondi): ripeti la verifica prima di installare.";

export const kPreflightMaxAgeMs = 60_000;
/** A busy answer is followed by another status call after this long. */
export const kBusyRetryMs = 1_500;

const kIpv4Part = /^(0|[1-9]\d{0,2})$/;
const kLabel = /^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/;
const kUser = /^[A-Za-z_][A-Za-z0-9_-]{0,31}$/;

function isIpv4(host: string): boolean {
  const parts = host.split(".");
  return parts.length === 4 && parts.every((p) => kIpv4Part.test(p) && Number(p) <= 255);
}

function isFqdn(host: string): boolean {
  if (host.length > 253 || !host.includes(".")) return false;
  const labels = host.split(".");
  return labels.every((l) => kLabel.test(l)) && /[A-Za-z]/.test(labels[labels.length - 1] ?? "");
}

/** The SSH destination typed into the form, or null when it breaks the rule. */
export function sshTarget(f: SshFields): Target | null {
  if ([f.host, f.user, f.port].some((v) => /\s/u.test(v))) return null;
  if (!isIpv4(f.host) && !isFqdn(f.host)) return null;
  if (!kUser.test(f.user)) return null;
  if (!/^\d{1,5}$/.test(f.port)) return null;
  const port = Number(f.port);
  if (port < 1 || port > 65535) return null;
  return { kind: "ssh", host: f.host.toLowerCase(), user: f.user, port };
}

export function targetEquals(a: Target, b: Target): boolean {
  if (a.kind === "local" || b.kind === "local") return a.kind === b.kind;
  return a.host === b.host && a.user === b.user && a.port === b.port;
}

export function readTarget(raw: unknown): Target | null {
  if (!isObj(raw)) return null;
  if (raw.kind === "local") return { kind: "local" };
  if (raw.kind === "ssh" && typeof raw.host === "string" && typeof raw.user === "string" && typeof raw.port === "number" && Number.isInteger(raw.port)) {
    return { kind: "ssh", host: raw.host, user: raw.user, port: raw.port };
  }
  return null;
}

/** The destination as the confirmation panel names it. */
export function destinationText(t: Target): string {
  return t.kind === "local" ? "Docker locale su questo computer" : `${t.user}@${t.host}:${t.port} (Docker Linux esistente)`;
}

export interface AgentEnvironmentStatus {
  agent_id: string;
  name: string;
  version: string;
  target: Target;
  installed: boolean;
  image_id: string | null;
  status: string;
  busy: boolean;
  configuration_required: boolean;
  agent_running: boolean | null;
  error: string | null;
  message: string | null;
}

export interface Expected {
  agentId: string;
  target: Target;
  /** The catalog's version of the environment. */
  version: string;
}

export type Verdict =
  /** Installed or not, checked: may become the preflight. */
  | { kind: "final"; status: AgentEnvironmentStatus }
  /** Another operation runs (or this one, seen live): nothing was started. */
  | { kind: "busy"; status: AgentEnvironmentStatus }
  /** Shown as it is (`cause`), followed by the suffix (`message` holds both). */
  | { kind: "failed"; message: string; cause: string; status: AgentEnvironmentStatus | null };

const kImageId = /^sha256:[0-9a-f]{64}$/;

function failed(cause: string, status: AgentEnvironmentStatus | null): Verdict {
  return { kind: "failed", message: `${cause}${kFailureSuffix}`, cause, status };
}

function incoherent(): Verdict {
  return failed(kIncoherent, null);
}

/** A failure of the command itself (the bridge's refusal), with the suffix. */
export function failureVerdict(message: string): Verdict {
  return failed(message, null);
}

/** Every answer must be about the environment, version and destination asked for, and say what it is consistently. */
export function checkAnswer(raw: unknown, want: Expected): Verdict {
  if (!isObj(raw)) return incoherent();
  const target = readTarget(raw.target);
  const version = str(raw.version);
  if (raw.agent_id !== want.agentId || !target || !targetEquals(target, want.target) || version === undefined || typeof raw.status !== "string") return incoherent();
  const status: AgentEnvironmentStatus = {
    agent_id: want.agentId,
    name: str(raw.name) ?? want.agentId,
    version,
    target,
    installed: raw.installed === true,
    image_id: str(raw.image_id) ?? null,
    status: raw.status,
    busy: raw.busy === true,
    configuration_required: raw.configuration_required === true,
    agent_running: typeof raw.agent_running === "boolean" ? raw.agent_running : null,
    error: str(raw.error) ?? null,
    message: str(raw.message) ?? null,
  };
  if (raw.configuration_required !== true || raw.agent_running !== null) return incoherent();
  const isError = status.status === "error";
  // A refusal before the native side read its manifest (destination, agent,
  // bundle) carries no version yet; its own message says what went wrong.
  if (isError && version === "" && status.error) return failed(status.error, status);
  if (version !== want.version) return incoherent();
  if (typeof raw.installed !== "boolean" || typeof raw.busy !== "boolean") return incoherent();
  if (status.installed && !(status.image_id !== null && kImageId.test(status.image_id))) return incoherent();
  if (isError) return status.error ? failed(status.error, status) : incoherent();
  if (status.busy) return { kind: "busy", status };
  if (status.status !== "installed" && status.status !== "not_installed") return incoherent();
  if (status.installed !== (status.status === "installed")) return incoherent();
  return { kind: "final", status };
}

export interface Preflight {
  agentId: string;
  target: Target;
  at: number;
  status: AgentEnvironmentStatus;
}

export function preflightFresh(p: Preflight | null, agentId: string, target: Target | null, now: number): boolean {
  return p !== null && target !== null && p.agentId === agentId && targetEquals(p.target, target) && now - p.at < kPreflightMaxAgeMs && now >= p.at;
}

export interface InstallInputs {
  agentId: string;
  /** The destination, when it passes the rule. */
  target: Target | null;
  operating: boolean;
  /** The last answer shown for this environment and destination. */
  status: AgentEnvironmentStatus | null;
  consent: boolean;
  preflight: Preflight | null;
  now: number;
}

export function installEnabled(i: InstallInputs): boolean {
  return (
    i.target !== null &&
    !i.operating &&
    i.status !== null &&
    !i.status.busy &&
    !i.status.installed &&
    i.consent &&
    preflightFresh(i.preflight, i.agentId, i.target, i.now)
  );
}

/** What the confirmation panel was opened for; any change of the form replaces `epoch`. */
export interface Confirmation {
  agentId: string;
  target: Target;
  epoch: number;
}

export type ConfirmCheck = { ok: true } | { ok: false; message: string | null };

/**
 * "Conferma installazione immagine" goes ahead only if nothing changed since
 * the panel opened and the preflight is still younger than 60 seconds; a
 * panel left open past that asks for a new check.
 */
export function confirmCheck(c: Confirmation, current: InstallInputs & { epoch: number }): ConfirmCheck {
  if (c.epoch !== current.epoch || c.agentId !== current.agentId || !current.target || !targetEquals(c.target, current.target)) {
    return { ok: false, message: null };
  }
  if (!preflightFresh(current.preflight, c.agentId, c.target, current.now)) return { ok: false, message: kPreflightExpired };
  if (!installEnabled(current)) return { ok: false, message: null };
  return { ok: true };
}

/** The image the panel names: built ones are named by the launcher, pulled ones by their pinned reference. */
export function agentImage(agentId: string, version: string, pinned: string | null): string {
  return pinned ?? `norva-agent-${agentId}:${version}`;
}
