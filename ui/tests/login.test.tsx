import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Native } from "../src/native";
import { App } from "../src/shell/app";
import { helpView } from "../src/views/help";
import { kGoogleHintConfigured, kGoogleHintMissing, loginView } from "../src/views/login";
import { kGoogleExpired, kGooglePollMs } from "../src/logic/signin";
import { freshPage, untranslated } from "./helpers/page";

type Handler = (body: Record<string, unknown>, url: URL, auth: string) => unknown | Response;

// A control plane built from a table of "METHOD /path" handlers; anything else is a 404.
function controlPlane(routes: Record<string, Handler>) {
  const calls: string[] = [];
  const fetchImpl = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = new URL(String(input));
    const key = `${init?.method ?? "GET"} ${url.pathname}`;
    calls.push(`${key}${url.search}`);
    const h = routes[key];
    if (!h) return new Response("not found", { status: 404 });
    const auth = (init?.headers as Record<string, string> | undefined)?.Authorization ?? "";
    const out = h(init?.body ? JSON.parse(String(init.body)) : {}, url, auth);
    return out instanceof Response ? out : new Response(JSON.stringify(out));
  });
  return { fetchImpl, calls };
}

const me: Handler = (_b, _u, auth) => (auth === "Bearer good-key" ? { email: "ada@example.org", display_name: "Ada" } : new Response("no", { status: 401 }));

