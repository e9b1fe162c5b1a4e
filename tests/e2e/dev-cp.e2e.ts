// The page against the development control plane (build/norva-dev-cp): the
// seeded account, the demo key and the simulated Google flow sign in, /v1/me
// names the user, the update check finds the stand-in's newer release, and
// signing out ends it.
import type { Page } from "@playwright/test";
import { test, expect, type DevControlPlane } from "./fixtures";

/** From the shell to the login page, with the stand-in typed as "Altro URL…" and its public configuration read. */
async function openLoginAt(page: Page, serveUrl: string, cpUrl: string): Promise<void> {
  await page.goto(serveUrl);
  await page.getByRole("button", { name: "Vai al login" }).click();
  await page.getByLabel("Server").selectOption({ label: "Altro URL…" });
  const field = page.getByLabel("URL del control plane");
  await field.fill(cpUrl);
  await field.press("Tab"); // the address is read when the field is left
}

/** The request lines the stand-in logged so far, from `after` on. */
function logSince(devCp: DevControlPlane, after: number): string[] {
  return devCp.log().slice(after);
}

async function signOut(page: Page): Promise<void> {
  await page.getByRole("button", { name: "Esci" }).click();
  await expect(page.getByRole("button", { name: "Vai al login" })).toBeVisible();
  await expect(page.locator(".who")).toHaveCount(0);
}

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

  test("signs in with the demo key and signs out", async ({ page, serve, devCp }) => {
    test.slow();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await openLoginAt(page, serve.url, devCp.url);
    const demo = page.getByRole("button", { name: "Bootstrap demo key" });
    await expect(demo).toBeVisible(); // the stand-in announces allow_bootstrap
    const before = devCp.log().length;
    await demo.click();
    await expect(page.locator(".who")).toHaveText("Demo (chiave bootstrap)");
    // The name comes from the user record the key opens, asked for after the key arrived.
    const log = logSince(devCp, before);
    expect(log.indexOf("POST /v1/bootstrap 200")).toBeGreaterThanOrEqual(0);
    expect(log.indexOf("GET /v1/me 200")).toBeGreaterThan(log.indexOf("POST /v1/bootstrap 200"));

    await signOut(page);
    await expect(page.getByRole("button", { name: "Bootstrap demo key" })).toBeVisible();
    expect(errors).toEqual([]);
  });

  test("signs in through the simulated Google flow: refused, then a new profile", async ({ page, serve, devCp, desktopOpener }) => {
    test.slow(); // two-second polls, twice
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await openLoginAt(page, serve.url, devCp.url);
    await expect(page.getByText("Si apre il browser per accedere con Google; questa pagina attende la conferma.")).toBeVisible();
    const google = page.getByRole("button", { name: "Continua con Google" });
    const waiting = page.getByText("In attesa della conferma di Google…");
    const link = page.getByRole("link", { name: "Apri la pagina di accesso Google" });
    const approval = await page.context().newPage();

    /** Starts the flow; once the page has polled at least once (pending), decides on the stand-in's approval page. */
    const approve = async (decide: () => Promise<void>) => {
      const before = devCp.log().length;
      await google.click();
      await expect(waiting).toBeVisible();
      const authUrl = await link.getAttribute("href");
      expect(authUrl).toMatch(new RegExp(`^${devCp.url.replace(/[.]/g, "\\.")}/dev/google/authorize\\?state=[^&]+$`));
      // The desktop was asked to open exactly that address in the browser.
      await expect.poll(() => desktopOpener.calls().at(-1)).toEqual([authUrl]);
      await expect.poll(() => logSince(devCp, before)).toContain("GET /v1/auth/google/poll 200");
      await expect(waiting).toBeVisible(); // still pending
      await approval.goto(authUrl!);
      await decide();
      await expect(approval.getByRole("heading", { name: "Fatto" })).toBeVisible();
    };

    // "Nega": the server's message, and the page is ready for another try.
    await approve(() => approval.getByRole("button", { name: "Nega" }).click());
    await expect(page.getByRole("alert")).toHaveText("Accesso con Google annullato dall'utente.");
    await expect(waiting).toHaveCount(0);
    await expect(google).toBeEnabled();

    // "Consenti" with an address no account has: the profile is completed on the page.
    await approve(async () => {
      await approval.getByLabel("Email Google").fill("grace.hopper@example.org");
      await approval.getByRole("button", { name: "Consenti" }).click();
    });
    await expect(page.getByText("Completa il profilo per finire l'accesso con Google.")).toBeVisible();
    await expect(waiting).toHaveCount(0);
    await expect(page.getByText("Accesso con Google annullato dall'utente.")).toHaveCount(0); // the new try cleared it
    const name = page.getByLabel("Nome del profilo");
    await expect(name).toHaveValue("Grace Hopper"); // the stand-in's suggestion
    await name.fill("Amm. Grace Hopper");
    const before = devCp.log().length;
    await page.getByRole("button", { name: "Crea profilo" }).click();
    await expect(page.locator(".who")).toHaveText("Amm. Grace Hopper");
    const log = logSince(devCp, before);
    expect(log.indexOf("GET /v1/me 200")).toBeGreaterThan(log.indexOf("POST /v1/auth/google/complete 200"));
    expect(log.indexOf("POST /v1/auth/google/complete 200")).toBeGreaterThanOrEqual(0);

    await signOut(page);
    expect(desktopOpener.calls()).toHaveLength(2);
    expect(errors).toEqual([]);
  });
});

test.describe("a control plane without the demo key and Google", () => {
  test.use({ devCpSeed: { auth: { allow_bootstrap: false, google_oauth: "disabled" } } });

  test("offers neither", async ({ page, serve, devCp }) => {
    await openLoginAt(page, serve.url, devCp.url);
    await expect(page.getByText("Accesso con Google non configurato su questo server.")).toBeVisible();
    await expect(page.getByRole("button", { name: "Bootstrap demo key" })).toHaveCount(0);
    expect(devCp.log()).toContain("GET /v1/auth/public-config 200");
  });
});
