// "Cloud Resource" and "Istanze remote" against the development control
// plane, with the real gateway helper behind `serve`: offers and their prices,
// the wallet refusal and the confirmation of a real start, a double click that
// makes one session, its watch to running and its gateway, and the stop.
import { bridge, test as base, expect, type DevCpSeed, type ServeHandle } from "./fixtures";
import { expectAccessible } from "./a11y";
import { cpGet, signIn } from "./cp_session";
import { freeSessionId } from "./sessions-cp";
import type { Page } from "@playwright/test";

const kKey = "ncp-e2e-cloud-view-key-0001";
const kRecipe = "test-llm-8b-vast";
const kAda = { email: "ada@norva.local", password: "norva-e2e-1", display_name: "Ada" };

function seed(nextId: number): DevCpSeed {
  const offer = (id: string, gpu: string, usd: number, extra: Record<string, unknown> = {}) => ({
    offer_id: id,
    provider: "vast",
    sku_id: "",
    gpu_name: gpu,
    num_gpus: 1,
    vram_gb: 24,
    ram_gb: 64,
    vcpu: 16,
    disk_gb: 200,
    pcie_gbs: 24,
    usd_h: usd,
    geo: "IT",
    launchable: true,
    reliability: 0.99,
    ...extra,
  });
  return {
    accounts: [
      { ...kAda, verified: true, wallet_usd: 10, api_key: kKey, org: "", role: "owner" },
      { email: "filler@norva.local", password: "", display_name: "Filler", verified: true, wallet_usd: 0, api_key: null, org: "", role: "owner" },
    ],
    fee_policy: { margin_pct: 0.15, activation_fee_usd: 1, min_hours: 1, safety_factor: 1.5 },
    catalog: {
      recipes: [
        {
          id: kRecipe,
          model_id: "org/test-llm-8b",
          display_name: "Test LLM 8B su GPU remota",
          alias: "test-llm",
          engine: "vllm",
          model_type: "text_llm",
          launch: "vast",
          measured_usd_h: 0.9,
          hardware: { num_gpus: 1, min_vram_gb: 24, min_ram_gb: 32, min_disk_gb: 40, min_cpu_cores: 4, gpu_class: "24gb" },
          inference_server: { name: "vLLM", api: "openai", default_port: 8000 },
        },
      ],
      gpu_classes: [
        { id: "24gb", label: "GPU da 24 GB o più", vram_gb: 24, num_gpus_default: 1 },
        { id: "mac", label: "Mac locale", vram_gb: 16, local_only: true },
      ],
    },
    offers: [
      offer("vast-4090", "RTX 4090", 2),
      offer("vast-a6000", "RTX A6000", 4, { vram_gb: 48, geo: "DE" }),
      offer("vast-h100", "H100 SXM", 12, { vram_gb: 80, geo: "US" }),
      offer("vast-small", "RTX 3060", 0.3, { vram_gb: 12 }),
      offer("do-l40", "L40S", 3, { provider: "digitalocean", vram_gb: 48, launchable: false }),
    ],
    lifecycle: { dry: { creating_s: 1, provisioning_s: 1, probing_s: 1, ready_s: 1 }, real: { creating_s: 1, provisioning_s: 1, probing_s: 1, ready_s: 1 } },
    failures: [{ recipe_id: kRecipe, offer_id: "vast-4090", phase: "provisioning", error: "nessun host disponibile" }],
    sessions: Array.from({ length: nextId - 1 }, () => ({
      owner: "filler@norva.local",
      recipe_id: kRecipe,
      offer_id: "",
      dry_run: true,
      age_s: 120,
      stopped_s_ago: 60,
      archived: false,
      tags: [],
    })),
  };
}

// The session's gateway port (8800 + id) must be free: other suites on this
// machine use the low ones. Sessions count from 1 per run of the stand-in, so
// the sessions seeded for another account move the next id there.
const test = base.extend<{ sessionId: number }>({
  sessionId: async ({}, use) => use(await freeSessionId()),
  devCpSeed: async ({ sessionId }, use) => use(seed(sessionId)),
});

async function gatewayPorts(serve: ServeHandle): Promise<number[]> {
  const list = await bridge<{ gateways: { port: number; running: boolean }[] }>(serve, "gateway_list");
  return list.gateways.filter((g) => g.running).map((g) => g.port);
}

async function searchOffers(page: Page): Promise<void> {
  await page.getByRole("button", { name: "Cloud Resource" }).click();
  await expect(page.getByLabel("Recipe")).toHaveValue(kRecipe);
  await expect(page.getByLabel("VRAM minima (GB)")).toHaveValue("24");
  await page.getByRole("button", { name: "Cerca offerte" }).click();
  await expect(page.locator(".offer-table")).toBeVisible();
}

const row = (page: Page, offer: string) => page.locator(`tr[data-offer="${offer}"]`);

