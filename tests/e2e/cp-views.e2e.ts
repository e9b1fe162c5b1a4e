// "NAS modelli" and "Stats" against the development control plane: each view
// loads, its main actions reach the stand-in, and axe finds nothing serious.
import { test, expect } from "./fixtures";
import { expectAccessible } from "./a11y";
import { cpGet, seedWith, signIn } from "./cp_session";

interface CacheAnswer {
  store: { status: string };
  entries: { id: number; repo: string; status: string; local_copy: boolean }[];
  jobs: { id: number; kind: string; status: string }[];
}

test.describe("NAS modelli", () => {
  test.use({
    devCpSeed: seedWith({
      model_store: {
        owner: "demo@norva.local",
        status: "running",
        entries: [{ repo: "seed-org/modello-base", revision: "main", size_gb: 4, verified: false, local_copy: false }],
        copy_gb_per_s: 200,
        verify_s: 1,
      },
    }),
  });

  test("lists the store's models, verifies, copies from a hub and hands a download link to the browser", async ({ page, serve, devCp }) => {
    test.slow();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    // The system's link handler is not run by the test: the bridge's open_url is answered here.
    const opened: string[] = [];
    await page.route("**/__bridge/invoke", async (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}") as { cmd?: string; args?: { url?: string } };
      if (body.cmd !== "open_url") return route.continue();
      opened.push(body.args?.url ?? "");
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: true, result: null }) });
    });

    await signIn(page, serve.url, devCp.url);
    await page.getByRole("button", { name: "NAS modelli" }).click();
    await expect(page.getByRole("heading", { level: 1, name: "NAS modelli" })).toBeVisible();
    const row = page.locator(".nas-table tbody tr", { hasText: "seed-org/modello-base@main" });
    await expect(row).toBeVisible();
    await expect(row).toContainText("da verificare");
    await expectAccessible(page, "NAS modelli");

    // Verify: a job runs and the model becomes verified.
    await row.getByRole("button", { name: "Verifica" }).click();
    await expect(row).toContainText("verificato", { timeout: 20_000 });
    await expect(row).not.toContainText("da verificare");

    // A bad repository name is refused by the page, a good one is copied.
    await page.getByLabel("Repository su un hub pubblico").fill("non valido");
    await page.getByRole("button", { name: "Copia dall'hub" }).click();
    await expect(page.locator(".toast-error")).toContainText("Repository non valido");
    await page.getByLabel("Repository su un hub pubblico").fill("hub-org/nuovo-modello");
    await page.getByRole("button", { name: "Copia dall'hub" }).click();
    await expect(page.locator(".nas-table tbody tr", { hasText: "hub-org/nuovo-modello" })).toBeVisible({ timeout: 30_000 });
    const cache = await cpGet<CacheAnswer>(devCp, "/v1/model-cache");
    expect(cache.jobs.some((j) => j.kind === "copy_hub" && j.status === "done")).toBe(true);

    // Copy to this computer: size, time and free space first, then the link goes to the browser.
    await row.getByRole("button", { name: "Copia su questo computer" }).click();
    const dialog = page.getByRole("dialog", { name: "Copia su questo computer" });
    await expect(dialog).toBeVisible({ timeout: 30_000 });
    await expect(dialog).toContainText("4.00 GB");
    await expect(dialog.locator("dt", { hasText: "Tempo stimato" })).toBeVisible();
    await expect(dialog.locator("dt", { hasText: "Spazio libero su questo computer" })).toBeVisible();
    await expectAccessible(page, "the download dialog");
    await dialog.getByRole("button", { name: /^Scarica/ }).click();
    await expect.poll(() => opened.length).toBe(1);
    expect(opened[0]).toMatch(new RegExp(`^${devCp.url}/dev/model-cache/download/[0-9a-f]+$`));
    // The browser fetching the link is what marks the model as copied here.
    const res = await fetch(opened[0]!);
    expect(res.status).toBe(200);
    await expect(row).toContainText("NAS e questo computer", { timeout: 15_000 });
    expect(devCp.log().some((l) => /^POST \/v1\/model-cache\/entries\/\d+\/download-link 201$/.test(l))).toBe(true);
    expect(errors).toEqual([]);
  });
});

