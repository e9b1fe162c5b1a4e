// The update button's face, derived from the update state alone.

export interface UpdateInfo {
  available: boolean;
  current_version: string;
  version?: string;
  notes?: string;
  date?: string;
}

export type UpdatePhase = "idle" | "checking" | "error" | "installing";

export interface UpdateState {
  phase: UpdatePhase;
  info: UpdateInfo | null;
  error: string;
  downloaded: number;
  total: number | null;
}

export interface UpdateButtonModel {
  label: string;
  disabled: boolean;
  title: string;
}

export function initialUpdateState(): UpdateState {
  return { phase: "idle", info: null, error: "", downloaded: 0, total: null };
}

export function downloadPercent(downloaded: number, total: number | null): number | null {
  if (total === null || !Number.isFinite(total) || total <= 0) return null;
  return Math.min(100, Math.round((downloaded / total) * 100));
}

export function runningVersion(state: UpdateState, builtVersion: string): string {
  return state.info?.current_version || builtVersion;
}

export function updateButtonModel(state: UpdateState, builtVersion: string): UpdateButtonModel {
  const version = runningVersion(state, builtVersion);
  if (state.phase === "installing") {
    const pct = downloadPercent(state.downloaded, state.total);
    return { label: pct === null ? "Aggiornamento…" : `Aggiornamento… ${pct}%`, disabled: true, title: "" };
  }
  if (state.info?.available && state.info.version) {
    return { label: `Aggiorna app → v${state.info.version}`, disabled: false, title: "Nuova versione disponibile" };
  }
  if (state.phase === "checking") return { label: "Controllo aggiornamenti…", disabled: true, title: "" };
  if (state.phase === "error") {
    return {
      label: `Aggiorna app · v${version}`,
      disabled: true,
      title: `Controllo aggiornamenti non riuscito: ${state.error}`,
    };
  }
  return { label: `Aggiorna app · v${version}`, disabled: true, title: "Nessun aggiornamento disponibile" };
}

/** The backend's answer to update_install for a copy that the system's package manager installed and updates. */
export const kManagedCopyError =
  "questa copia dell'applicazione è stata installata dal sistema di pacchetti: si aggiorna con il gestore dei pacchetti (per esempio apt), non da qui; installazione non modificata";

export function installedByPackageManager(error: string): boolean {
  return error === kManagedCopyError;
}

/** Reads the event payload defensively: the numbers come from outside the page. */
export function readProgress(payload: unknown): { downloaded: number; total: number | null } | null {
  if (typeof payload !== "object" || payload === null) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.downloaded !== "number" || !Number.isFinite(p.downloaded) || p.downloaded < 0) return null;
  const total = typeof p.total === "number" && Number.isFinite(p.total) && p.total >= 0 ? p.total : null;
  return { downloaded: p.downloaded, total };
}
