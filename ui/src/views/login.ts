// The control-plane sign-in: server choice, e-mail and password, registration.

import { kDefaultApiUrl } from "../logic/settings";
import { announcedServers, checkServerUrl, type ServerChoice } from "../logic/servers";
import { kMemoryOnlyNotice } from "../secrets";
import type { View, ViewContext } from "../shell/view";
import { data, errorMessage, h } from "../ui/dom";

const kOther = "__other__";
const kBadServer = "Indirizzo del server non valido: usa un indirizzo http o https.";
const kNoKey = "Il control plane non ha restituito una chiave: accesso non completato.";
const kMissingFields = "Inserisci email e password.";

interface AuthAnswer {
  api_key?: unknown;
  message?: unknown;
  detail?: unknown;
}

/** Built-in choices; the central and staging addresses are set when the page is built. */
export function builtInServers(): ServerChoice[] {
  const list: ServerChoice[] = [{ label: "Locale (questo Mac)", url: kDefaultApiUrl }];
  const central = checkServerUrl(import.meta.env.VITE_NORVA_CENTRAL_URL ?? "");
  const staging = checkServerUrl(import.meta.env.VITE_NORVA_STAGING_URL ?? "");
  if (central) list.push({ label: "Server centrale", url: central });
  if (staging) list.push({ label: "Server di staging", url: staging });
  return list;
}

