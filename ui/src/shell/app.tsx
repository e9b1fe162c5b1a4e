// The shell's state: settings, session, language, the current view and the
// session's periodic tasks. shell.tsx draws it.

import { batch, signal } from "@preact/signals";
import { render } from "preact";
import { ControlPlane } from "../cp";
import { reconnectGateways, RecipeCache, type GatewayDeps } from "../flows/gateway";
import type { CatalogState } from "../logic/bundle";
import { Loopback } from "../loopback";
import { DomTranslator } from "../i18n/translate";
import { english } from "../i18n/phrases";
import { chooseLanguage, kLangKey, type Lang } from "../logic/lang";
import type { Native } from "../native";
import { SecretStore, kMemoryOnlyNotice } from "../secrets";
import { SettingsStore } from "../settings";
import { errorMessage } from "../ui/text";
import { toast } from "../ui/toast";
import { Shell } from "./shell";
import { UpdateFlow } from "./update";
import { kViewOrder, type ViewContext, type ViewDef, type ViewParams } from "./view";

export const kLoginHint = "Vai su Account per accedere o verifica che il control plane sia avviato.";
export const kWebModeNote = "Modalità browser: le funzioni dell'applicazione desktop (aggiornamenti, strumenti locali) non sono disponibili.";

export interface Me {
  email?: string;
  display_name?: string;
  [key: string]: unknown;
}

/** What the main area shows. `seq` changes with every navigation, so the view is built afresh. */
export type Screen =
  | { kind: "none"; seq: number }
  | { kind: "view"; seq: number; view: ViewDef; params: ViewParams }
  | { kind: "login"; seq: number; params: ViewParams }
  | { kind: "error"; seq: number; message: string };

/** Work that runs while signed in: started after sign-in, stopped at sign-out. */
export interface SessionTask {
  start(): void;
  stop(): void;
}

export const kMeFailed = "Accesso non confermato dal control plane: ";
const kLogLimit = 200;

/** The sidebar's catalog label (set by the catalog once it knows its source). */
export interface CatalogLabel {
  text: string;
  title?: string;
}

function readLang(): string | null {
  try {
    return localStorage.getItem(kLangKey);
  } catch {
    return null;
  }
}

export class App {
  readonly secrets: SecretStore;
  readonly settings: SettingsStore;
  readonly cp: ControlPlane;
  readonly updates: UpdateFlow;
  readonly lang = signal<Lang>("it");
  readonly user = signal<Me | null>(null);
  readonly session = signal(false);
  /** The view the user chose (the sidebar highlights it even while the login page stands in). */
  readonly current = signal("help");
  readonly screen = signal<Screen>({ kind: "none", seq: 0 });
  readonly catalogLabel = signal<CatalogLabel | null>(null);
  /** The catalog in use, set by the catalog once it has loaded one; null means the files built into the page. */
  readonly catalogState = signal<CatalogState | null>(null);
  /** The catalog's synchronisation, set by the catalog: it runs while signed in. */
  catalogSync: SessionTask | null = null;
  /** The control plane's recipes, read once for the gateway and OpenCode flows. */
  readonly recipes: RecipeCache;
  /** The door to servers on this machine's loopback (gateway health, `/models`). */
  readonly loopback: Loopback;
  /** The page's log: the last lines of background work (gateway reconnection and the like). */
  readonly logLines = signal<readonly string[]>([]);
  /** Changes with the language: the whole page is built again. */
  readonly pageKey = signal(0);
  private readonly views = new Map<string, ViewDef>();
  private readonly translator = new DomTranslator(english);
  private navSeq = 0;
  /** Settles once the settings are loaded; views are shown only after. */
  private ready: Promise<void> = Promise.resolve();
  private active: ViewContext | null = null;