let root: HTMLElement;
beforeEach(() => {
  root = freshPage();
  vi.spyOn(window, "open").mockImplementation(() => null);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function openLogin(routes: Record<string, Handler>) {
  const cp = controlPlane(routes);
  const app = new App(new Native({ mode: "web", token: null }), root, [helpView, loginView], cp.fetchImpl);
  await app.start();
  await app.navigate("login");
  return { app, ...cp };
}

const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement | undefined;
const message = () => document.querySelector(".form-message")!;

describe("sign-in alternatives", () => {
  it("takes the announced servers, offers the demo key when allowed, and signs in with it", async () => {
    const { app, calls } = await openLogin({
      "GET /v1/auth/public-config": () => ({
        servers: [
          { label: "Locale (questo Mac)", url: "http://127.0.0.1:8787" },
          { label: "Demo", url: "https://demo.example/" },
        ],
        allow_bootstrap: true,
        google_oauth: false,
      }),
      "POST /v1/bootstrap": () => ({ api_key: "good-key" }),
      "GET /v1/me": me,
    });
    await vi.waitFor(() => expect(button("Bootstrap demo key")).toBeDefined());
    const options = [...document.querySelectorAll("#login-server option")].map((o) => [o.textContent, (o as HTMLOptionElement).value]);
    // The page runs on Linux here: "questo Mac" reads "questo computer".
    expect(options).toEqual([
      ["Locale (questo computer)", "http://127.0.0.1:8787"],
      ["Demo", "https://demo.example"],
      ["Altro URL…", "__other__"],
    ]);
    expect(document.querySelector(".signin-alternatives .hint")?.textContent).toBe(kGoogleHintMissing);
    button("Bootstrap demo key")!.click();
    await vi.waitFor(() => expect(app.loggedIn).toBe(true));
    expect(calls).toContain("POST /v1/bootstrap");
    await vi.waitFor(() => expect(document.querySelector(".who")?.textContent).toBe("Ada"));
    expect(app.settings.current).toMatchObject({ apiUrl: "http://127.0.0.1:8787", apiKey: "good-key" });
  });

  it("without allow_bootstrap there is no demo key, and the Google hint follows google_oauth", async () => {
    await openLogin({ "GET /v1/auth/public-config": () => ({ google_oauth: true }) });
    await vi.waitFor(() => expect(document.querySelector(".signin-alternatives .hint")?.textContent).toBe(kGoogleHintConfigured));
    expect(button("Bootstrap demo key")).toBeUndefined();
    expect(button("Continua con Google")).toBeDefined();
  });

  it("Google: waits for the approval, completes the profile with the suggested name, and signs in", async () => {
    vi.useFakeTimers();
    const polls = [{ status: "pending" }, { status: "needs_profile", pending_token: "pt-1", suggested_name: "Ada G." }];
    let completed: Record<string, unknown> = {};
    const { app, calls } = await openLogin({
      "GET /v1/auth/public-config": () => ({ google_oauth: true }),
      "GET /v1/auth/google/start": () => ({ auth_url: "https://accounts.example/o/auth?state=st-1", state: "st-1" }),
      "GET /v1/auth/google/poll": (_b, url) => (url.searchParams.get("state") === "st-1" ? polls.shift() : { status: "unknown" }),
      "POST /v1/auth/google/complete": (b) => ((completed = b), { api_key: "good-key" }),
      "GET /v1/me": me,
    });
    await vi.advanceTimersByTimeAsync(0);
    button("Continua con Google")!.click();
    await vi.advanceTimersByTimeAsync(0);
    expect(window.open).toHaveBeenCalledWith("https://accounts.example/o/auth?state=st-1", "_blank", "noopener");
    expect(document.querySelector(".google-wait a")?.getAttribute("href")).toBe("https://accounts.example/o/auth?state=st-1");
    expect(document.querySelector(".google-wait")?.textContent).toContain("In attesa della conferma di Google…");
    expect(button("Accedi")?.disabled).toBe(true);

    await vi.advanceTimersByTimeAsync(kGooglePollMs);
    expect(document.querySelector(".google-wait")).not.toBeNull();
    await vi.advanceTimersByTimeAsync(kGooglePollMs);
    const name = document.getElementById("google-name") as HTMLInputElement;
    expect(name.value).toBe("Ada G.");
    expect(document.querySelector(".google-wait")).toBeNull();
    name.value = "Ada Lovelace";
    button("Crea profilo")!.click();
    await vi.advanceTimersByTimeAsync(0);
    expect(completed).toEqual({ state: "st-1", pending_token: "pt-1", display_name: "Ada Lovelace" });
    expect(app.loggedIn).toBe(true);
    expect(calls.filter((c) => c.startsWith("GET /v1/auth/google/poll"))).toEqual(["GET /v1/auth/google/poll?state=st-1", "GET /v1/auth/google/poll?state=st-1"]);
  });

  it("Google: an expired state fails with its message and frees the buttons; Annulla stops the wait", async () => {
    vi.useFakeTimers();
    let answer: unknown = { status: "expired" };
    const { calls } = await openLogin({
      "GET /v1/auth/public-config": () => ({}),
      "GET /v1/auth/google/start": () => ({ auth_url: "https://accounts.example/o", state: "s" }),
      "GET /v1/auth/google/poll": () => answer,
    });
    await vi.advanceTimersByTimeAsync(0);
    button("Continua con Google")!.click();
    await vi.advanceTimersByTimeAsync(kGooglePollMs);
    expect(message().className).toBe("form-message error");
    expect(message().textContent).toBe(kGoogleExpired);
    expect(button("Continua con Google")!.disabled).toBe(false);

    answer = { status: "pending" };
    button("Continua con Google")!.click();
    await vi.advanceTimersByTimeAsync(kGooglePollMs);
    const before = calls.length;
    button("Annulla")!.click();
    await vi.advanceTimersByTimeAsync(10 * kGooglePollMs);
    expect(calls.length).toBe(before);
    expect(document.querySelector(".google-wait")).toBeNull();
    expect(message().textContent).toBe("");
    expect(button("Continua con Google")!.disabled).toBe(false);
  });

  it("Google: an answer asking for e-mail verification shows its message and does not sign in", async () => {
    vi.useFakeTimers();
    const { app } = await openLogin({
      "GET /v1/auth/google/start": () => ({ auth_url: "https://accounts.example/o", state: "s" }),
      "GET /v1/auth/google/poll": () => ({ status: "needs_verification", message: "Controlla la posta di ada@example.org." }),
    });
    button("Continua con Google")!.click();
    await vi.advanceTimersByTimeAsync(kGooglePollMs);
    expect(message().className).toBe("form-message info");
    expect(message().textContent).toBe("Controlla la posta di ada@example.org.");
    expect(app.loggedIn).toBe(false);
  });
});


describe("English for the login page", () => {
  it("has a phrase for every text of the page in its states", async () => {
    vi.useFakeTimers();
    const { app } = await openLogin({
      "GET /v1/auth/public-config": () => ({ allow_bootstrap: true, google_oauth: true }),
      "GET /v1/auth/google/start": () => ({ auth_url: "https://accounts.example/o", state: "s" }),
      "GET /v1/auth/google/poll": () => ({ status: "needs_profile", pending_token: "p", suggested_name: "Ada" }),
    });
    await vi.advanceTimersByTimeAsync(0);
    // Texts that read the same in English.
    const known = ["Bootstrap demo key", "https://…", "Server", "Password"];
    const seen = new Set(untranslated());
    button("Continua con Google")!.click();
    await vi.advanceTimersByTimeAsync(0);
    untranslated().forEach((t) => seen.add(t));
    await vi.advanceTimersByTimeAsync(kGooglePollMs);
    untranslated().forEach((t) => seen.add(t));
    (document.querySelectorAll(".tab")[1] as HTMLButtonElement).click();
    (document.getElementById("login-server") as HTMLSelectElement).value = "__other__";
    document.getElementById("login-server")!.dispatchEvent(new Event("change"));
    await vi.advanceTimersByTimeAsync(0);
    untranslated().forEach((t) => seen.add(t));
    expect([...seen].filter((t) => !known.includes(t))).toEqual([]);
    expect(app.loggedIn).toBe(false);
  });
});
