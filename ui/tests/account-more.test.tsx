// The rest of "Account": top-up, cloud-provider keys (write-only), keys for
// agents (copied, never shown), organisation; the rules and the view.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { english } from "../src/i18n/phrases";
import { translatePhrase } from "../src/i18n/translate";
import * as account from "../src/logic/account";
import {
  agentKeyBody,
  canInvite,
  displayNameBody,
  invitationBody,
  kAgentKeyName,
  kInviteEmail,
  kProviderKeyShape,
  kTopupAmount,
  providerKeyBody,
  readNewAgentKey,
  readOrg,
  readProviderKeys,
  readTransactions,
  signedUsd,
  topupBody,
} from "../src/logic/account";
import { App } from "../src/shell/app";
import { accountView } from "../src/views/account";
import { helpView } from "../src/views/help";
import { loginView } from "../src/views/login";
import { windowNative } from "./helpers/native";
import { freshPage, pageTexts } from "./helpers/page";

describe("account rules", () => {
  it.each([
    ["25", "", { amount_usd: 25 }],
    ["25,50", " prova ", { amount_usd: 25.5, note: "prova" }],
    ["10000", "", { amount_usd: 10000 }],
    ["0.99", "", null],
    ["10000.01", "", null],
    ["1.234", "", null],
    ["-5", "", null],
    ["1e3", "", null],
    ["", "", null],
  ])("top-up %j %j", (amount, note, body) => {
    const r = topupBody(amount, note);
    expect(r).toEqual(body ? { ok: true, body } : { ok: false, error: kTopupAmount });
  });

  it("a provider key is taken exactly as typed and refused with white space or out of length", () => {
    expect(providerKeyBody("abcd-1234-efgh")).toEqual({ ok: true, body: { api_key: "abcd-1234-efgh" } });
    for (const bad of ["short", " abcd-1234-efgh", "abcd 1234 efgh", "abcd\n1234efgh", "x".repeat(513)]) expect(providerKeyBody(bad)).toEqual({ ok: false, error: kProviderKeyShape });
  });

  it("reads what the control plane says of provider keys, never a key", () => {
    const keys = readProviderKeys({ keys: [{ provider: "vast", set: true, masked: "…abcd", fingerprint: "f", api_key: "sk-should-not-matter" }, { provider: "../x" }, { provider: "aws", set: false }] });
    expect(keys.map((k) => k.provider)).toEqual(["vast", "aws"]);
    expect(JSON.stringify(keys)).not.toContain("sk-should-not-matter");
  });

  it("names, e-mails, roles and the new agent key", () => {
    expect(displayNameBody("  Ada ")).toEqual({ ok: true, body: { display_name: "Ada" } });
    expect(displayNameBody(" ").ok).toBe(false);
    expect(agentKeyBody("x".repeat(61))).toEqual({ ok: false, error: kAgentKeyName });
    expect(invitationBody(" Bob@Example.org ", "admin")).toEqual({ ok: true, body: { email: "bob@example.org", role: "admin" } });
    expect(invitationBody("bob@example.org", "owner")).toEqual({ ok: true, body: { email: "bob@example.org", role: "member" } });
    expect(invitationBody("bob", "member")).toEqual({ ok: false, error: kInviteEmail });
    expect(readNewAgentKey({ id: 4, name: "a", prefix: "ncpa_12", api_key: "ncpa_1234" })).toMatchObject({ key: "ncpa_1234", row: { id: "4", prefix: "ncpa_12" } });
    expect(readNewAgentKey({ id: 4, name: "a" })).toBeNull();
    const org = readOrg({ org: { name: "Norva", role: "member" }, members: [{ email: "a@b.c", role: "owner" }], invitations: [{ id: 1, email: "x@y.z" }] });
    expect(org).toMatchObject({ name: "Norva", invitations: [{ id: "1" }] });
    expect(canInvite(org)).toBe(false);
    expect(canInvite({ ...org!, role: "admin" })).toBe(true);
    expect(readOrg({ org: null })).toBeNull();
    expect(readTransactions({ transactions: [{ id: 1, kind: "charge", amount_usd: -3.5, session_id: 7 }] })[0]).toMatchObject({ amount: -3.5, sessionId: 7 });
    expect([signedUsd(-3.5), signedUsd(25), signedUsd(null)]).toEqual(["−$3.50", "+$25.00", "—"]);
  });
});

