// The shell: sidebar, navigation, the login gate, language and the session's
// periodic tasks. Views render into the main area through a ViewContext.

import { ControlPlane } from "../cp";
import { DomTranslator } from "../i18n/translate";
import { english } from "../i18n/phrases";
import { chooseLanguage, kLangKey, type Lang } from "../logic/lang";
import { updateButtonModel } from "../logic/update";
import type { Native } from "../native";
import { SecretStore, kMemoryOnlyNotice } from "../secrets";
import { SettingsStore } from "../settings";
import { append, data, errorMessage, h } from "../ui/dom";
import { toast } from "../ui/toast";
import { kAppVersion, UpdateFlow } from "./update";
import { kViewOrder, ViewContext, type View } from "./view";
import { brandMark } from "./brand";

export const kLoginHint = "Vai su Account per accedere o verifica che il control plane sia avviato.";
export const kWebModeNote = "Modalità browser: le funzioni dell'applicazione desktop (aggiornamenti, strumenti locali) non sono disponibili.";

export interface Me {
  email?: string;
  display_name?: string;
  [key: string]: unknown;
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
  lang: Lang;
  user: Me | null = null;
  loggedIn = false;
  current = "help";
  private readonly views = new Map<string, View>();
  private readonly translator = new DomTranslator(english);
  private context: ViewContext | null = null;
  private updateSlot: HTMLElement | null = null;
  private renderSeq = 0;

  constructor(
    readonly native: Native,
    readonly root: HTMLElement,
    views: View[],
    fetchImpl?: typeof fetch,
  ) {
    this.secrets = new SecretStore(native, () => toast(kMemoryOnlyNotice));
    this.settings = new SettingsStore(this.secrets);
    this.cp = new ControlPlane(() => this.settings.current, fetchImpl);
    this.updates = new UpdateFlow(native, () => this.settings.current, () => this.refreshUpdateButton());
    this.lang = chooseLanguage(readLang(), navigator.language);
    for (const v of views) this.views.set(v.id, v);
  }

  /** Views listed in the sidebar, in the fixed order. */
  sidebarViews(): View[] {
    return kViewOrder.map((id) => this.views.get(id)).filter((v): v is View => v !== undefined && v.label !== undefined);
  }

  hasView(id: string): boolean {
    return this.views.has(id);
  }

  /** The catalog opens the page; until it exists the first built view does. */
  startView(): string {
    return this.sidebarViews()[0]?.id ?? "login";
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
    await this.settings.load();
    this.current = this.startView();
    await this.render();
    if (this.settings.current.apiKey) {
      if (await this.checkSession()) {
        this.updates.start();
        this.renderSidebar();
      }
    }
  }

  /** A non-empty key is worth something only if the control plane still accepts it. */
  async checkSession(): Promise<boolean> {
    const { apiKey } = this.settings.current;
    if (!apiKey) {
      this.loggedIn = false;
      return false;
    }
    try {
      this.user = await this.cp.get<Me>("/v1/me");
      this.loggedIn = true;
    } catch {
      this.loggedIn = false;
    }
    return this.loggedIn;
  }

  async loggedInWith(apiUrl: string, apiKey: string, remember: { rememberLogin: boolean; savedEmail: string; savedPassword: string }): Promise<void> {
    await this.settings.update({ apiUrl, apiKey, ...remember });
    await this.checkSession();
    this.loggedIn = true;
    this.updates.start();
    await this.navigate(this.afterLoginView());
  }

  async logout(): Promise<void> {
    this.updates.stop();
    this.loggedIn = false;
    this.user = null;
    this.renderSidebar();
    await this.settings.update({ apiKey: "" });
    await this.navigate(this.afterLogoutView());
  }

  async setLanguage(lang: Lang): Promise<void> {
    this.lang = lang;
    try {
      localStorage.setItem(kLangKey, lang);
    } catch {
      // kept for this page only
    }
    this.applyLanguage();
    await this.render();
  }

  private applyLanguage(): void {
    document.documentElement.lang = this.lang;
    if (this.lang === "en") this.translator.observe(document.body);
    else this.translator.disconnect();
  }

  async navigate(id: string): Promise<void> {
    this.current = id;
    await this.render();
  }

