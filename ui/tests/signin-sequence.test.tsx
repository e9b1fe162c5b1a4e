import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/shell/app";
import { kPlainHttpRefused } from "../src/logic/servers";
import { accountView } from "../src/views/account";
import { helpView } from "../src/views/help";
import { loginView } from "../src/views/login";
import { windowNative } from "./helpers/native";
import { freshPage } from "./helpers/page";

type Route = (url: string, init?: RequestInit) => Response | Promise<Response>;

let root: HTMLElement;
beforeEach(() => {
  root = freshPage();
});
afterEach(() => vi.restoreAllMocks());

async function fill(server: string, email: string, password: string) {
  await vi.waitFor(() => expect(document.getElementById("login-email")).not.toBeNull());
  const select = document.getElementById("login-server") as HTMLSelectElement;
  select.value = "__other__";
  select.dispatchEvent(new Event("change", { bubbles: true }));
  const custom = document.getElementById("login-custom") as HTMLInputElement;
  custom.value = server;
  custom.dispatchEvent(new Event("input", { bubbles: true }));
  (document.getElementById("login-email") as HTMLInputElement).value = email;
  (document.getElementById("login-password") as HTMLInputElement).value = password;
  document.querySelector("form")!.dispatchEvent(new Event("submit", { cancelable: true }));
}

describe("signing in", () => {
  function controlPlane(meAnswers: () => Response) {
    const seen: { url: string; body: string }[] = [];
    const route: Route = (url, init) => {
      seen.push({ url, body: String(init?.body ?? "") });
      if (url.endsWith("/v1/auth/public-config")) return new Response("{}");
      if (url.endsWith("/v1/auth/login")) return new Response(JSON.stringify({ api_key: "key-1" }));
      if (url.endsWith("/v1/me")) return meAnswers();
      if (url.endsWith("/v1/sessions")) return new Response("[]");
      if (url.endsWith("/v1/wallet") || url.endsWith("/v1/settings/ops-agent")) return new Response("{}");
      if (url.endsWith("/v1/sessions/reconcile")) return new Response("{}");
      return new Response("missing", { status: 404 });
    };
    return { fetchImpl: vi.fn(async (u: RequestInfo | URL, i?: RequestInit) => route(String(u), i)), seen };
  }

  it("refuses a plain-http server on the internet before the password is sent", async () => {
    const { native } = windowNative();
    const cp = controlPlane(() => new Response("{}"));
    const app = new App(native, root, [helpView, loginView], cp.fetchImpl);
    await app.start();
    await app.navigate("login");
    await fill("http://cp.example.org", "ada@example.org", "segreta");
    await vi.waitFor(() => expect(document.querySelector(".form-message.error")?.textContent).toBe(kPlainHttpRefused));
    expect(cp.seen.some((r) => r.body.includes("segreta"))).toBe(false);
    expect(app.loggedIn).toBe(false);
  });

  it("a key that /v1/me refuses right after login does not sign in and is not kept", async () => {
    const { native, vault, commands } = windowNative({ update_check: () => ({ available: false, current_version: "0.3.0" }) });
    const cp = controlPlane(() => new Response('{"detail":"down"}', { status: 503 }));
    const app = new App(native, root, [helpView, loginView, accountView], cp.fetchImpl);
    await app.start();
    await app.navigate("login");
    await fill("http://127.0.0.1:8787", "ada@example.org", "pw");
    await vi.waitFor(() =>
      expect(document.querySelector(".form-message.error")?.textContent).toBe('Accesso non confermato dal control plane: 503: {"detail":"down"}'),
    );
    expect(app.loggedIn).toBe(false);
    expect(vault.has("apiKey")).toBe(false);
    expect(app.updates.running).toBe(false);
    expect(commands()).not.toContain("update_check");
    expect(cp.seen.some((r) => r.url.endsWith("/v1/sessions/reconcile"))).toBe(false);
  });

  it("after sign-in: /v1/me, update checks, the catalog hook, gateway reconnection, then the account view", async () => {
    const { native, commands } = windowNative({ update_check: () => ({ available: false, current_version: "0.3.0" }), gateway_list: () => ({ gateways: [] }) });
    const cp = controlPlane(() => new Response(JSON.stringify({ email: "ada@example.org", display_name: "Ada", wallet: { available_usd: 12.5 } })));
    const app = new App(native, root, [helpView, loginView, accountView], cp.fetchImpl);
    const order: string[] = [];
    app.catalogSync = { start: () => order.push("catalog start"), stop: () => order.push("catalog stop") };
    await app.start();
    await app.navigate("login");
    await fill("http://127.0.0.1:8787", "ada@example.org", "pw");
    await vi.waitFor(() => expect(document.querySelector("main h1")?.textContent).toBe("Account"));
    await vi.waitFor(() => expect(document.querySelector(".facts")?.textContent).toContain("Ada"));
    expect(document.querySelector(".account")?.textContent).toContain("$12.50");
    const urls = cp.seen.map((r) => new URL(r.url).pathname);
    expect(urls.indexOf("/v1/me")).toBeLessThan(urls.indexOf("/v1/sessions/reconcile"));
    expect(urls).toContain("/v1/sessions");
    expect(commands()).toContain("update_check");
    expect(order).toEqual(["catalog start"]);
    await vi.waitFor(() => expect(app.logLines.value).toContain("Gateway: ok=0 fail=0 porte=[]"));

    await app.logout();
    expect(order).toEqual(["catalog start", "catalog stop"]);
    expect(app.updates.running).toBe(false);
    await vi.waitFor(() => expect(document.querySelector("main h1")?.textContent).toBe("Accedi al control plane"));
  });
});