  constructor(
    readonly native: Native,
    readonly root: HTMLElement,
    views: ViewDef[],
    fetchImpl?: typeof fetch,
  ) {
    this.secrets = new SecretStore(native, () => toast(kMemoryOnlyNotice));
    this.settings = new SettingsStore(this.secrets);
    this.cp = new ControlPlane(() => this.settings.current, fetchImpl);
    this.updates = new UpdateFlow(native, () => this.settings.current);
    this.recipes = new RecipeCache(this.cp);
    this.loopback = new Loopback(fetchImpl);
    this.lang.value = chooseLanguage(readLang(), navigator.language);
    for (const v of views) this.views.set(v.id, v);
  }

  get loggedIn(): boolean {
    return this.session.peek();
  }

  /** Views listed in the sidebar, in the fixed order. */
  sidebarViews(): ViewDef[] {
    return kViewOrder.map((id) => this.views.get(id)).filter((v): v is ViewDef => v !== undefined && v.label !== undefined);
  }

  hasView(id: string): boolean {
    return this.views.has(id);
  }

  /** The catalog opens the page; until it exists the first built view open without login does. */
  startView(): string {
    const views = this.sidebarViews();
    return (views.find((v) => !v.needsLogin) ?? views[0])?.id ?? "login";
  }

  /** Where a login lands: the account view once it exists, else the start view. */
  afterLoginView(): string {
    return this.hasView("account") ? "account" : this.startView();
  }

  /** Where a logout leaves the user: the account view, which then asks to sign in. */
  afterLogoutView(): string {
    return this.hasView("account") ? "account" : this.hasView("login") ? "login" : this.startView();
  }

  async start(): Promise<void> {
    this.applyLanguage();
    // The frame is drawn at once; the main area waits for the settings (the
    // credential store may take seconds to answer). A view chosen meanwhile
    // is not replaced by the start view arriving late.
    this.ready = this.settings.load().then(() => undefined);
    render(<Shell app={this} />, this.root);
    await this.ready;
    const first = this.navSeq === 0 ? this.navigate(this.startView()) : Promise.resolve();
    if (this.settings.current.apiKey && (await this.checkSession())) this.startSessionTasks();
    await first;
  }

  /** A non-empty key is worth something only if the control plane still accepts it. */
  async checkSession(): Promise<boolean> {
    return (await this.verifySession()) === null;
  }

  /** Like checkSession, but says why the session does not hold (null when it does). */
  private async verifySession(): Promise<string | null> {
    const { apiKey } = this.settings.current;
    let ok = false;
    let user: Me | null = null;
    let failure: string | null = "";
    if (apiKey) {
      try {
        user = await this.cp.get<Me>("/v1/me");
        ok = true;
        failure = null;
      } catch (e) {
        ok = false;
        failure = errorMessage(e);
      }
    }
    // A key that changed while the answer was on its way decides nothing.
    if (this.settings.current.apiKey !== apiKey) return this.session.peek() ? null : (failure ?? "");
    batch(() => {
      this.session.value = ok;
      this.user.value = ok ? user : null;
    });
    return failure;
  }

  /**
   * After a sign-in answered a key: the key counts only once `/v1/me` accepts
   * it. Then the update checks, the catalog synchronisation and the gateway
   * reconnection start, and the account view opens. A key that `/v1/me`
   * refuses is not kept; the failure is thrown for the login page to show.
   */
  async loggedInWith(apiUrl: string, apiKey: string, remember?: { rememberLogin: boolean; savedEmail: string; savedPassword: string }): Promise<void> {
    await this.settings.update({ apiUrl, apiKey, ...(remember ?? {}) });
    this.recipes.clear();
    const failure = await this.verifySession();
    if (failure !== null) {
      if (this.settings.current.apiKey === apiKey) await this.settings.update({ apiKey: "" });
      batch(() => {
        this.session.value = false;
        this.user.value = null;
      });
      throw new Error(kMeFailed + failure);
    }
    this.startSessionTasks();
    await this.navigate(this.afterLoginView());
  }