test.describe("cloud offers and sessions", () => {
  test("offers show the computed prices; a real start shows the hold, is refused when the wallet is short, may fail, and otherwise runs", async ({ page, serve, devCp, sessionId }) => {
    test.slow();
    // The first real machine fails; the next one (whose gateway port is free too) runs.
    const realId = sessionId + 1;
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    try {
      await signIn(page, serve.url, devCp.url, kAda);
      await searchOffers(page);

      // 24 GB or more per GPU, cheapest first; the 12 GB card is not offered, VRAM listed in MiB reads as GB.
      await expect(page.locator(".offer-table tbody tr")).toHaveCount(3);
      await expect(page.locator(".offer-table tbody tr").first()).toHaveAttribute("data-offer", "vast-4090");
      const cheap = row(page, "vast-4090");
      await expect(cheap.locator("td").nth(4)).toHaveText("24");
      await expect(cheap.locator("td.price")).toHaveText(["$2.00", "$2.30", "$4.45"]);
      await expect(row(page, "vast-a6000").locator("td.price")).toHaveText(["$4.00", "$4.60", "$7.90"]);
      await expect(page.locator(".offer-counts")).toHaveText("3 offerte mostrate · 3 dal marketplace · 0 oltre il budget · 0 sotto le soglie hardware");
      await expectAccessible(page, "Cloud Resource with offers");

      // The customer budget drops the dearer rows.
      await page.getByLabel("Max $/h cliente").fill("5");
      await expect(page.locator(".offer-table tbody tr")).toHaveCount(2);
      await expect(page.locator(".offer-counts")).toContainText("1 oltre il budget");
      await page.getByLabel("Max $/h cliente").fill("");

      // A real start asks first, with the hold; cancelling creates nothing.
      await cheap.getByRole("button", { name: "Reale" }).click();
      const dialog = page.getByRole("dialog", { name: "Conferma avvio reale" });
      await expect(dialog).toBeVisible();
      await expect(dialog.locator(".hold")).toHaveText("$4.45");
      await expect(dialog).toContainText("Test LLM 8B su GPU remota");
      await expect(dialog).toContainText("vLLM");
      await expect(dialog).toContainText("classe 24gb, 1 GPU, VRAM ≥ 24 GB, RAM ≥ 32 GB, CPU ≥ 4, disco ≥ 40 GB");
      await expectAccessible(page, "the real start confirmation");
      await dialog.getByRole("button", { name: "Annulla" }).click();
      await expect(page.locator(".session-panel")).toHaveCount(0);

      // The H100's hold ($21.70) is above the wallet's $10: refused before any confirmation.
      await row(page, "vast-h100").getByRole("button", { name: "Reale" }).click();
      await expect(page.locator(".session-panel")).toContainText("Errore: Wallet insufficiente: hold $21.70, disponibile $10.00.");
      await expect(page.getByRole("dialog", { name: "Sessione non avviata" })).toContainText("Avvio fallito: Wallet insufficiente: hold $21.70, disponibile $10.00.");
      await page.getByRole("button", { name: "OK" }).click();

      const { sessions } = await cpGet<{ sessions: unknown[] }>(devCp, "/v1/sessions?archived=all", kKey);
      expect(sessions).toEqual([]);
      expect(devCp.log().filter((l) => l.startsWith("POST /v1/sessions "))).toEqual([]);

      // DigitalOcean rows cannot be started for real.
      await page.getByLabel("Provider").selectOption({ label: "DigitalOcean (live)" });
      await page.getByRole("button", { name: "Cerca offerte" }).click();
      await expect(row(page, "do-l40").getByRole("button", { name: "Reale" })).toBeDisabled();
      await expect(row(page, "do-l40")).toContainText("non avviabile");

      // The 4090 machine fails while it is being provisioned: the watch ends there and Istanze remote says why.
      await page.getByLabel("Provider").selectOption({ label: "Vast (live)" });
      await page.getByRole("button", { name: "Cerca offerte" }).click();
      await row(page, "vast-4090").getByRole("button", { name: "Reale" }).click();
      await page.getByRole("dialog", { name: "Conferma avvio reale" }).getByRole("button", { name: "Avvia e addebita" }).click();
      await expect(page.locator(".sessions .form-message").first()).toHaveText(`Sessione #${sessionId}: Fallita: nessun host disponibile`, { timeout: 30_000 });
      await expect(page.locator(`tr[data-session="${sessionId}"]`)).toContainText("failed");
      expect(await gatewayPorts(serve)).not.toContain(8800 + sessionId);

      // The A6000's hold ($7.90) fits what the failed start left: confirmed, created for real, watched by the control plane, and followed to running.
      await page.getByRole("button", { name: "Cloud Resource" }).click();
      await page.getByRole("button", { name: "Cerca offerte" }).click();
      await row(page, "vast-a6000").getByRole("button", { name: "Reale" }).click();
      await page.getByRole("dialog", { name: "Conferma avvio reale" }).getByRole("button", { name: "Avvia e addebita" }).click();
      await expect(page.locator(".sessions .form-message").first()).toHaveText(`Sessione #${realId} pronta · gateway http://127.0.0.1:${8800 + realId}/v1`, { timeout: 30_000 });
      const real = await cpGet<{ dry_run: boolean; offer_id: string; hold_usd: number; local_port: number; provider_usd_h: number }>(devCp, `/v1/sessions/${realId}`, kKey);
      expect(real).toMatchObject({ dry_run: false, offer_id: "vast-a6000", local_port: 8788, provider_usd_h: 4 });
      expect(real.hold_usd).toBeCloseTo(7.9, 6);
      expect(devCp.log()).toContain(`POST /v1/sessions/${sessionId}/watch 200`);
      expect(devCp.log()).toContain(`POST /v1/sessions/${realId}/watch 200`);
      expect(errors).toEqual([]);
    } finally {
      await bridge(serve, "gateway_stop", { port: 8800 + realId }).catch(() => {});
    }
  });

  test("a double click makes one simulated session, watched to running with its gateway, then stopped with its consumption", async ({ page, serve, devCp, sessionId }) => {
    test.slow();
    const port = 8800 + sessionId;
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    try {
      await signIn(page, serve.url, devCp.url, kAda);
      await searchOffers(page);

      // Both clicks in one task, before the page can draw anything in between:
      // only the create gate taken at the first click stops the second.
      await row(page, "vast-4090")
        .getByRole("button", { name: "Simula" })
        .evaluate((b: HTMLButtonElement) => {
          b.click();
          b.click();
        });
      const panel = page.locator(".session-panel");
      await expect(panel).toContainText(`Sessione #${sessionId}`);
      await expect(page.getByRole("heading", { name: "Istanze remote" })).toBeVisible({ timeout: 30_000 });
      await expect(page.locator(".sessions .form-message").first()).toHaveText(`Sessione #${sessionId} pronta · gateway http://127.0.0.1:${port}/v1`);

      const { sessions } = await cpGet<{ sessions: { id: number; status: string; dry_run: boolean; publish_ready: boolean }[] }>(devCp, "/v1/sessions?archived=all", kKey);
      expect(sessions.map((s) => [s.id, s.status, s.dry_run, s.publish_ready])).toEqual([[sessionId, "running", true, true]]);
      expect(devCp.log().filter((l) => l.startsWith("POST /v1/sessions "))).toEqual(["POST /v1/sessions 201"]);

      // Its gateway answers for this session.
      expect(await gatewayPorts(serve)).toContain(port);
      const health = (await (await fetch(`http://127.0.0.1:${port}/health`)).json()) as { ok: boolean; session_id: number; alias: string };
      expect(health).toMatchObject({ ok: true, session_id: sessionId, alias: "test-llm" });
      const line = page.locator(`tr[data-session="${sessionId}"]`);
      await expect(line.locator(".gateway-cell")).toContainText(`http://127.0.0.1:${port}/v1`);
      await expect(line.locator(".gateway-cell .badge")).toHaveText("attivo");
      await expectAccessible(page, "Istanze remote");

      // Stop: the consumption first, then the gateway and the session end.
      await line.getByRole("button", { name: "Ferma" }).click();
      const confirm = page.getByRole("dialog", { name: `Fermare la sessione #${sessionId}?` });
      await expect(confirm).toContainText(/Consumo stimato finora: \$\d+\.\d\d \(\d+ min a \$2\.30\/h\)/);
      await expect(confirm).toContainText("Wallet: saldo $10.00, riservato $0.00, disponibile $10.00");
      await expect(confirm).toContainText("Saldo stimato dopo l'arresto: $");
      await confirm.getByRole("button", { name: "Ferma sessione" }).click();
      await expect(page.locator(".toast")).toContainText(`Sessione #${sessionId} fermata`);
      await expect(line).toContainText("stopped");
      expect(await gatewayPorts(serve)).not.toContain(port);
      const after = await cpGet<{ status: string; destroy_reason: string }>(devCp, `/v1/sessions/${sessionId}`, kKey);
      expect(after).toMatchObject({ status: "stopped", destroy_reason: "user" });

      // The ended session's log, tags and archive.
      await line.getByRole("button", { name: "Log" }).click();
      await expect(page.locator(".session-panel h2")).toHaveText(`Log della sessione #${sessionId}`);
      await expect(page.locator(".session-panel")).toContainText("stopped");
      await page.getByRole("button", { name: "Chiudi pannello" }).click();
      await line.getByRole("button", { name: "Tag" }).click();
      await page.getByLabel("Tag separati da virgole").fill("demo, llm demo");
      await page.getByRole("button", { name: "Salva tag" }).click();
      await expect(line).toContainText("demo, llm");
      await line.getByRole("button", { name: "Archivia" }).click();
      await expect(line).toHaveCount(0);
      await page.getByLabel("Archivio").selectOption({ label: "Archiviate" });
      await page.getByLabel("Tag", { exact: true }).selectOption("llm");
      await expect(line.getByRole("button", { name: "Ripristina" })).toBeVisible();
      const archived = await cpGet<{ archived: boolean; tags: string[] }>(devCp, `/v1/sessions/${sessionId}`, kKey);
      expect(archived).toMatchObject({ archived: true, tags: ["demo", "llm"] });
      expect(errors).toEqual([]);
    } finally {
      // The gateway outlives `serve`: never leave one behind for the next suite.
      await bridge(serve, "gateway_stop", { port }).catch(() => {});
    }
  });
});
