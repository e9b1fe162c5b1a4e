import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Native } from "../src/native";
import { App, kLoginHint, kWebModeNote } from "../src/shell/app";
import { useEffect } from "preact/hooks";
import type { ViewDef, ViewProps } from "../src/shell/view";
import { helpView } from "../src/views/help";
import { loginView } from "../src/views/login";
import { kToastMs, toast } from "../src/ui/toast";
import { kLangKey } from "../src/logic/lang";
import { windowNative } from "./helpers/native";
import { freshPage } from "./helpers/page";

type Route = (url: string, init?: RequestInit) => Response | Promise<Response>;

function cpFetch(route: Route) {
  return vi.fn(async (url: RequestInfo | URL, init?: RequestInit) => route(String(url), init));
}

const sidebarLabels = () => [...document.querySelectorAll(".nav-item")].map((b) => b.textContent);
const lastSidebarButton = () => [...document.querySelectorAll(".sidebar-foot > button")].pop()?.textContent;
const mainHeading = () => document.querySelector("main h1")?.textContent;

let root: HTMLElement;
beforeEach(() => {
  root = freshPage();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("shell", () => {
  it("lists only the built views, in the fixed order, and shows the web-mode note", async () => {
    const fake = (id: string, label: string): ViewDef => ({ id, label, needsLogin: false, component: () => <p>{label}</p> });
    const app = new App(new Native({ mode: "web", token: null }), root, [helpView, fake("publish", "Pubblica"), loginView, fake("catalog", "Catalogo")], cpFetch(() => new Response("{}")));
    await app.start();
    expect(sidebarLabels()).toEqual(["Catalogo", "Pubblica", "Guida"]);
    expect(document.querySelector(".brand")?.textContent).toBe("NorvaAI Quorvane");
    expect(document.querySelector("label[for=lang-select]")?.textContent).toBe("Lingua");
    expect(lastSidebarButton()).toBe("Vai al login");
    expect(document.querySelector(".mode-note")?.textContent).toBe(kWebModeNote);
    expect(document.querySelector(".nav-item.active")?.textContent).toBe("Catalogo");
  });

  it("reaches a view without a sidebar entry with what the opening view hands over, and shows the catalog label", async () => {
    const configurator: ViewDef = {
      id: "docker-config",
      needsLogin: false,
      component: ({ ctx }: ViewProps) => <h1>{`Configura ${String(ctx.params.recipeId)}`}</h1>,
    };
    const app = new App(new Native({ mode: "web", token: null }), root, [helpView, configurator, loginView], cpFetch(() => new Response("{}")));
    await app.start();
    expect(sidebarLabels()).toEqual(["Guida"]);
    await app.navigate("docker-config", { recipeId: "qwen3-8b" });
    expect(mainHeading()).toBe("Configura qwen3-8b");
    // An unknown view falls back to the start view.
    await app.navigate("nowhere");
    expect(mainHeading()).toBe("Guida");

    app.catalogLabel.value = { text: "Catalogo v2024.6.1.0", title: "Catalogo scaricato dal server, firmato e salvato sul Mac" };
    await vi.waitFor(() => expect(document.querySelector(".catalog-label")?.textContent).toBe("Catalogo v2024.6.1.0"));
    expect(document.querySelector(".catalog-label")?.getAttribute("title")).toBe("Catalogo scaricato dal server, firmato e salvato sul Mac");
  });

  it("a view that needs login shows the login page without a key, and when the key is refused", async () => {
    const secret: ViewDef = { id: "sessions", label: "Istanze remote", needsLogin: true, component: () => <p>contenuto riservato</p> };
    const fetchImpl = cpFetch((url) => (url.endsWith("/v1/me") ? new Response("bad key", { status: 401 }) : new Response("{}")));
    const app = new App(new Native({ mode: "web", token: null }), root, [helpView, loginView, secret], fetchImpl);
    await app.start();
    await app.navigate("sessions");
    expect(mainHeading()).toBe("Accedi al control plane");
    await app.secrets.set("apiKey", "refused");
    await app.settings.update({ apiKey: "refused" });
    await app.navigate("sessions");
    expect(mainHeading()).toBe("Accedi al control plane");
    expect(document.body.textContent).not.toContain("contenuto riservato");
    expect(fetchImpl.mock.calls.some(([u, i]) => String(u).endsWith("/v1/me") && (i?.headers as Record<string, string>).Authorization === "Bearer refused")).toBe(true);
  });

  it.each([
    ["throws while rendering", (): ViewDef["component"] => () => {
      throw new Error("503: control plane giù");
    }],
    ["fails after loading", (): ViewDef["component"] => ({ ctx }: ViewProps) => {
      useEffect(() => void Promise.reject(new Error("503: control plane giù")).catch((e) => ctx.fail(e)), []);
      return <p>caricamento</p>;
    }],
  ])("a view that %s shows the error heading, its text, the hint and the login button", async (_, component) => {
    const broken: ViewDef = { id: "help", label: "Guida", needsLogin: false, component: component() };
    const app = new App(new Native({ mode: "web", token: null }), root, [broken, loginView], cpFetch(() => new Response("{}")));
    await app.start();
    await vi.waitFor(() => expect(document.querySelector(".error-panel")).not.toBeNull());
    const panel = document.querySelector(".error-panel")!;
    expect(panel.querySelector("h1")?.textContent).toBe("Errore");
    expect(panel.textContent).toContain("503: control plane giù");
    expect(panel.textContent).toContain(kLoginHint);
    (panel.querySelector("button") as HTMLButtonElement).click();
    await vi.waitFor(() => expect(mainHeading()).toBe("Accedi al control plane"));
  });

  it("navigation stops the previous view's timers and listeners", async () => {
    vi.useFakeTimers();
    let ticks = 0;
    let events = 0;
    let disposed = false;
    const ticking: ViewDef = {
      id: "chat",
      label: "Chat",
      needsLogin: false,
      component: ({ ctx }: ViewProps) => {
        useEffect(() => {
          ctx.setInterval(() => ticks++, 100);
          ctx.listen("update-progress", () => events++);
          ctx.onDispose(() => (disposed = true));
        }, []);
        return <p>chat</p>;
      },
    };
    const { native } = windowNative();
    const app = new App(native, root, [ticking, helpView], cpFetch(() => new Response("{}")));
    await app.start();
    await vi.advanceTimersByTimeAsync(350);
    native.emit("update-progress", {});
    expect([ticks, events]).toEqual([3, 1]);
    await app.navigate("help");
    await vi.advanceTimersByTimeAsync(1000);
    native.emit("update-progress", {});
    expect([ticks, events, disposed]).toEqual([3, 1, true]);
  });

  it("toasts disappear after five seconds", async () => {
    vi.useFakeTimers();
    toast("Salvato");
    await vi.advanceTimersByTimeAsync(0);
    expect(document.querySelector(".toast")?.textContent).toBe("Salvato");
    await vi.advanceTimersByTimeAsync(kToastMs - 1);
    expect(document.querySelector(".toast")).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(document.querySelector(".toast")).toBeNull();
  });

  it("switching to English stores the choice and renders the page in English", async () => {
    const app = new App(new Native({ mode: "web", token: null }), root, [helpView, loginView], cpFetch(() => new Response("{}")));
    await app.start();
    const select = document.getElementById("lang-select") as HTMLSelectElement;
    select.value = "en";
    select.dispatchEvent(new Event("change"));
    try {
      // The manual comes in its English text, not translated phrase by phrase.
      await vi.waitFor(() => expect(document.querySelector(".help-section h2")?.textContent).toBe("What NorvaAI Quorvane is"));
      expect(mainHeading()).toBe("Help");
      expect((document.getElementById("help-search") as HTMLInputElement).placeholder).toBe("Search the help");
      expect(localStorage.getItem(kLangKey)).toBe("en");
      expect(document.documentElement.lang).toBe("en");
      expect(lastSidebarButton()).toBe("Go to login");
    } finally {
      await app.setLanguage("it");
    }
    expect(mainHeading()).toBe("Guida");
  });
});

describe("login and logout", () => {
  function controlPlane() {
    return cpFetch((url, init) => {
      if (url.endsWith("/v1/auth/public-config")) return new Response(JSON.stringify({ servers: [{ label: "Locale (questo Mac)", url: "http://127.0.0.1:8787" }] }));
      if (url.endsWith("/v1/auth/login")) {
        const body = JSON.parse(String(init?.body));
        if (body.password === "verify") return new Response(JSON.stringify({ message: "Controlla la posta per confermare l'indirizzo." }));
        if (body.password !== "pw") return new Response('{"detail":"wrong"}', { status: 401 });
        return new Response(JSON.stringify({ api_key: "key-1" }));
      }
      if (url.endsWith("/v1/me")) {
        const auth = (init?.headers as Record<string, string>).Authorization;
        return auth === "Bearer key-1" ? new Response(JSON.stringify({ email: "ada@example.org", display_name: "Ada" })) : new Response("no", { status: 401 });
      }
      return new Response("missing", { status: 404 });
    });
  }

  async function fill(email: string, password: string, remember: boolean) {
    await vi.waitFor(() => expect(document.getElementById("login-email")).not.toBeNull());
    (document.getElementById("login-email") as HTMLInputElement).value = email;
    (document.getElementById("login-password") as HTMLInputElement).value = password;
    (document.getElementById("login-remember") as HTMLInputElement).checked = remember;
    document.querySelector("form")!.dispatchEvent(new Event("submit", { cancelable: true }));
  }

  it("signs in, keeps secrets out of web storage, shows the update button, and signs out", async () => {
    const { native, vault } = windowNative({ update_check: () => ({ available: true, current_version: "0.3.0", version: "0.4.0" }) });
    const fetchImpl = controlPlane();
    const app = new App(native, root, [helpView, loginView], fetchImpl);
    await app.start();
    expect(document.querySelector(".btn-update")).toBeNull();
    await app.navigate("login");

    await fill("ada@example.org", "", false);
    await vi.waitFor(() => expect(document.querySelector(".form-message.error")?.textContent).toBe("Inserisci email e password."));
    expect(fetchImpl.mock.calls.some(([u]) => String(u).endsWith("/v1/auth/login"))).toBe(false);

    await fill("ada@example.org", "wrong", false);
    await vi.waitFor(() => expect(document.querySelector(".form-message.error")?.textContent).toBe('401: {"detail":"wrong"}'));

    await fill("ada@example.org", "verify", false);
    await vi.waitFor(() => expect(document.querySelector(".form-message.info")?.textContent).toBe("Controlla la posta per confermare l'indirizzo."));
    expect(app.loggedIn).toBe(false);

    await fill("ada@example.org", "pw", true);
    await vi.waitFor(() => expect(app.loggedIn).toBe(true));
    await vi.waitFor(() => expect(document.querySelector(".btn-update")?.textContent).toBe("Aggiorna app → v0.4.0"));
    expect(document.querySelector(".who")?.textContent).toBe("Ada");
    expect(lastSidebarButton()).toBe("Esci");
    // Without an account view yet, a login lands on the start view.
    expect(mainHeading()).toBe("Guida");
    expect(Object.fromEntries(vault)).toEqual({ apiKey: "key-1", savedPassword: "pw" });
    expect(JSON.parse(localStorage.getItem("norva-desktop-config")!)).toEqual({ apiUrl: "http://127.0.0.1:8787", rememberLogin: true, savedEmail: "ada@example.org" });

    expect(app.updates.running).toBe(true);
    (document.querySelector(".sidebar-foot > button:last-child") as HTMLButtonElement).click();
    await vi.waitFor(() => expect(app.loggedIn).toBe(false));
    expect(app.updates.running).toBe(false);
    expect(vault.has("apiKey")).toBe(false);
    expect(vault.get("savedPassword")).toBe("pw");
    expect(document.querySelector(".btn-update")).toBeNull();
    await vi.waitFor(() => expect(mainHeading()).toBe("Accedi al control plane"));
    // The remembered login is offered again.
    expect((document.getElementById("login-email") as HTMLInputElement).value).toBe("ada@example.org");
    expect((document.getElementById("login-password") as HTMLInputElement).value).toBe("pw");
  });

  it("a saved key that the control plane still accepts signs in at start", async () => {
    const { native, vault } = windowNative();
    vault.set("apiKey", "key-1");
    const app = new App(native, root, [helpView, loginView], controlPlane());
    await app.start();
    expect(app.loggedIn).toBe(true);
    expect(document.querySelector(".who")?.textContent).toBe("Ada");
    // No update commands in this backend: the button stays, disabled, with the reason.
    await vi.waitFor(() => expect(document.querySelector(".btn-update")?.getAttribute("title")).toBe("Controllo aggiornamenti non riuscito: Command update_check not found"));
    expect((document.querySelector(".btn-update") as HTMLButtonElement).disabled).toBe(true);
    app.updates.stop();
  });

  it("reports an unreachable server", async () => {
    const app = new App(new Native({ mode: "web", token: null }), root, [helpView, loginView], cpFetch(() => Promise.reject(new TypeError("Failed to fetch"))));
    await app.start();
    await app.navigate("login");
    await vi.waitFor(() => expect(document.querySelector(".server-status")?.textContent).toBe("Server non raggiungibile (http://127.0.0.1:8787): Failed to fetch"));
  });
});