  /** Update checks, catalog synchronisation, then the gateways of the ready sessions (in the background). */
  private startSessionTasks(): void {
    this.updates.start();
    this.catalogSync?.start();
    void this.reconnectGateways();
  }

  /** Reconnects the ready sessions' gateways; the counts go to the page's log only. */
  async reconnectGateways(): Promise<void> {
    try {
      await reconnectGateways(this.cp, this.gatewayDeps());
    } catch (e) {
      this.log(`Gateway: ricollegamento non riuscito: ${errorMessage(e)}`);
    }
  }

  /** What the gateway and OpenCode flows need from the page. */
  gatewayDeps(): GatewayDeps & { apiKey(): string } {
    return {
      desktop: this.native.desktop,
      invoke: (cmd, args) => this.native.invoke(cmd, args),
      health: (port, signal) => this.loopback.health(port, signal),
      apiUrl: () => this.settings.current.apiUrl,
      apiKey: () => this.settings.current.apiKey,
      recipes: () => this.recipes.get(),
      log: (line) => this.log(line),
    };
  }

  log(line: string): void {
    console.info(line);
    this.logLines.value = [...this.logLines.peek(), line].slice(-kLogLimit);
  }

  async logout(): Promise<void> {
    this.updates.stop();
    this.catalogSync?.stop();
    this.recipes.clear();
    batch(() => {
      this.session.value = false;
      this.user.value = null;
    });
    await this.settings.update({ apiKey: "" });
    await this.navigate(this.afterLogoutView());
  }

  async setLanguage(lang: Lang): Promise<void> {
    try {
      localStorage.setItem(kLangKey, lang);
    } catch {
      // kept for this page only
    }
    this.lang.value = lang;
    this.applyLanguage();
    await this.navigate(this.current.peek(), this.paramsNow());
  }

  private paramsNow(): ViewParams {
    const s = this.screen.peek();
    return s.kind === "view" || s.kind === "login" ? s.params : {};
  }

  private applyLanguage(): void {
    document.documentElement.lang = this.lang.peek();
    // Nodes already translated stay English for Preact (it compares with what
    // it rendered, not with the page): the whole page is built again.
    this.pageKey.value++;
    if (this.lang.peek() === "en") this.translator.observe(document.body);
    else this.translator.disconnect();
  }

  /**
   * Opens a view (the previous one stops first). A view that needs login is
   * shown only with a key the control plane accepts; otherwise the login page
   * stands in. `params` reach the view as ctx.params.
   */
  async navigate(id: string, params: ViewParams = {}): Promise<void> {
    const seq = ++this.navSeq;
    // The previous view's timers, pollers and listeners stop before anything else.
    this.active?.dispose();
    this.active = null;
    const view = this.views.get(id) ?? this.views.get(this.startView());
    batch(() => {
      this.current.value = view?.id ?? id;
      this.screen.value = { kind: "none", seq };
    });
    await this.ready;
    if (!view || seq !== this.navSeq) return;
    if (view.needsLogin && !(await this.checkSession())) {
      if (seq !== this.navSeq) return;
      this.screen.value = { kind: "login", seq, params: {} };
    } else {
      if (seq !== this.navSeq) return;
      this.screen.value = { kind: "view", seq, view, params };
    }
    await settled();
  }

  /** Shows the "Errore" panel in place of the view that failed (only if it is still the current one). */
  showError(seq: number, error: unknown): void {
    if (seq !== this.navSeq) return;
    this.screen.value = { kind: "error", seq, message: errorMessage(error) };
  }

  /** Called by the shell when it builds a view: that context becomes the one to stop on the next navigation. */
  openContext(ctx: ViewContext): ViewContext {
    if (this.active !== ctx) this.active?.dispose();
    this.active = ctx;
    return ctx;
  }

  loginView(): ViewDef | undefined {
    return this.views.get("login");
  }
}

/** Lets Preact apply what the last signal changes scheduled (it renders in a microtask). */
async function settled(): Promise<void> {
  for (let i = 0; i < 3; i++) await Promise.resolve();
}
