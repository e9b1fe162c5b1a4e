// The built page opened straight from disk: web mode, no bridge.
import { test, expect, distIndex } from "./fixtures";
import { expectAccessible } from "./a11y";

test.describe("page opened from a file", () => {
  test("is in web mode with the shell, the manual and no native actions", async ({ page }) => {
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(distIndex);
    await expect(page.locator("html")).toHaveAttribute("data-mode", "web");
    await expect(page.locator(".brand")).toHaveText("NorvaAI Quorvane");
    // Every view of the sidebar, in its order.
    const sidebar = ["Catalogo", "Istanze Docker locali", "Local Resource", "Cloud Resource", "Istanze remote", "NAS modelli", "Pubblica", "Chat", "Stats", "Account", "Guida"];
    await expect(page.getByRole("heading", { level: 1 })).toHaveText("Catalogo");
    // No inventory in a plain browser: every local verdict says why.
    await expect(page.locator(".resource-lines")).toContainText("Inventario disponibile solo nell'applicazione desktop.");
    await expect(page.locator(".nav-item")).toHaveText(sidebar);
    await page.getByRole("button", { name: "Guida" }).click();
    await expect(page.getByRole("heading", { level: 1 })).toHaveText("Guida");
    await expect(page.locator(".mode-note")).toBeVisible();
    await expect(page.locator(".btn-update")).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Vai al login" })).toBeVisible();
    await expectAccessible(page, "the manual");

    await page.getByLabel("Cerca nella guida").fill("credenziali");
    await expect(page.locator(".help-section h2")).toHaveText(["Chiavi e password"]);
    await page.getByLabel("Cerca nella guida").fill("parola-che-non-esiste");
    await expect(page.locator(".help-count")).toHaveText("Nessuna sezione corrisponde alla ricerca.");
    expect(errors).toEqual([]);
  });

  test("renders in English on request and remembers it", async ({ page }) => {
    test.slow(); // axe over the whole English catalog, on a shared machine
    await page.goto(distIndex);
    await page.getByLabel("Lingua").selectOption("en");
    await expect(page.getByRole("heading", { level: 1 })).toHaveText("Catalog");
    await expect(page.locator(".catalog-count")).toHaveText(/^\d+ of \d+ recipes$/);
    await expect(page.getByLabel("Search by name")).toBeVisible();
    await expectAccessible(page, "the English catalog");
    await page.getByRole("button", { name: "Help" }).click();
    await expect(page.getByRole("heading", { level: 1 })).toHaveText("Help");
    await expect(page.getByRole("button", { name: "Go to login" })).toBeVisible();
    await expect(page.getByLabel("Search the help")).toHaveAttribute("placeholder", "Search the help");
    await page.getByRole("button", { name: "Go to login" }).click();
    await expect(page.getByRole("heading", { level: 1 })).toHaveText("Sign in to the control plane");
    await expect(page.getByLabel("Save e-mail and password on this device")).toBeVisible();
    await expectAccessible(page, "the English login page");
    await page.reload();
    await expect(page.getByLabel("Language")).toHaveValue("en");
  });

  test("signs in to a control plane keeping the key out of web storage", async ({ page, controlPlane }) => {
    await page.goto(distIndex);
    await page.getByRole("button", { name: "Vai al login" }).click();
    await expect(page.locator(".notice")).toContainText("solo in memoria");
    await expectAccessible(page, "the login page");
    await page.getByLabel("Server").selectOption({ label: "Altro URL…" });
    await page.getByLabel("URL del control plane").fill(controlPlane.url + "/");
    await page.getByLabel("Email", { exact: true }).fill("ada@example.org");
    await page.getByLabel("Password", { exact: true }).fill("sbagliata");
    await page.locator("form button[type=submit]").click();
    await expect(page.locator(".form-message")).toHaveText('401: {"detail":"credenziali non valide"}');

    await page.getByLabel("Password", { exact: true }).fill("segreta-1");
    await page.getByLabel("Salva email e password su questo dispositivo").check();
    await page.locator("form button[type=submit]").click();
    await expect(page.locator(".who")).toHaveText("Ada Lovelace");
    await expect(page.getByRole("button", { name: "Esci" })).toBeVisible();
    // A sign-in lands on the account view.
    await expect(page.getByRole("heading", { level: 1 })).toHaveText("Account");
    // Web mode: no update button even when logged in.
    await expect(page.locator(".btn-update")).toHaveCount(0);

    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    expect(stored).not.toContain("cp-key-e2e");
    expect(stored).not.toContain("segreta-1");
    expect(JSON.parse(JSON.parse(stored)["norva-desktop-config"])).toEqual({
      apiUrl: controlPlane.url,
      rememberLogin: true,
      savedEmail: "ada@example.org",
    });
    expect(controlPlane.requests.some((r) => r.path === "/v1/me" && r.auth === "Bearer cp-key-e2e")).toBe(true);

    // The key lived in memory only: a new page load is logged out again.
    await page.reload();
    await expect(page.getByRole("button", { name: "Vai al login" })).toBeVisible();

    await page.getByRole("button", { name: "Vai al login" }).click();
    await expect(page.getByLabel("Email", { exact: true })).toHaveValue("ada@example.org");
  });

  test("refuses links that are not http or https", async ({ page }) => {
    await page.goto(distIndex);
    await page.evaluate(() => {
      const a = document.createElement("a");
      a.href = "file:///etc/passwd";
      a.id = "bad-link";
      a.textContent = "x";
      document.querySelector("main")!.append(a);
    });
    await page.locator("#bad-link").click();
    await expect(page.locator(".toast")).toHaveText("URL non valido: sono consentiti solo HTTP e HTTPS.");
    expect(page.url()).toContain("index.html");
  });
});
