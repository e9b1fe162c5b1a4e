// The page as `norva-desktop serve` hands it to a browser: same page, bridge over loopback HTTP.
import { test, expect } from "./fixtures";
import { expectAccessible } from "./a11y";
import type { Page } from "@playwright/test";

/** Collects what the page's Content-Security-Policy blocks, from the first script on. */
async function watchPolicy(page: Page): Promise<() => Promise<string[]>> {
  await page.addInitScript(() => {
    const seen: string[] = [];
    (window as unknown as { __policyViolations: string[] }).__policyViolations = seen;
    document.addEventListener("securitypolicyviolation", (e) => seen.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  return () => page.evaluate(() => (window as unknown as { __policyViolations: string[] }).__policyViolations);
}

test.describe("page served by the application", () => {
  test("takes the token from the address, keeps it for the tab only and talks to the bridge", async ({ page, serve }) => {
    test.slow(); // the catalog it opens on takes a resource snapshot and gets an axe pass, on a shared machine
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    const bridgeCalls: { status: number; auth: string }[] = [];
    page.on("response", async (r) => {
      if (r.url().endsWith("/__bridge/invoke")) bridgeCalls.push({ status: r.status(), auth: (await r.request().headerValue("authorization")) ?? "" });
    });

    const response = await page.goto(serve.url);
    const headers = response!.headers();
    expect(headers["content-security-policy"]).toContain("script-src 'self';");
    expect(headers["x-frame-options"]).toBe("DENY");
    const icon = await page.request.get(`${serve.origin}/favicon.png`);
    expect(icon.status()).toBe(200);
    expect(icon.headers()["content-type"]).toBe("image/png");
    await expect(page.locator("html")).toHaveAttribute("data-mode", "serve");
    await expect(page).toHaveURL(`${serve.origin}/`);
    expect(await page.evaluate(() => sessionStorage.getItem("norva.bridgeToken"))).toBe(serve.token);
    expect(await page.evaluate(() => JSON.stringify({ ...localStorage }))).not.toContain(serve.token);
    await expect(page.locator(".mode-note")).toHaveCount(0);
    await expect(page.getByRole("heading", { level: 1 })).toHaveText("Catalogo");
    await expectAccessible(page, "the served page");

    // Loading the settings asks the bridge for the stored key.
    await expect.poll(() => bridgeCalls.length).toBeGreaterThan(0);
    expect(bridgeCalls.every((c) => c.status === 200 && c.auth === `Bearer ${serve.token}`)).toBe(true);

    // A reload without the fragment stays connected through the tab's token.
    await page.reload();
    await expect(page.locator("html")).toHaveAttribute("data-mode", "serve");
    expect(errors).toEqual([]);
  });

  test("the same origin without a token is web mode", async ({ page, serve }) => {
    await page.goto(`${serve.origin}/`);
    await expect(page.locator("html")).toHaveAttribute("data-mode", "web");
    await expect(page.locator(".mode-note")).toBeVisible();
  });

  test("after sign-in shows the update button and keeps secrets out of web storage", async ({ page, serve, controlPlane }) => {
    test.slow(); // sign-in, the native update check and axe over the catalog it lands on, on a shared machine
    // Signing in reaches a control plane on another port: the policy must let it, and everything else the page does.
    const violations = await watchPolicy(page);
    await page.goto(serve.url);
    await page.getByRole("button", { name: "Vai al login" }).click();
    await page.getByLabel("Server").selectOption({ label: "Altro URL…" });
    await page.getByLabel("URL del control plane").fill(controlPlane.url);
    await page.getByLabel("Email", { exact: true }).fill("ada@example.org");
    await page.getByLabel("Password", { exact: true }).fill("segreta-1");
    await page.locator("form button[type=submit]").click();
    await expect(page.locator(".who")).toHaveText("Ada Lovelace");
    const button = page.locator(".btn-update");
    await expect(button).toBeVisible();
    // Whatever the update check answers, the button settles in a state of its own.
    await expect(button).not.toHaveText("Controllo aggiornamenti…");
    await expect(button).toHaveText(/^Aggiorna app (·|→) v\d/);
    expect(await page.evaluate(() => JSON.stringify({ ...localStorage }))).not.toContain("cp-key-e2e");
    await expectAccessible(page, "the signed-in shell");

    await page.getByRole("button", { name: "Esci" }).click();
    await expect(page.locator(".btn-update")).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Vai al login" })).toBeVisible();
    expect(await violations()).toEqual([]);
  });
});
