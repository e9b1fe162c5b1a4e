// Shared steps of the suites that run the page against the development
// control plane: the seeded account with a known key, sign-in through the
// login page, direct questions to the stand-in, and stopping the gateways the
// served application started.
import { expect, type Page } from "@playwright/test";
import { bridge, type DevControlPlane, type DevCpSeed, type ServeHandle } from "./fixtures";

export const kTestKey = `ncp_${"e2e0".repeat(16)}`;

export const kDemoAccount = {
  email: "demo@norva.local",
  password: "norva-demo",
  display_name: "Utente demo",
  verified: true,
  wallet_usd: 100,
  api_key: kTestKey,
  org: "Norva Dev",
  role: "owner",
};

export function seedWith(extra: DevCpSeed = {}): DevCpSeed {
  return { accounts: [kDemoAccount], ...extra };
}

/** Who signs in: the demo account unless the suite seeds its own. */
export type Account = Pick<typeof kDemoAccount, "email" | "password" | "display_name">;

/** Through the login page, with the stand-in typed as "Altro URL…"; done once the shell names the user. */
export async function signIn(page: Page, url: string, cpUrl: string, account: Account = kDemoAccount): Promise<void> {
  await page.goto(url);
  await page.getByRole("button", { name: "Vai al login" }).click();
  await page.getByLabel("Server").selectOption({ label: "Altro URL…" });
  await page.getByLabel("URL del control plane").fill(cpUrl);
  await page.getByLabel("Email", { exact: true }).fill(account.email);
  await page.getByLabel("Password", { exact: true }).fill(account.password);
  await page.locator("form button[type=submit]").click();
  await expect(page.locator(".who")).toHaveText(account.display_name);
}

/** The stand-in's own answer to a GET with the seeded key (or another account's). */
export async function cpGet<T>(cp: DevControlPlane, path: string, key: string = kTestKey): Promise<T> {
  const res = await fetch(cp.url + path, { headers: { Authorization: `Bearer ${key}` } });
  if (!res.ok) throw new Error(`${res.status}: ${await res.text()}`);
  return (await res.json()) as T;
}

/** Gateways outlive the application that started them: the suite stops its own. */
export async function stopGateways(serve: ServeHandle): Promise<void> {
  // A refusal or a serve already gone: its gateways were stopped with it or never started.
  await bridge(serve, "gateway_stop", { port: null }).catch(() => undefined);
}
