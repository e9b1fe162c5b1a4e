// The page's frame: sidebar, main area with the current view (or the login
// page standing in, or the "Errore" panel).

import { useEffect, useErrorBoundary, useMemo } from "preact/hooks";
import { updateButtonModel } from "../logic/update";
import { Data } from "../ui/text";
import { kLoginHint, kWebModeNote, type App, type Screen } from "./app";
import { BrandMark } from "./brand";
import { kAppVersion } from "./update";
import { ViewContext, type ViewDef, type ViewParams } from "./view";

export function Shell({ app }: { app: App }) {
  return (
    <div class="shell" key={app.pageKey.value}>
      <Sidebar app={app} />
      <main class="main" id="main" tabIndex={-1}>
        <MainArea app={app} screen={app.screen.value} />
      </main>
    </div>
  );
}

function Sidebar({ app }: { app: App }) {
  const loggedIn = app.session.value;
  const user = app.user.value;
  const who = loggedIn ? user?.display_name || user?.email || "" : "";
  const current = app.current.value;
  const lang = app.lang.value;
  const catalog = app.catalogLabel.value;
  return (
    <nav class="sidebar" aria-label="Navigazione principale">
      <div class="brand">
        <BrandMark />
        <span class="brand-title" translate={false}>
          NorvaAI Quorvane
        </span>
      </div>
      {who ? (
        <p class="who" title="Utente collegato">
          <Data>{who}</Data>
        </p>
      ) : null}
      <ul class="nav-list">
        {app.sidebarViews().map((v) => (
          <li key={v.id}>
            <button
              type="button"
              class={v.id === current ? "nav-item active" : "nav-item"}
              aria-current={v.id === current ? "page" : undefined}
              onClick={() => void app.navigate(v.id)}
            >
              {v.label}
            </button>
          </li>
        ))}
      </ul>
      <div class="sidebar-foot">
        {catalog ? (
          <p class="catalog-label" title={catalog.title}>
            {catalog.text}
          </p>
        ) : null}
        <div class="field lang">
          <label for="lang-select">Lingua</label>
          <select id="lang-select" value={lang} onChange={(e) => void app.setLanguage((e.currentTarget as HTMLSelectElement).value === "en" ? "en" : "it")}>
            <option value="it" translate={false}>
              Italiano
            </option>
            <option value="en" translate={false}>
              English
            </option>
          </select>
        </div>
        <div class="update-slot">{app.native.desktop && loggedIn ? <UpdateButton app={app} /> : null}</div>
        {app.native.desktop ? null : <p class="mode-note">{kWebModeNote}</p>}
        {loggedIn ? (
          <button type="button" class="btn btn-ghost" onClick={() => void app.logout()}>
            Esci
          </button>
        ) : app.hasView("login") ? (
          <button type="button" class="btn btn-ghost" onClick={() => void app.navigate("login")}>
            Vai al login
          </button>
        ) : null}
      </div>
    </nav>
  );
}

/** Exists only in the desktop application and while logged in. */
function UpdateButton({ app }: { app: App }) {
  const model = updateButtonModel(app.updates.current.value, kAppVersion);
  return (
    <button type="button" class="btn btn-update" disabled={model.disabled} title={model.title || undefined} onClick={() => void app.updates.offer()}>
      {model.label}
    </button>
  );
}

function MainArea({ app, screen }: { app: App; screen: Screen }) {
  if (screen.kind === "none") return null;
  if (screen.kind === "error") return <ErrorPanel app={app} message={screen.message} />;
  const def = screen.kind === "login" ? app.loginView() : screen.view;
  if (!def) return null;
  return <MountedView key={screen.seq} app={app} def={def} params={screen.params} seq={screen.seq} />;
}

/** One view for one navigation: its context lives exactly as long as it is shown. */
function MountedView({ app, def, params, seq }: { app: App; def: ViewDef; params: ViewParams; seq: number }) {
  const ctx = useMemo(() => app.openContext(new ViewContext(app, params, (e) => app.showError(seq, e))), []);
  useEffect(() => () => ctx.dispose(), []);
  const [error] = useErrorBoundary((e) => app.showError(seq, e));
  if (error) return null;
  const Component = def.component;
  return <Component ctx={ctx} />;
}

function ErrorPanel({ app, message }: { app: App; message: string }) {
  return (
    <section class="panel error-panel" role="alert">
      <h1>Errore</h1>
      <p class="error-text">
        <Data>{message}</Data>
      </p>
      <p class="muted">{kLoginHint}</p>
      <button type="button" class="btn btn-primary" onClick={() => void app.navigate("login")}>
        Vai al login
      </button>
    </section>
  );
}
