// The local runtime views against `serve`: with the fakes of tests/fakes
// standing in for Docker, uv and Python, and without them on this machine,
// where no Docker daemon runs.
import { test, expect as baseExpect } from "./fixtures";
import { expectAccessible } from "./a11y";
import { Machine } from "./machine";
import type { Page } from "@playwright/test";
import * as scene from "./scenes";

// Every answer here runs a few fake programs (a Python start each): generous waits for a loaded machine.
const expect = baseExpect.configure({ timeout: 30_000 });

const views = [
  ["Istanze Docker locali", "Istanze Docker locali"],
  ["Applicazione locale", "Applicazione locale video-sales-agent"],
  ["Audio e Voci", "Audio e Voci"],
  ["Strumenti di coding", "Strumenti di coding"],
  ["Ambienti agenti", "Ambienti agenti"],
] as const;

async function openView(page: Page, link: string, heading: string): Promise<void> {
  if (link === "Istanze Docker locali") await page.locator(".nav-item", { hasText: link }).click();
  else await page.locator(".local-links").getByRole("button", { name: link, exact: true }).click();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText(heading);
}

async function confirmDialog(page: Page, text: string | RegExp): Promise<void> {
  const dialog = page.locator("dialog");
  await expect(dialog).toContainText(text);
  await dialog.getByRole("button", { name: "Conferma" }).click();
  await expect(dialog).toHaveCount(0);
}

let machine: Machine;
test.beforeEach(() => {
  machine = new Machine();
});
test.afterEach(async () => machine.dispose());
// Several views, their native calls and an accessibility check each: more than the default half minute on a loaded machine.
test.describe.configure({ timeout: 240_000 });

