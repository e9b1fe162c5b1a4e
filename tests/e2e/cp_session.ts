// Shared steps of the suites that run the page against the development
// control plane: the seeded account with a known key, sign-in through the
// login page, direct questions to the stand-in, and stopping the gateways the
// served application started.
import { expect, type Page } from "@playwright/test";
import type { DevControlPlane, DevCpSeed, ServeHandle } from "./fixtures";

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

export async function signIn(page: Page, url: string, cpUrl: string): Promise<void> {
  await page.goto(url);
  await page.getByRole("button", { name: "Vai al login" }).click();
  await page.getByLabel("Server").selectOption({ label: "Altro URL…" });
  await page.getByLabel("URL del control plane").fill(cpUrl);
  await page.getByLabel("Email", { exact: true }).fill(kDemoAccount.email);
  await page.getByLabel("Password", { exact: true }).fill(kDemoAccount.password);
  await page.locator("form button[type=submit]").click();
  await expect(page.locator(".who")).toHaveText(kDemoAccount.display_name);
}

/** The stand-in's own answer to a GET with the seeded key. */
export async function cpGet<T>(cp: DevControlPlane, path: string): Promise<T> {
  const res = await fetch(cp.url + path, { headers: { Authorization: `Bearer ${kTestKey}` } });
  if (!res.ok) throw new Error(`${res.status}: ${await res.text()}`);
  return (await res.json()) as T;
}

/** Gateways outlive the application that started them: the suite stops its own. */
export async function stopGateways(serve: ServeHandle): Promise<void> {
  try {
    await fetch(`${serve.origin}/__bridge/invoke`, {
      method: "POST",
      headers: { Authorization: `Bearer ${serve.token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ cmd: "gateway_stop", args: { port: null } }),
    });
  } catch {
    // serve already gone: its gateways were stopped with it or never started
  }
}