  /** Re-renders the whole page; the previous view's timers and listeners stop first. */
  async render(): Promise<void> {
    this.context?.dispose();
    const seq = ++this.renderSeq;
    this.root.replaceChildren();
    const sidebar = h("nav", { className: "sidebar", "aria-label": "Navigazione principale" });
    const main = h("main", { className: "main", id: "main", tabindex: "-1" });
    this.root.append(h("div", { className: "shell" }, sidebar, main));
    this.fillSidebar(sidebar);
    const ctx = new ViewContext(this, main);
    this.context = ctx;
    const view = this.views.get(this.current) ?? this.views.get(this.startView());
    if (!view) return;
    try {
      if (view.needsLogin && !(await this.checkSession())) {
        if (seq !== this.renderSeq) return;
        this.renderSidebar();
        const login = this.views.get("login");
        if (login) await login.render(ctx);
        return;
      }
      if (seq !== this.renderSeq) return;
      await view.render(ctx);
    } catch (e) {
      if (seq !== this.renderSeq || !ctx.alive) return;
      this.renderError(main, errorMessage(e));
    }
  }

  renderError(main: HTMLElement, message: string): void {
    main.replaceChildren(
      h(
        "section",
        { className: "panel error-panel", role: "alert" },
        h("h1", {}, "Errore"),
        h("p", { className: "error-text" }, data(message)),
        h("p", { className: "muted" }, kLoginHint),
        h("button", { type: "button", className: "btn btn-primary", onclick: () => void this.navigate("login") }, "Vai al login"),
      ),
    );
  }

  renderSidebar(): void {
    const old = this.root.querySelector("nav.sidebar");
    if (!old) return;
    const fresh = h("nav", { className: "sidebar", "aria-label": "Navigazione principale" });
    this.fillSidebar(fresh);
    old.replaceWith(fresh);
  }

  private fillSidebar(nav: HTMLElement): void {
    const who = this.loggedIn ? this.user?.display_name || this.user?.email || "" : "";
    const items = this.sidebarViews().map((v) =>
      h(
        "li",
        {},
        h(
          "button",
          {
            type: "button",
            className: v.id === this.current ? "nav-item active" : "nav-item",
            "aria-current": v.id === this.current ? "page" : null,
            onclick: () => void this.navigate(v.id),
          },
          v.label ?? v.id,
        ),
      ),
    );
    const langId = "lang-select";
    const select = h(
      "select",
      { id: langId, onchange: (e: Event) => void this.setLanguage((e.target as HTMLSelectElement).value === "en" ? "en" : "it") },
      h("option", { value: "it", translate: "no", selected: this.lang === "it" }, "Italiano"),
      h("option", { value: "en", translate: "no", selected: this.lang === "en" }, "English"),
    );
    this.updateSlot = h("div", { className: "update-slot" });
    append(nav, [
      h("div", { className: "brand" }, brandMark(), h("span", { className: "brand-title", translate: "no" }, "NorvaAI Quorvane")),
      who ? h("p", { className: "who", title: "Utente collegato" }, data(who)) : null,
      h("ul", { className: "nav-list" }, items),
      h("div", { className: "sidebar-foot" },
        h("div", { className: "field lang" }, h("label", { for: langId }, "Lingua"), select),
        this.updateSlot,
        this.native.desktop ? null : h("p", { className: "mode-note" }, kWebModeNote),
        this.loggedIn
          ? h("button", { type: "button", className: "btn btn-ghost", onclick: () => void this.logout() }, "Esci")
          : this.hasView("login")
            ? h("button", { type: "button", className: "btn btn-ghost", onclick: () => void this.navigate("login") }, "Vai al login")
            : null,
      ),
    ]);
    this.refreshUpdateButton();
  }

  /** The update button exists only in the desktop application and while logged in. */
  refreshUpdateButton(): void {
    const slot = this.updateSlot;
    if (!slot) return;
    if (!this.native.desktop || !this.loggedIn) {
      slot.replaceChildren();
      return;
    }
    const model = updateButtonModel(this.updates.state, kAppVersion);
    const button = h(
      "button",
      { type: "button", className: "btn btn-update", disabled: model.disabled, title: model.title || null, onclick: () => void this.updates.offer() },
      model.label,
    );
    slot.replaceChildren(button);
  }
}