const kCp = "http://127.0.0.1:8787";
const kTyped = "sk-provider-secret-0042";
const kAgentKey = "ncpa_agent-secret-9999";

describe("Account view", () => {
  let root: HTMLElement;
  beforeEach(() => {
    root = freshPage();
  });
  afterEach(() => vi.restoreAllMocks());

  async function open() {
    const seen: { method: string; path: string; body: string }[] = [];
    const providerKeys = [
      { provider: "vast", set: false, masked: "", fingerprint: "", updated_at: null },
      { provider: "aws", set: true, masked: "…wxyz", fingerprint: "ab", updated_at: "2026-06-01T00:00:00Z" },
    ];
    const routes: Record<string, (body: Record<string, unknown>) => unknown> = {
      "GET /v1/me": () => ({ email: "ada@example.org", display_name: "Ada", wallet: { available_usd: 7.5 } }),
      "GET /v1/wallet": () => ({ balance_usd: 10, reserved_usd: 2.5, available_usd: 7.5, transactions: [{ id: 1, at: "2026-06-01T10:00:00Z", kind: "topup", amount_usd: 10, note: "" }] }),
      "GET /v1/settings/ops-agent": () => ({ enabled: false, base_url: "", model: "" }),
      "GET /v1/account/provider-keys": () => ({ keys: providerKeys }),
      "PUT /v1/account/provider-keys/vast": (b) => {
        providerKeys[0] = { provider: "vast", set: true, masked: `…${String(b.api_key).slice(-4)}`, fingerprint: "cd", updated_at: "2026-06-02T00:00:00Z" };
        return providerKeys[0];
      },
      "GET /v1/account/agent-keys": () => ({ keys: [] }),
      "POST /v1/account/agent-keys": (b) => ({ id: 9, name: b.name, prefix: "ncpa_age", created_at: "2026-06-02T00:00:00Z", last_used_at: null, api_key: kAgentKey }),
      "GET /v1/account/org": () => ({ org: { name: "Norva Dev", role: "owner" }, members: [{ email: "ada@example.org", display_name: "Ada", role: "owner" }], invitations: [] }),
      "POST /v1/account/org/invitations": (b) => ({ id: 3, ...b }),
      "POST /v1/wallet/topup": (b) => ({ message: `Ricarica di $${b.amount_usd} accreditata` }),
    };
    const fetchImpl = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      const u = new URL(String(input));
      const method = init?.method ?? "GET";
      const body = String(init?.body ?? "");
      seen.push({ method, path: u.pathname, body });
      const h = routes[`${method} ${u.pathname}`];
      if (!h) return new Response('{"detail":"not found"}', { status: 404 });
      return Response.json(h(body ? JSON.parse(body) : {}));
    });
    const { native } = windowNative({}, { apiKey: "cp-key" });
    const app = new App(native, root, [helpView, loginView, accountView], fetchImpl);
    await app.start();
    await app.settings.update({ apiUrl: kCp });
    await app.navigate("account");
    await vi.waitFor(() => expect(document.querySelector("#provider-key-vast")).not.toBeNull());
    return { app, seen };
  }

  const everything = () => document.documentElement.outerHTML + JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage });

  it("a provider key goes to the control plane once, the field is emptied, and only the mask comes back", async () => {
    const { seen } = await open();
    expect(document.querySelector("main")!.textContent).toContain("…wxyz");
    const field = document.querySelector("#provider-key-vast") as HTMLInputElement;
    expect(field.type).toBe("password");
    field.value = kTyped;
    field.form!.requestSubmit();
    expect(field.value).toBe("");
    await vi.waitFor(() => expect(document.querySelector("main")!.textContent).toContain("…0042"));
    const put = seen.filter((r) => r.method === "PUT");
    expect(put).toEqual([{ method: "PUT", path: "/v1/account/provider-keys/vast", body: JSON.stringify({ api_key: kTyped }) }]);
    expect(everything()).not.toContain(kTyped);

    // A bad key is refused by the page and the field is emptied all the same.
    field.value = "a b";
    field.form!.requestSubmit();
    expect(field.value).toBe("");
    await vi.waitFor(() => expect(document.querySelector(".toast-error")?.textContent).toBe(kProviderKeyShape));
    expect(seen.filter((r) => r.method === "PUT")).toHaveLength(1);
  });

  it("a new key for agents is copied, never shown; invitations and top-ups reach the control plane", async () => {
    const writeText = vi.fn(async (_t: string) => undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const { seen } = await open();
    (document.querySelector("#agent-key-name") as HTMLInputElement).value = "opencode";
    (document.querySelector("#agent-key-name") as HTMLInputElement).form!.requestSubmit();
    const dialog = await vi.waitFor(() => {
      const d = document.querySelector("dialog");
      if (!d) throw new Error("no dialog");
      return d;
    });
    expect(everything()).not.toContain(kAgentKey);
    [...dialog.querySelectorAll("button")].find((b) => b.textContent === "Copia la chiave")!.click();
    await vi.waitFor(() => expect(writeText).toHaveBeenCalledWith(kAgentKey));
    [...dialog.querySelectorAll("button")].find((b) => b.textContent === "Fatto")!.click();
    await vi.waitFor(() => expect(document.querySelector("dialog")).toBeNull());
    expect(everything()).not.toContain(kAgentKey);

    (document.querySelector("#invite-email") as HTMLInputElement).value = "bob@example.org";
    (document.querySelector("#invite-email") as HTMLInputElement).form!.requestSubmit();
    await vi.waitFor(() => expect(seen.some((r) => r.path === "/v1/account/org/invitations")).toBe(true));
    expect(JSON.parse(seen.find((r) => r.path === "/v1/account/org/invitations")!.body)).toEqual({ email: "bob@example.org", role: "member" });

    (document.querySelector("#topup-amount") as HTMLInputElement).value = "12,5";
    (document.querySelector("#topup-amount") as HTMLInputElement).form!.requestSubmit();
    const confirm = await vi.waitFor(() => {
      const b = [...document.querySelectorAll("dialog button")].find((x) => x.textContent === "Richiedi ricarica");
      if (!b) throw new Error("no confirmation");
      return b as HTMLButtonElement;
    });
    expect(document.querySelector("dialog")!.textContent).toContain("Ricarica del wallet di $12.50.");
    confirm.click();
    await vi.waitFor(() => expect(seen.some((r) => r.path === "/v1/wallet/topup")).toBe(true));
    expect(JSON.parse(seen.find((r) => r.path === "/v1/wallet/topup")!.body)).toEqual({ amount_usd: 12.5 });
  });

  it("every text the view writes, its dialogs and its messages have an English rendering", async () => {
    Object.defineProperty(navigator, "clipboard", { value: { writeText: async () => undefined }, configurable: true });
    await open();
    const seen = new Set<string>();
    const collect = () => pageTexts().forEach((t) => seen.add(t));
    collect();
    (document.querySelector("#agent-key-name") as HTMLInputElement).value = "opencode";
    (document.querySelector("#agent-key-name") as HTMLInputElement).form!.requestSubmit();
    await vi.waitFor(() => expect(document.querySelector("dialog")).not.toBeNull());
    collect();
    [...document.querySelectorAll("dialog button")].find((b) => b.textContent === "Fatto")!.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    await vi.waitFor(() => expect(document.querySelector("dialog")).toBeNull());
    (document.querySelector("#topup-amount") as HTMLInputElement).value = "5";
    (document.querySelector("#topup-amount") as HTMLInputElement).form!.requestSubmit();
    await vi.waitFor(() => expect(document.querySelector("dialog")).not.toBeNull());
    collect();
    const messages = Object.values(account).flatMap((v) => (typeof v === "string" ? [v] : typeof v === "object" && v ? Object.values(v) : []));
    // Outside names and words that read the same in English.
    const same = new Set(["Account", "Wallet", "Email", "Vast", "DigitalOcean", "AWS", "Azure", "Norva Dev", "Ada", "opencode", "Control plane", "http://127.0.0.1:11434/v1"]);
    const missing = [...seen, ...messages.map(String)].map((t) => t.trim()).filter((t) => /\p{L}/u.test(t) && !same.has(t) && translatePhrase(t, english) === null);
    expect([...new Set(missing)]).toEqual([]);
  });
});