test.describe("NAS modelli without a store", () => {
  test.use({ devCpSeed: seedWith({ model_store: { create_s: 1, destroy_s: 1 } }) });

  test("creates and destroys the store machine", async ({ page, serve, devCp }) => {
    test.slow();
    await signIn(page, serve.url, devCp.url);
    await page.getByRole("button", { name: "NAS modelli" }).click();
    await expect(page.getByText("Nessun NAS attivo.")).toBeVisible();
    await page.getByLabel("Disco (GB)").fill("20");
    await page.getByRole("button", { name: "Crea NAS" }).click();
    await expect(page.locator(".toast-error")).toContainText("tra 50 e 10000");
    await page.getByLabel("Disco (GB)").fill("200");
    await page.getByRole("button", { name: "Crea NAS" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Crea NAS" }).click();
    await expect(page.getByText("in creazione…")).toBeVisible();
    await expect(page.getByRole("button", { name: "Distruggi NAS" })).toBeVisible({ timeout: 30_000 });
    expect((await cpGet<CacheAnswer>(devCp, "/v1/model-cache")).store.status).toBe("running");
    await expectAccessible(page, "NAS modelli with an empty store");
    await page.getByRole("button", { name: "Distruggi NAS" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Distruggi NAS" }).click();
    await expect(page.getByText("Nessun NAS attivo.")).toBeVisible({ timeout: 30_000 });
  });
});

test.describe("Stats", () => {
  test.use({ devCpSeed: seedWith() });

  test("shows prices per SKU as a table and the chosen SKU's history as a chart", async ({ page, serve, devCp }) => {
    test.slow();
    await signIn(page, serve.url, devCp.url);
    await page.getByRole("button", { name: "Stats", exact: true }).click();
    const stats = await cpGet<{ skus: { sku_id: string; gpu_name: string; provider: string }[] }>(devCp, "/v1/stats/prices");
    const rows = page.locator(".stats-table tbody tr");
    await expect(rows).toHaveCount(stats.skus.length);
    const chart = page.locator(".stats-chart");
    await expect(chart.locator("svg polyline")).toHaveCount(1);
    await expect(chart.locator("svg circle")).not.toHaveCount(0);
    await expectAccessible(page, "Stats");

    // Another row: the chart follows it.
    const last = rows.last();
    const gpu = (await last.locator("td").nth(1).innerText()).trim();
    await last.getByRole("button").click();
    await expect(last).toHaveAttribute("aria-selected", "true");
    await expect(chart.locator("figcaption strong")).toContainText(gpu);

    // The provider filter keeps only its rows.
    const provider = stats.skus[0]!.provider;
    await page.getByLabel("Provider").selectOption(provider);
    await expect(rows).toHaveCount(stats.skus.filter((s) => s.provider === provider).length);
  });
});

test.describe("Account", () => {
  test.use({ devCpSeed: seedWith() });

  test("tops up the wallet, saves a provider key write-only and creates a key for agents", async ({ page, serve, devCp }) => {
    test.slow();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await signIn(page, serve.url, devCp.url);
    await page.getByRole("button", { name: "Account", exact: true }).click();
    await expect(page.getByRole("heading", { level: 2, name: "Chiavi dei provider cloud" })).toBeVisible();
    await expect(page.getByRole("heading", { level: 2, name: "Organizzazione" })).toBeVisible();
    await expect(page.locator("main")).toContainText("Norva Dev");
    await expectAccessible(page, "Account");

    // Top-up: confirmed, then the stand-in's wallet holds it.
    const before = (await cpGet<{ balance_usd: number }>(devCp, "/v1/wallet")).balance_usd;
    await page.getByLabel("Ricarica (USD)").fill("12,50");
    await page.getByRole("button", { name: "Richiedi ricarica" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Richiedi ricarica" }).click();
    await expect.poll(async () => (await cpGet<{ balance_usd: number }>(devCp, "/v1/wallet")).balance_usd).toBeCloseTo(before + 12.5);
    await expect(page.locator(".account-details summary")).toHaveText("Movimenti del wallet");

    // Provider key: sent once, the field emptied, only the mask shown.
    const secret = "vast-key-e2e-0123456789";
    const field = page.getByLabel("Nuova chiave").first();
    await field.fill(secret);
    await field.press("Enter");
    await expect(field).toHaveValue("");
    await expect(page.locator(".account-key-row").first()).toContainText("…6789");
    const keys = await cpGet<{ keys: { provider: string; set: boolean }[] }>(devCp, "/v1/account/provider-keys");
    expect(keys.keys.find((k) => k.provider === "vast")?.set).toBe(true);
    expect(await page.content()).not.toContain(secret);

    // Key for agents: shown only by its start; the stand-in lists it.
    await page.getByLabel("Nome della nuova chiave").fill("opencode");
    await page.getByRole("button", { name: "Crea chiave" }).click();
    const dialog = page.getByRole("dialog", { name: "Chiave per agenti creata" });
    await expect(dialog).toBeVisible();
    expect(await dialog.innerText()).not.toMatch(/ncpa_[0-9a-f]{20,}/);
    await expectAccessible(page, "the new agent key dialog");
    await dialog.getByRole("button", { name: "Fatto" }).click();
    await expect(page.locator("table tr", { hasText: "opencode" })).toBeVisible();
    expect((await cpGet<{ keys: unknown[] }>(devCp, "/v1/account/agent-keys")).keys).toHaveLength(1);
    expect(errors).toEqual([]);
  });
});
