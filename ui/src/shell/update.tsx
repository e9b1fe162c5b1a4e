// The application's own update: periodic checks while logged in, the dialog
// that offers a found release, and the installation with progress.

import { signal } from "@preact/signals";
import { initialUpdateState, installedByPackageManager, readProgress, runningVersion, type UpdateInfo, type UpdateState } from "../logic/update";
import type { Native } from "../native";
import { openDialog, showMessage } from "../ui/dialog";
import { Markdown } from "../ui/markdown";
import { Data, errorMessage } from "../ui/text";

export const kUpdateEveryMs = 6 * 60 * 60 * 1000;
export const kAppVersion: string = __APP_VERSION__;

export class UpdateFlow {
  /** Read by the update button; every change re-renders it. */
  readonly current = signal<UpdateState>(initialUpdateState());
  private timer: number | null = null;

  constructor(
    private readonly native: Pick<Native, "invoke" | "listen" | "desktop">,
    private readonly credentials: () => { apiUrl: string; apiKey: string },
    private readonly changed: () => void = () => {},
  ) {}

  get state(): UpdateState {
    return this.current.peek();
  }

  set state(next: UpdateState) {
    this.current.value = next;
  }

  private set(patch: Partial<UpdateState>): void {
    this.state = { ...this.state, ...patch };
    this.changed();
  }

  /** Checks now and every six hours until stop(). */
  start(): void {
    this.stop();
    if (!this.native.desktop) return;
    void this.check();
    this.timer = window.setInterval(() => void this.check(), kUpdateEveryMs);
  }

  stop(): void {
    if (this.timer !== null) window.clearInterval(this.timer);
    this.timer = null;
  }

  get running(): boolean {
    return this.timer !== null;
  }

  async check(): Promise<void> {
    const { apiUrl, apiKey } = this.credentials();
    if (!this.native.desktop || !apiKey) return;
    if (this.state.phase === "checking" || this.state.phase === "installing") return;
    this.set({ phase: "checking", error: "" });
    try {
      const info = await this.native.invoke<UpdateInfo>("update_check", { cpUrl: apiUrl, apiKey });
      this.set({ phase: "idle", info });
    } catch (e) {
      this.set({ phase: "error", error: errorMessage(e) });
    }
  }

  /** The dialog behind the enabled update button. */
  async offer(): Promise<void> {
    const info = this.state.info;
    if (!info?.available || !info.version) return;
    const running = runningVersion(this.state, kAppVersion);
    const choice = await openDialog<"later" | "install">(
      (close) => (
        <>
          <h2>{`Nuova versione v${info.version}`}</h2>
          <p>{`Versione installata: v${running}`}</p>
          {info.notes && info.notes.trim() ? (
            <Markdown source={info.notes} class="release-notes" external />
          ) : (
            <p class="muted">Nessuna nota di rilascio.</p>
          )}
          <p>Impostazioni, account, sessioni, chiavi e modelli scaricati restano sul Mac: viene sostituita solo l'app, poi si riavvia.</p>
          <div class="dialog-actions">
            <button type="button" class="btn" onClick={() => close("later")}>
              Più tardi
            </button>
            <button type="button" class="btn btn-primary" onClick={() => close("install")}>
              Installa e riavvia
            </button>
          </div>
        </>
      ),
      "later",
      "Nuova versione",
    );
    if (choice === "install") await this.install();
  }

  async install(): Promise<void> {
    if (this.state.phase === "installing") return;
    this.set({ phase: "installing", downloaded: 0, total: null, error: "" });
    const unlisten = this.native.listen("update-progress", (payload) => {
      const p = readProgress(payload);
      if (p) this.set(p);
    });
    try {
      await this.native.invoke("update_install");
      // The application restarts on success; reaching here means it did not yet.
      this.set({ phase: "idle" });
    } catch (e) {
      const message = errorMessage(e);
      this.set({
        phase: "error",
        error: message,
        info: this.state.info ? { ...this.state.info, available: false } : null,
      });
      unlisten();
      // A copy installed from the system's package is updated by its package
      // manager: nothing failed, and trying again later would not help.
      const managed = installedByPackageManager(message);
      const title = managed ? "Aggiornamento dal gestore dei pacchetti" : "Aggiornamento non riuscito";
      await showMessage(
        title,
        <>
          <p>
            <Data>{message}</Data>
          </p>
          <p>
            {managed
              ? "Installa il nuovo pacchetto con il gestore dei pacchetti del sistema: impostazioni, account e chiavi restano dove sono."
              : "L'app installata non è stata modificata. Riprova più tardi."}
          </p>
        </>,
      );
      // A failed installation empties the pending release: look again.
      await this.check();
      return;
    }
    unlisten();
  }
}
