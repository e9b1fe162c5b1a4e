// Coding tools: the status rows `coding_apps_status` answers, their labels,
// and the ten conditions under which an installation may be requested.

import { isObj, str } from "./recipe";

export const kToolIds = ["opencode", "aider", "continue", "cline"] as const;
export type ToolId = (typeof kToolIds)[number];

export function isToolId(v: unknown): v is ToolId {
  return typeof v === "string" && (kToolIds as readonly string[]).includes(v);
}

export interface CodingAppStatus {
  id: ToolId;
  name: string;
  target_version: string;
  installed: boolean;
  installed_version: string | null;
  source: string | null;
  installable: boolean;
  reason: string | null;
  command: string | null;
  busy: boolean;
  status: string;
}

export function readToolStatus(raw: unknown): CodingAppStatus | null {
  if (!isObj(raw) || !isToolId(raw.id) || typeof raw.status !== "string") return null;
  return {
    id: raw.id,
    name: str(raw.name) ?? raw.id,
    target_version: str(raw.target_version) ?? "",
    installed: raw.installed === true,
    installed_version: str(raw.installed_version) ?? null,
    source: str(raw.source) ?? null,
    installable: raw.installable === true,
    reason: str(raw.reason) ?? null,
    command: str(raw.command) ?? null,
    busy: raw.busy === true,
    status: raw.status,
  };
}

/** The rows of the four tools, by id; anything else in the answer is ignored. */
export function readToolStatuses(raw: unknown): Map<ToolId, CodingAppStatus> | null {
  if (!Array.isArray(raw)) return null;
  const out = new Map<ToolId, CodingAppStatus>();
  for (const r of raw) {
    const s = readToolStatus(r);
    if (s && !out.has(s.id)) out.set(s.id, s);
  }
  return out;
}

const kLabels: Record<string, string> = {
  checking: "Verifica in corso",
  available: "Installazione richiedibile dopo consenso",
  discovered: "Eseguibile rilevato, non verificato: nessuna reinstallazione",
  blocked: "Prerequisiti mancanti o piattaforma non supportata",
  error: "Errore: verifica manuale richiesta",
  consent_required: "Consenso richiesto",
  installing: "Installazione in corso",
  verifying: "Verifica installazione",
  installed: "Installata / rilevata",
};

/** The label of a status word; an unknown word is shown as it is. */
export function statusLabel(status: string): string {
  return kLabels[status] ?? status;
}

export function sourceText(s: CodingAppStatus): string | null {
  if (s.source === "managed") return "Directory gestita";
  if (s.source === "external") return "Percorso esterno";
  return null;
}

export const kVersionMismatch =
  "Versione installer diversa dal catalogo. Installazione disabilitata: aggiornare il desktop, senza cambiare automaticamente il target.";
export const kInstallUnconfirmed =
  "Installazione non confermata: verificare manualmente lo stato. Nessun nuovo tentativo automatico; non sovrascrivere installazioni parziali.";
export const kStatusUnavailable =
  "Stato locale non disponibile. Verifica il desktop con i comandi coding apps e riprova con Aggiorna stato. Nessuna installazione confermata.";

export function installLabel(name: string, version: string): string {
  return `Installa ${name} ${version}`;
}

export interface GateInputs {
  desktop: boolean;
  installing: boolean;
  reading: boolean;
  /** The last status read succeeded. */
  readOk: boolean;
  /** Tools whose installation failed earlier in this page's life. */
  failed: ReadonlySet<ToolId>;
  statuses: ReadonlyMap<ToolId, CodingAppStatus>;
  tool: ToolId;
  catalogVersion: string;
  termsAccepted: boolean;
  licenceAccepted: boolean;
}

/** The install button is enabled only when all ten conditions hold. */
export function installEnabled(i: GateInputs): boolean {
  const s = i.statuses.get(i.tool);
  return (
    i.desktop &&
    !i.installing &&
    !i.reading &&
    i.readOk &&
    !i.failed.has(i.tool) &&
    ![...i.statuses.values()].some((t) => t.busy) &&
    s !== undefined &&
    s.installable &&
    !s.installed &&
    s.status === "available" &&
    s.target_version === i.catalogVersion &&
    i.termsAccepted &&
    i.licenceAccepted
  );
}

/** The installer's target differs from the catalog's version: shown, and the install stays off. */
export function versionMismatch(s: CodingAppStatus | undefined, catalogVersion: string): boolean {
  return s !== undefined && s.target_version !== "" && s.target_version !== catalogVersion;
}

/** An answer counts only when it is a status for the tool asked for. */
export function installAnswer(raw: unknown, tool: ToolId): CodingAppStatus | null {
  const s = readToolStatus(raw);
  return s && s.id === tool ? s : null;
}

/**
 * The installation was not confirmed: no usable answer (a refusal, or a
 * status for another tool), or the tool ended in "error" (the installer ran
 * and its outcome is unknown). Either locks this tool's button for the page's life.
 */
export function installFailed(answer: CodingAppStatus | null): boolean {
  return answer === null || answer.status === "error";
}

/** Statuses are read again while an installation runs or any tool reports busy. */
export function keepPolling(installing: boolean, statuses: ReadonlyMap<ToolId, CodingAppStatus>): boolean {
  return installing || [...statuses.values()].some((t) => t.busy);
}
