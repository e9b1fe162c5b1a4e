// The page against the development control plane (build/norva-dev-cp): the
// seeded account signs in, /v1/me names the user, the update check finds the
// stand-in's newer release, and signing out ends it.
import { test, expect } from "./fixtures";

test.describe("page against the development control plane", () => {
  test.use({ devCpSeed: { update: { version: "0.9.1", notes: "Novità della **0.9.1**" } } });

  test("signs in with the seeded account, finds the newer release and signs out", async ({ page, serve, devCp }) => {
    test.slow(); // two servers, a password hash and the native update check on a shared machine
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(serve.url);
    await page.getByRole("button", { name: "Vai al login" }).click();
    await page.getByLabel("Server").selectOption({ label: "Altro URL…" });
    await page.getByLabel("URL del control plane").fill(devCp.url);

    await page.getByLabel("Email", { exact: true }).fill("demo@norva.local");
    await page.getByLabel("Password", { exact: true }).fill("norva-demo");
    await page.locator("form button[type=submit]").click();
    await expect(page.locator(".who")).toHaveText("Utente demo");

    const button = page.locator(".btn-update");
    await expect(button).toHaveText("Aggiorna app → v0.9.1");
    await expect(button).toBeEnabled();
    await button.click();
    await expect(page.getByRole("heading", { name: "Nuova versione v0.9.1" })).toBeVisible();
    await page.getByRole("button", { name: "Più tardi" }).click();

    await page.getByRole("button", { name: "Esci" }).click();
    await expect(page.getByRole("button", { name: "Vai al login" })).toBeVisible();
    await expect(button).toHaveCount(0);

    // What the stand-in saw: the sign-in, the user record and the native updater's check with the key.
    const log = devCp.log();
    expect(log).toContain("POST /v1/auth/login 200");
    expect(log).toContain("GET /v1/me 200");
    expect(log.some((l) => /^GET \/v1\/app\/update\/linux\/[a-z0-9_]+\/\d+\.\d+\.\d+\S* 200$/.test(l))).toBe(true);
    expect(errors).toEqual([]);
  });
});