test.describe("local runtime views", () => {
  test("without a Docker daemon every view says so and why, and offers nothing that cannot work", async ({ page, serve }) => {
    await page.goto(serve.url);
    const why = "Daemon Docker locale non disponibile. Avviare Docker Desktop/Engine e verificare i permessi del socket.";

    await openView(page, ...views[0]);
    await expect(page.locator("main")).toContainText("Inventario Docker non disponibile o incompleto.");
    await expect(page.locator("main")).toContainText(why);
    await expect(page.locator("main table")).toHaveCount(0);
    await expectAccessible(page, "the Docker inventory without Docker");

    await openView(page, ...views[1]);
    await expect(page.locator("main")).toContainText(why);
    await expect(page.locator("main")).toContainText("Docker: non disponibile");
    for (const name of ["Configura / Avvia Docker", "Stop Docker", "Apri nel browser esterno"]) await expect(page.getByRole("button", { name })).toBeDisabled();
    await expectAccessible(page, "the configurator without Docker");

    await openView(page, ...views[2]);
    await expect(page.locator(".card")).toHaveCount(3);
    for (const card of await page.locator(".card").all()) {
      await expect(card).toContainText(why);
      for (const b of await card.getByRole("button").all()) await expect(b).toBeDisabled();
    }
    await expectAccessible(page, "the speech view without Docker");

    await openView(page, ...views[3]);
    await expect(page.locator("main table tbody tr")).toHaveCount(4);
    await expectAccessible(page, "the coding tools");

    await openView(page, ...views[4]);
    await expect(page.locator("main")).toContainText("Docker locale non disponibile o comando fallito.");
    await page.locator(".card input[type=checkbox]").check();
    await expect(page.getByRole("button", { name: "Installa", exact: true })).toBeDisabled();
    await expectAccessible(page, "the agent environments without Docker");
  });

  test("the inventory lists owned and foreign rows, keeps an image of a stopped container, and removes and updates through confirmation", async ({ page }) => {
    const piperOld = scene.kPiperImage;
    const piperNew = scene.iid("e");
    const appOld = scene.iid("7");
    const qwen = scene.iid("8");
    const foreign = scene.iid("f");
    machine.scenario([
      ...scene.endpoint(),
      ...scene.daemonInfo(),
      ...scene.inventory(
        [
          { id: scene.hex("1"), name: "norva-speech-local", image: piperOld, imageRef: "norva-speech:local", running: true, speech: "piper", ports: "127.0.0.1:8789->8789/tcp" },
          { id: scene.hex("2"), name: "norva-qwen-tts-local", image: qwen, imageRef: "norva-qwen-tts:local", running: false, speech: "qwen3_tts" },
          { id: scene.hex("3"), name: "postgres", image: foreign, imageRef: "postgres:16", running: true, ports: "0.0.0.0:5432->5432/tcp" },
        ],
        [
          { id: piperOld, tags: ["norva-speech:local"], owner: "piper", speech: "piper", when: ["!updated"] },
          { id: piperOld, tags: [], owner: "piper", speech: "piper", when: ["updated"] },
          { id: piperNew, tags: ["norva-speech:local"], owner: "piper", speech: "piper", when: ["updated"] },
          { id: qwen, tags: ["norva-qwen-tts:local"], owner: "qwen3_tts", speech: "qwen3_tts" },
          { id: appOld, tags: [], owner: "video-sales-agent", app: "video-sales-agent", when: ["!removed"] },
          { id: foreign, tags: ["postgres:16"] },
        ],
      ),
      scene.onHost(["image", "rm", "--no-prune", appOld], { set: ["removed"] }),
      ...scene.reference("norva-speech:local", piperNew, ["updated"]),
      ...scene.reference("norva-speech:local", piperOld),
      { program: "docker", regex: "^--host \\S+ build --builder default --tag norva-speech:local .* --pull$", set: ["updated"] },
    ]);
    const serve = await machine.serve();
    await page.goto(serve.url);
    await page.locator(".nav-item", { hasText: "Istanze Docker locali" }).click();
    const containers = page.locator("main table").nth(0);
    const images = page.locator("main table").nth(1);
    await expect(containers.locator("tbody tr")).toHaveCount(3);
    await expect(containers.locator("tr", { hasText: "norva-speech-local" })).toContainText("Norva / piper");
    await expect(containers.locator("tr", { hasText: "postgres" })).toContainText("Esterna / sola lettura");
    await expect(containers.locator("tr", { hasText: "postgres" }).getByRole("button")).toHaveCount(0);
    await expect(images.locator("tr", { hasText: "postgres:16" })).toContainText("Sola lettura");
    await expectAccessible(page, "the Docker inventory");

    // Used only by a stopped container: it stays.
    const qwenRow = images.locator("tr", { hasText: "norva-qwen-tts:local" });
    await expect(qwenRow).toContainText("Si, anche i container fermati contano");
    await expect(qwenRow.getByRole("button", { name: "Elimina immagine..." })).toBeDisabled();

    // The old application image is unused: removed after confirmation, then read again.
    const appRow = images.locator("tr", { hasText: "777777777777" });
    await appRow.getByRole("button", { name: "Elimina immagine..." }).click();
    await confirmDialog(page, `Eliminare esattamente l'immagine ${appOld} (senza tag)?`);
    await expect(page.locator("main")).toContainText("Operazione completata. Volumi e dati conservati.");
    await expect(images.locator("tr", { hasText: "777777777777" })).toHaveCount(0);
    expect(machine.dockerCalls().filter((c) => c[0] === "image" && c[1] === "rm")).toEqual([["image", "rm", "--no-prune", appOld]]);

    // Rebuilding Piper's image leaves the running container on the old one: the update is pending.
    await images.locator("tr", { hasText: "norva-speech:local" }).getByRole("button", { name: "Aggiorna immagine..." }).click();
    await confirmDialog(page, "Aggiornare piper, tag norva-speech:local, dal bundle con build --pull?");
    await expect(page.locator("main")).toContainText("Immagine aggiornata. Nessun container riavviato");
    await expect(images.locator("tr", { hasText: "eeeeeeeeeeee" })).toContainText("norva-speech:local");
    await expect(containers.locator("tr", { hasText: "norva-speech-local" })).toContainText("Aggiornamento in attesa: ID immagine diverso dal tag locale.");
    expect(machine.flags()).toEqual(["removed", "updated"]);
  });

  test("the configurator starts the application, and the keys are gone from the form afterwards and after leaving", async ({ page }) => {
    machine.scenario([...scene.endpoint(), ...scene.daemonInfo(), ...scene.inventory([], []), ...scene.localApplication()]);
    const serve = await machine.serve();
    await page.goto(serve.url);
    await openView(page, "Istanze Docker locali", "Istanze Docker locali");
    await openView(page, ...views[1]);
    await expect(page.locator("main")).toContainText("Container non attivo.");
    await expectAccessible(page, "the configurator");
    const fill = async (role: string, url: string, model: string, key: string) => {
      await page.locator(`#cfg-${role}-url`).fill(url);
      await page.locator(`#cfg-${role}-model`).fill(model);
      await page.locator(`#cfg-${role}-key`).fill(key);
    };
    await fill("planner", "https://planner.example.org/v1", "planner-large", "sk-planner-e2e");
    await fill("video", "http://localhost:11434/v1", "acme-video", "sk-video-e2e");
    await fill("tts", "http://127.0.0.1:8789/v1", "piper", "");
    await page.getByRole("button", { name: "Configura / Avvia Docker" }).click();
    const keys = page.locator("#cfg-planner-key, #cfg-video-key, #cfg-tts-key");
    await expect(keys.nth(0)).toHaveValue("");
    await expect(keys.nth(1)).toHaveValue("");
    await expect(page.locator("main .status-line")).toContainText("Container attivo.");
    await expect(page.locator("main .status-line")).toContainText("UI: http://127.0.0.1:8765");

    // The keys reached the container only through the docker client's environment, never its arguments.
    const run = machine.calls().find((c) => c.program === "docker" && c.argv.includes("run"))!;
    expect(run.argv.join(" ")).not.toContain("sk-");
    expect(run.env.VSA_PLANNER_API_KEY).toBe("sk-planner-e2e");
    expect(run.env.VSA_VIDEO_BASE_URL).toBe("http://host.docker.internal:11434/v1");

    await page.locator("#cfg-planner-key").fill("sk-typed-again");
    await openView(page, ...views[2]);
    await openView(page, ...views[1]);
    for (let i = 0; i < 3; i++) await expect(keys.nth(i)).toHaveValue("");
    await expect(page.locator("#cfg-planner-model")).toHaveValue("planner-large");
  });

  test("speech shows both backends, installs a Piper voice with consent and starts it", async ({ page }) => {
    machine.scenario([...scene.endpoint(), ...scene.daemonInfo(), ...scene.inventory([], []), ...scene.speech()]);
    const serve = await machine.serve();
    await page.goto(serve.url);
    await openView(page, "Istanze Docker locali", "Istanze Docker locali");
    await openView(page, ...views[2]);
    const cards = page.locator(".card");
    await expect(cards).toHaveCount(3);
    const piper = cards.nth(0);
    await expect(piper).toContainText("Immagine presente");
    await expect(piper).toContainText("Voci installate: nessuna");
    await expect(cards.nth(1)).toContainText("Qwen locale richiede Linux, NVIDIA Container Toolkit");
    await expectAccessible(page, "the speech view");

    await page.locator("#speech-voice").selectOption("it_IT-paola-medium");
    const install = piper.getByRole("button", { name: "Installa voce" });
    await expect(install).toBeDisabled();
    await piper.getByRole("checkbox").check();
    await install.click();
    await expect(piper).toContainText("Voci installate: it_IT-paola-medium");
    expect(machine.dockerCalls().some((c) => c.join(" ").endsWith("-m speech.manage install-voice it_IT-paola-medium --accept-license"))).toBe(true);

    await piper.getByRole("button", { name: "Avvia" }).click();
    await expect(piper).toContainText("Container attivo");
    await expect(piper).toContainText("http://127.0.0.1:8789/v1");
    await piper.getByRole("button", { name: "Leggi GET /voices" }).click();
    await expect(piper.locator(".voice-list")).toHaveText("it_IT-paola-medium");
  });

  test("a coding tool installs with both consents", async ({ page }) => {
    machine.scenario(scene.aider());
    const serve = await machine.serve();
    await page.goto(serve.url);
    await openView(page, "Istanze Docker locali", "Istanze Docker locali");
    await openView(page, ...views[3]);
    await page.getByLabel("Strumento", { exact: true }).selectOption("aider");
    const row = page.locator("main table tbody tr", { hasText: "Aider" });
    await expect(row).toContainText("Installazione richiedibile dopo consenso");
    await expectAccessible(page, "the coding tools");
    const install = page.getByRole("button", { name: "Installa Aider 0.86.2" });
    const boxes = page.locator(".card input[type=checkbox]");
    await boxes.nth(0).check();
    await expect(install).toBeDisabled();
    await boxes.nth(1).check();
    await install.click();
    await expect(row).toContainText("Installata / rilevata");
    await expect(row).toContainText("0.86.2");
    expect(machine.calls().some((c) => c.program === "uv" && c.argv.includes("aider-chat==0.86.2"))).toBe(true);
  });

  test("an agent environment installs on the local Docker after a fresh check, and not once the check is older than 60 s", async ({ page }) => {
    machine.scenario([...scene.endpoint(), ...scene.daemonInfo(), ...scene.openclaw()]);
    const serve = await machine.serve();
    await page.clock.install();
    await page.goto(serve.url);
    await openView(page, "Istanze Docker locali", "Istanze Docker locali");
    await openView(page, ...views[4]);
    await page.getByLabel("Ambiente", { exact: true }).selectOption("openclaw");
    await page.getByRole("button", { name: "Verifica Docker locale" }).click();
    await expect(page.locator(".card")).toContainText("Immagine non installata");
    await expectAccessible(page, "the agent environments");
    await page.locator(".card input[type=checkbox]").check();
    await page.getByRole("button", { name: "Installa", exact: true }).click();
    const panel = page.locator(".confirm-panel");
    await expect(panel).toContainText("Docker locale su questo computer");
    await expect(panel).toContainText(scene.kOpenclawRef);

    // The panel stays open past the check's minute: the confirmation is refused.
    await page.clock.fastForward(61_000);
    await page.getByRole("button", { name: "Conferma installazione immagine" }).click();
    await expect(page.locator(".card")).toContainText("Verifica preliminare scaduta (oltre 60 secondi)");
    expect(machine.dockerCalls().some((c) => c[0] === "pull")).toBe(false);

    await page.getByRole("button", { name: "Verifica Docker locale" }).click();
    await expect(page.locator(".card")).toContainText("Verifica valida per altri");
    await page.locator(".card input[type=checkbox]").check();
    await page.getByRole("button", { name: "Installa", exact: true }).click();
    await page.getByRole("button", { name: "Conferma installazione immagine" }).click();
    await expect(page.locator(".onboarding")).toContainText("Primi passi (manuali)");
    await expect(page.locator(".card")).toContainText("Immagine installata");
    expect(machine.dockerCalls().filter((c) => c[0] === "pull")).toEqual([["pull", "--platform", "linux/amd64", scene.kOpenclawRef]]);
  });
});