function render(ctx: ViewContext): void {
  const app = ctx.app;
  const saved = app.settings.current;
  let servers = builtInServers();
  let register = false;
  let busy = false;

  const serverSelect = h("select", { id: "login-server", name: "server" });
  const customInput = h("input", { id: "login-custom", type: "url", placeholder: "https://…", autocomplete: "url", spellcheck: "false" });
  const customField = h("div", { className: "field" }, h("label", { for: "login-custom" }, "URL del control plane"), customInput);
  const serverStatus = h("p", { className: "server-status muted", "aria-live": "polite" });
  const email = h("input", { id: "login-email", type: "email", autocomplete: "username", required: true, value: saved.rememberLogin ? saved.savedEmail : "" });
  const password = h("input", { id: "login-password", type: "password", autocomplete: "current-password", required: true });
  if (saved.rememberLogin) password.value = saved.savedPassword;
  const displayName = h("input", { id: "login-name", type: "text", autocomplete: "name" });
  const nameField = h("div", { className: "field" }, h("label", { for: "login-name" }, "Nome visualizzato"), displayName);
  const remember = h("input", { id: "login-remember", type: "checkbox", checked: saved.rememberLogin });
  const submit = h("button", { type: "submit", className: "btn btn-primary" }, "Accedi");
  const message = h("div", { className: "form-message", role: "alert" });
  const tabLogin = h("button", { type: "button", className: "tab", "aria-pressed": "true" }, "Accedi");
  const tabRegister = h("button", { type: "button", className: "tab", "aria-pressed": "false" }, "Registrati");

  const fillServers = (chosen: string) => {
    const options = servers.map((s) =>
      h("option", { value: s.url, selected: s.url === chosen, translate: s.label === s.url ? "no" : null }, s.label),
    );
    const known = servers.some((s) => s.url === chosen);
    options.push(h("option", { value: kOther, selected: !known }, "Altro URL…"));
    serverSelect.replaceChildren(...options);
    if (!known) customInput.value = chosen;
    customField.hidden = known;
  };

  const chosenServer = (): string | null =>
    serverSelect.value === kOther ? checkServerUrl(customInput.value) : checkServerUrl(serverSelect.value);

  let probeSeq = 0;
  const readPublicConfig = async () => {
    const base = chosenServer();
    serverStatus.replaceChildren();
    if (!base) return;
    const seq = ++probeSeq;
    try {
      const config = await app.cp.get<unknown>("/v1/auth/public-config", { baseUrl: base, anonymous: true, signal: ctx.signal });
      if (!ctx.alive || seq !== probeSeq) return;
      const announced = announcedServers(config);
      if (announced) {
        servers = announced;
        fillServers(base);
      }
    } catch (e) {
      if (!ctx.alive || seq !== probeSeq) return;
      serverStatus.replaceChildren("Server non raggiungibile (", data(base), "): ", data(errorMessage(e)));
    }
  };

  const setMode = (reg: boolean) => {
    register = reg;
    tabLogin.setAttribute("aria-pressed", String(!reg));
    tabRegister.setAttribute("aria-pressed", String(reg));
    nameField.hidden = !reg;
    password.autocomplete = reg ? "new-password" : "current-password";
    submit.textContent = reg ? "Crea account" : "Accedi";
    message.replaceChildren();
  };

  const setBusy = (b: boolean) => {
    busy = b;
    for (const el of [submit, serverSelect, customInput, tabLogin, tabRegister]) el.disabled = b;
  };

  const onSubmit = async (e: Event) => {
    e.preventDefault();
    if (busy) return;
    message.replaceChildren();
    message.className = "form-message";
    const base = chosenServer();
    if (!base) {
      message.className = "form-message error";
      message.textContent = kBadServer;
      return;
    }
    const body: Record<string, string> = { email: email.value.trim(), password: password.value };
    if (!body.email || !body.password) {
      message.className = "form-message error";
      message.textContent = kMissingFields;
      return;
    }
    if (register) body.display_name = displayName.value.trim();
    setBusy(true);
    try {
      const answer = await app.cp.post<AuthAnswer | null>(register ? "/v1/auth/register" : "/v1/auth/login", body, { baseUrl: base, anonymous: true });
      if (!ctx.alive) return;
      const key = typeof answer?.api_key === "string" ? answer.api_key : "";
      if (key) {
        const keep = remember.checked;
        await app.loggedInWith(base, key, {
          rememberLogin: keep,
          savedEmail: keep ? body.email ?? "" : "",
          savedPassword: keep ? password.value : "",
        });
        return;
      }
      // No key: typically the control plane asks to confirm the e-mail first.
      const text = typeof answer?.message === "string" ? answer.message : typeof answer?.detail === "string" ? answer.detail : "";
      message.className = "form-message info";
      message.replaceChildren(text ? data(text) : kNoKey);
    } catch (err) {
      if (!ctx.alive) return;
      message.className = "form-message error";
      message.replaceChildren(data(errorMessage(err)));
    } finally {
      if (ctx.alive) setBusy(false);
    }
  };

  fillServers(saved.apiUrl);
  nameField.hidden = true;
  serverSelect.addEventListener("change", () => {
    customField.hidden = serverSelect.value !== kOther;
    if (serverSelect.value === kOther) customInput.focus();
    void readPublicConfig();
  });
  customInput.addEventListener("change", () => void readPublicConfig());
  tabLogin.addEventListener("click", () => setMode(false));
  tabRegister.addEventListener("click", () => setMode(true));

  const form = h(
    "form",
    { className: "login-form", novalidate: true, onsubmit: (e: Event) => void onSubmit(e) },
    h("div", { className: "tabs", role: "group", "aria-label": "Accesso o registrazione" }, tabLogin, tabRegister),
    h("div", { className: "field" }, h("label", { for: "login-server" }, "Server"), serverSelect),
    customField,
    serverStatus,
    h("div", { className: "field" }, h("label", { for: "login-email" }, "Email"), email),
    h("div", { className: "field" }, h("label", { for: "login-password" }, "Password"), password),
    nameField,
    h("div", { className: "check" }, remember, h("label", { for: "login-remember" }, "Salva email e password su questo dispositivo")),
    app.secrets.inMemory ? h("p", { className: "notice" }, kMemoryOnlyNotice) : null,
    submit,
    message,
  );

  ctx.main.replaceChildren(
    h(
      "section",
      { className: "panel login-panel", "aria-labelledby": "login-title" },
      h("h1", { id: "login-title" }, "Accedi al control plane"),
      h("p", { className: "muted" }, "Con l'accesso la app può usare le tue sessioni remote e controllare gli aggiornamenti."),
      form,
      app.hasView("catalog")
        ? h("button", { type: "button", className: "btn btn-link", onclick: () => void app.navigate("catalog") }, "Esplora il catalogo senza account")
        : null,
    ),
  );
  void readPublicConfig();
}

export const loginView: View = { id: "login", needsLogin: false, render };
