// "Catalogo" as `serve` hands it to a browser: the built-in catalog, its
// filters and count line, and the fit verdicts against the resource snapshot
// (`local_inventory`, with Docker answered by tests/fakes/docker).
import { mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { test, expect, repoRoot } from "./fixtures";
import { expectAccessible } from "./a11y";

const GiB = 1024 ** 3;
// Only the docker fake goes first on PATH (a fake python3 would shadow the real one).
const fakes = mkdtempSync(join(tmpdir(), "norva-e2e-fakes-"));
symlinkSync(join(repoRoot, "tests/fakes/docker"), join(fakes, "docker"));
const scenario = join(fakes, "scenario.json");
const calls = join(fakes, "calls.log");

/** A local daemon with `memTotal` bytes assigned, no containers and no images. */
function dockerScenario(memTotal: number): void {
  const onHost = (args: string[], stdout: string) => ({ program: "docker", match: ["--host", "*", ...args], stdout });
  writeFileSync(
    scenario,
    JSON.stringify({
      rules: [
        { program: "docker", match: ["context", "show"], stdout: "default\n" },
        { program: "docker", match: ["context", "inspect", "--format", "{{json .Endpoints.docker.Host}}", "--", "*"], stdout: '"unix:///var/run/docker.sock"\n' },
        onHost(["info", "--format", "{{.ServerVersion}}"], "27.3.1\n"),
        onHost(["info", "--format", "{{json .MemTotal}}"], `${memTotal}\n`),
        onHost(["container", "ls", "--all", "--no-trunc", "--format", "*"], ""),
        onHost(["image", "ls", "--all", "--quiet", "--no-trunc"], ""),
      ],
      default: { exit: 1 },
    }),
  );
  for (const f of [`${scenario}.count.json`, `${scenario}.state.json`]) if (existsSync(f)) rmSync(f);
}

function dockerCalls(): string[][] {
  if (!existsSync(calls)) return [];
  return readFileSync(calls, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((l) => (JSON.parse(l) as { argv: string[] }).argv);
}

const card = (page: Page, name: string) => page.locator("article.recipe-card").filter({ has: page.getByRole("heading", { name, exact: true }) });

async function search(page: Page, text: string): Promise<void> {
  await page.getByLabel("Cerca per nome").fill(text);
  await page.getByLabel("Cerca per nome").press("Enter");
}

test.use({ serveEnv: { pathPrefix: [fakes], env: { NORVA_FAKE_SCENARIO: scenario, NORVA_FAKE_LOG: calls } } });
test.beforeEach(() => {
  dockerScenario(8 * GiB);
  rmSync(calls, { force: true });
});
test.afterAll(() => rmSync(fakes, { recursive: true, force: true }));

test.describe("catalog", () => {
  test("opens on the built-in catalog and explains each verdict from the snapshot", async ({ page, serve }) => {
    test.slow(); // the first snapshot runs the host probes and the docker fake on a shared machine
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(serve.url);
    await expect(page.getByRole("heading", { level: 1 })).toHaveText("Catalogo");
    await expect(page.locator(".catalog-label")).toHaveText("Catalogo incluso nell'app");
    await expect(page.locator(".catalog-source")).toHaveText(/sono mostrati i file JSON inclusi nell'app\.$/);

    const resources = page.locator(".resource-lines");
    await expect(resources).toContainText("Docker: RAM assegnata 8 GiB (non è RAM libera)");
    await expect(resources).toContainText("Sistema: linux");
    await expect(resources).toContainText("GPU: nessuna rilevata");

    // A CUDA recipe in Docker on a Linux host without GPUs, with 8 GiB given to Docker.
    await search(page, "qwen2.5-7b-vllm-docker");
    const vllm = card(page, "Qwen 2.5 7B Instruct · vLLM BF16 (Docker, NVIDIA)");
    await expect(vllm.locator(".fit .badge")).toHaveText(["Locale Docker", "Risorse locali: insufficiente", "Hardware: da verificare"]);
    await expect(vllm.locator(".fit-note")).toHaveText("Linux senza GPU rilevata: supporto CUDA da verificare.");
    await expect(vllm.locator(".fit-reasons li")).toHaveText([
      /^RAM host: min 24 GiB \/ disponibile \d+(,\d)? GiB\.$/,
      /^Disco host: min 40 GiB \/ disponibile \d+(,\d)? GiB\.$/,
      "VRAM: min 24 GiB per GPU, 1 GPU; libere: nessuna GPU rilevata",
      "RAM totale assegnata a Docker 8 GiB inferiore al minimo 24 GiB.",
      "RAM libera Docker non rilevata; RAM totale assegnata non equivale a RAM libera.",
      "Disco virtuale Docker sconosciuto: il disco host libero non garantisce spazio nella VM.",
    ]);
    await expect(vllm.locator(".fit-blocked")).toHaveText("Azioni locali bloccate dalla rilevazione. Aggiorna le risorse o scegli un deployment diverso.");

    // Piper needs 2 GiB: Docker's 8 GiB are enough, but free Docker memory is never known.
    await search(page, "speech-piper-local");
    const piper = card(page, "Piper · voci locali su CPU (Docker)");
    await expect(piper.locator(".fit-state")).toHaveText(/^Risorse locali: (da verificare|insufficiente)$/);
    await expect(piper.locator(".fit-hardware")).toHaveText("Hardware: compatibile");
    await expect(piper.locator(".fit-reasons li").first()).toHaveText(/^RAM host: min 2 GiB \/ disponibile/);
    await expect(piper.locator(".fit-reasons")).not.toContainText("RAM totale assegnata a Docker");
    await expectAccessible(page, "the catalog view");

    // The snapshot was taken through the docker client, endpoint first.
    const seen = dockerCalls().map((a) => a.join(" "));
    expect(seen).toContain("context show");
    expect(seen.some((c) => /^--host unix:\/\/\/var\/run\/docker\.sock info --format \{\{json \.MemTotal\}\}$/.test(c))).toBe(true);

    // "Aggiorna risorse" takes a new snapshot: Docker now has 32 GiB.
    dockerScenario(32 * GiB);
    await page.getByRole("button", { name: "Aggiorna risorse" }).click();
    await expect(resources).toContainText("Docker: RAM assegnata 32 GiB (non è RAM libera)");
    await search(page, "qwen2.5-7b-vllm-docker");
    await expect(vllm.locator(".fit-reasons")).not.toContainText("RAM totale assegnata a Docker");
    expect(errors).toEqual([]);
  });

  test("filters, the search on Enter, the order and the count line", async ({ page, serve }) => {
    await page.goto(serve.url);
    const count = page.locator(".catalog-count");
    await expect(count).toHaveText(/^\d+ di \d+ recipe$/);
    const [shown, total] = (await count.textContent())!.match(/\d+/g)!.map(Number);
    expect(shown).toBeLessThan(total!); // advanced recipes wait for the checkbox
    await expect(page.locator("article.recipe-card")).toHaveCount(20);
    await page.getByRole("button", { name: /^Mostra altre \d+ recipe$/ }).click();
    await expect(page.locator("article.recipe-card")).toHaveCount(Math.min(40, shown!));

    await page.getByLabel("Mostra recipe avanzate e riferimenti sostituiti").check();
    await expect(count).toHaveText(`${total} di ${total} recipe`);
    await page.getByLabel("Mostra recipe avanzate e riferimenti sostituiti").uncheck();

    // Typing alone does not filter; Enter does. Digit runs are ordered as numbers.
    await page.getByLabel("Cerca per nome").fill("qwen 2.5");
    await expect(count).toHaveText(`${shown} di ${total} recipe`);
    await page.getByLabel("Cerca per nome").press("Enter");
    await expect(count).not.toHaveText(`${shown} di ${total} recipe`);
    const names = await page.locator("article.recipe-card h3").allTextContents();
    expect(names.length).toBeGreaterThan(2);
    expect(names.every((n) => n.toLowerCase().includes("qwen 2.5"))).toBe(true);
    expect(names.findIndex((n) => n.startsWith("Qwen 2.5 7B"))).toBeLessThan(names.findIndex((n) => n.startsWith("Qwen 2.5 14B")));

    await page.getByLabel("Deployment").selectOption({ label: "Locale nativo" });
    await expect(page.locator("article.recipe-card .fit-kind").first()).toHaveText("Locale nativo");
    const kinds = await page.locator("article.recipe-card .fit-kind").allTextContents();
    expect(new Set(kinds)).toEqual(new Set(["Locale nativo"]));

    await page.getByLabel("Stelle").selectOption({ label: "5 stelle" });
    for (const stars of await page.locator("article.recipe-card > .badges > .badge").filter({ hasText: /stelle su 5|Senza valutazione/ }).allTextContents()) {
      expect(stars).toBe("5 stelle su 5");
    }
    await search(page, "nessun modello si chiama così");
    await expect(count).toHaveText(`0 di ${total} recipe: nessun risultato per questi filtri`);
    await expect(page.locator("article.recipe-card")).toHaveCount(0);
  });
});

// Distinct models across the four recipe files the bundle carries (model_id, else id).
function builtInModels(): number {
  const ids = new Set<string>();
  for (const f of ["recipes.json", "recipes_multimodal.json", "recipes_applications.json", "recipes_audio.json"]) {
    const file = JSON.parse(readFileSync(join(repoRoot, "ui/src/data/catalog", f), "utf8")) as { recipes: { id: string; model_id?: string }[] };
    for (const r of file.recipes) ids.add(r.model_id || r.id);
  }
  return ids.size;
}

async function signIn(page: Page, cpUrl: string): Promise<void> {
  await page.getByRole("button", { name: "Vai al login" }).click();
  await page.getByLabel("Server").selectOption({ label: "Altro URL…" });
  await page.getByLabel("URL del control plane").fill(cpUrl);
  await page.getByLabel("Email", { exact: true }).fill("demo@norva.local");
  await page.getByLabel("Password", { exact: true }).fill("norva-demo");
  await page.locator("form button[type=submit]").click();
  await expect(page.locator(".who")).toHaveText("Utente demo");
}

test.describe("catalog sync with the development control plane", () => {
  const version = "2026.12.14.7";
  test.use({ devCpSeed: { catalog: { version } } });

  test("after sign-in installs the signed bundle; the label, the notice and the stored copy follow", async ({ page, serve, devCp }) => {
    test.slow(); // two servers, a password hash, the signature check and a snapshot on a shared machine
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(serve.url);
    await expect(page.locator(".catalog-label")).toHaveText("Catalogo incluso nell'app");
    await expect(page.locator(".catalog-label")).not.toHaveAttribute("title", /./);

    await signIn(page, devCp.url);
    await expect(page.locator(".catalog-label")).toHaveText(`Catalogo v${version}`);
    await expect(page.locator(".catalog-label")).toHaveAttribute("title", /^Catalogo scaricato dal server, firmato e salvato su(l Mac| questo computer)$/);
    await expect(page.locator(".toast").filter({ hasText: "Catalogo aggiornato" })).toHaveText(`Catalogo aggiornato: versione ${version}, ${builtInModels()} modelli`);
    // Signed in, the list starts from the live catalog (a sign-in lands on "Account").
    await page.locator("nav").getByRole("button", { name: "Catalogo" }).click();
    await expect(page.locator(".catalog-source")).toHaveText("Catalogo live del control plane, con le recipe locali e gli elenchi inclusi nell'app.");
    const log = devCp.log();
    expect(log).toContain("GET /v1/catalog/bundle/meta 200");
    expect(log).toContain("GET /v1/catalog/bundle 200");
    expect(log).toContain("GET /v1/catalog/models 200");

    // The native side kept it: a new page starts from it, signed in or not.
    await page.reload();
    await expect(page.locator(".catalog-label")).toHaveText(`Catalogo v${version}`);
    expect(errors).toEqual([]);
  });
});

for (const [tamper, reason] of [
  ["bundle", "firma del catalogo non corrispondente"],
  ["digest", "sha256 del catalogo diverso da quello annunciato dal server"],
  ["version", "versione del catalogo diversa da quella annunciata"],
] as const) {
  test.describe(`a spoiled bundle (${tamper})`, () => {
    test.use({ devCpSeed: { catalog: { tamper } } });

    test("is refused and leaves the catalog as it was", async ({ page, serve, devCp }) => {
      test.slow();
      const failures: string[] = [];
      page.on("console", (m) => {
        if (m.text().startsWith("Aggiornamento catalogo non riuscito")) failures.push(m.text());
      });
      await page.goto(serve.url);
      await signIn(page, devCp.url);
      await expect.poll(() => failures).toEqual([`Aggiornamento catalogo non riuscito: ${reason}`]);
      await expect(page.locator(".catalog-label")).toHaveText("Catalogo incluso nell'app");
      await expect(page.locator(".toast").filter({ hasText: "Catalogo aggiornato" })).toHaveCount(0);
      // Nothing was stored either.
      await page.reload();
      await expect(page.locator(".catalog-count")).toHaveText(/^\d+ di \d+ recipe$/);
      await expect(page.locator(".catalog-label")).toHaveText("Catalogo incluso nell'app");
    });
  });
}
