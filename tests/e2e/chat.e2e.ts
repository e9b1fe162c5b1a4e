// "Chat" against the development control plane: a running simulated session
// streams an answer with reasoning through its gateway, the page reports bench
// and usage, the target switch gives each model its own conversation, and an
// image model answers with the stand-in's PNG.
import { test, expect } from "./fixtures";
import { expectAccessible } from "./a11y";
import { cpGet, seedWith, signIn, stopGateways } from "./cp_session";

interface SessionRecord {
  id: number;
  recipe_id: string;
  bench_n: number;
  decode_tok_s_avg: number;
}

test.describe("Chat", () => {
  test.use({
    devCpSeed: seedWith({
      sessions: [
        { owner: "demo@norva.local", recipe_id: "qwen3-32b-vast-bf16", dry_run: true, age_s: 7200 },
        { owner: "demo@norva.local", recipe_id: "llama-3.1-8b-vast-bf16", dry_run: true, age_s: 3600 },
        { owner: "demo@norva.local", recipe_id: "flux.1-schnell-vast-bf16", dry_run: true, age_s: 1800 },
      ],
      model_server: { tokens_per_second: 120 },
    }),
  });

  test.afterEach(async ({ serve }) => stopGateways(serve));

  test("streams an answer with reasoning, reports bench and usage, and switches target", async ({ page, serve, devCp }) => {
    test.slow(); // two servers, gateways started by the application, a paced stream
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await signIn(page, serve.url, devCp.url);
    await page.getByRole("button", { name: "Chat", exact: true }).click();
    await expect(page.getByRole("heading", { level: 1, name: "Chat" })).toBeVisible();

    const target = page.getByLabel("Modello", { exact: true });
    await expect(target).toBeEnabled();
    // The three sessions are offered under "Remote — cloud"; the image model too (it generates).
    await expect(page.locator('optgroup[label="Remote — cloud"] option')).toHaveCount(3);
    // The default is the first running, publish-ready session in the control plane's order (newest first).
    const listed = (await cpGet<{ sessions: SessionRecord[] }>(devCp, "/v1/sessions")).sessions;
    await expect(target).toHaveValue(`session:${listed[0]!.id}`);
    const textIds = listed.filter((s) => s.recipe_id !== "flux.1-schnell-vast-bf16").map((s) => s.id);
    const firstId = textIds[0]!;
    const first = `session:${firstId}`;
    await target.selectOption(first);

    await page.getByLabel("Ragionamento").selectOption("medium");
    await page.getByLabel("Messaggio").fill("Spiega il **Markdown** in breve");
    await page.getByRole("button", { name: "Invia" }).click();

    const answer = page.locator(".chat-assistant").last();
    // While it streams the message is busy and the rate appears once 200 ms have passed.
    await expect(answer).toHaveAttribute("aria-busy", "true");
    await expect(answer.locator(".chat-rate")).toHaveText(/token\/s$/);
    await expect(answer).toHaveAttribute("aria-busy", "false", { timeout: 30_000 });
    await expect(answer.locator(".chat-error")).toHaveCount(0);
    await expect(answer.locator(".chat-reasoning summary")).toHaveText("Ragionamento");
    await expect(answer.locator(".chat-reasoning-text")).not.toBeEmpty();
    await expect(answer.locator(".chat-answer")).toContainText("Markdown");
    await expect(answer.locator(".chat-status")).toHaveCount(0);
    // The reasoning folds away.
    await answer.locator(".chat-reasoning summary").click();
    await expect(answer.locator(".chat-reasoning-text")).toBeHidden();
    await expectAccessible(page, "Chat with an answer");

    // The stand-in received the bench and the usage for this session.
    await expect.poll(async () => (await cpGet<SessionRecord>(devCp, `/v1/sessions/${firstId}`)).bench_n).toBe(1);
    const usage = await cpGet<{ requests: number; completion_tokens: number; by_source: Record<string, unknown> }>(devCp, `/v1/sessions/${firstId}/usage`);
    expect(usage.requests).toBe(1);
    expect(usage.completion_tokens).toBeGreaterThan(0);
    expect(Object.keys(usage.by_source)).toEqual(["chat"]);

    // Another session: its own, empty conversation, and the answer comes from it.
    const other = `session:${textIds.find((id) => id !== firstId)}`;
    await target.selectOption(other);
    await expect(page.locator(".chat-assistant")).toHaveCount(0);
    await page.getByLabel("Ragionamento").selectOption("off");
    await page.getByLabel("Messaggio").fill("ciao");
    await page.keyboard.press("Enter");
    const second = page.locator(".chat-assistant").last();
    await expect(second).toHaveAttribute("aria-busy", "false", { timeout: 30_000 });
    await expect(second.locator(".chat-answer")).not.toBeEmpty();
    await expect(second.locator(".chat-reasoning")).toHaveCount(0);
    const otherId = Number(other.split(":")[1]);
    await expect.poll(async () => (await cpGet<SessionRecord>(devCp, `/v1/sessions/${otherId}`)).bench_n).toBe(1);

    // Back to the first: its conversation is still there.
    await target.selectOption(first);
    await expect(page.locator(".chat-assistant")).toHaveCount(1);

    // The page went through the application's gateway or, when the port was taken, the proxy upstream.
    const log = devCp.log();
    expect(log.filter((l) => /^POST \/v1\/sessions\/\d+\/bench 200$/.test(l))).toHaveLength(2);
    expect(log.filter((l) => /^POST \/m\/\d+\/v1\/chat\/completions 200$/.test(l))).toHaveLength(2);
    expect(errors).toEqual([]);
  });

  test("an image model generates the stand-in's PNG and shows it inline", async ({ page, serve, devCp }) => {
    test.slow();
    await signIn(page, serve.url, devCp.url);
    const sessions = await cpGet<{ sessions: SessionRecord[] }>(devCp, "/v1/sessions");
    const flux = sessions.sessions.find((s) => s.recipe_id === "flux.1-schnell-vast-bf16")!;
    await page.getByRole("button", { name: "Chat", exact: true }).click();
    await page.getByLabel("Modello", { exact: true }).selectOption(`session:${flux.id}`);
    await expect(page.getByLabel("Ragionamento")).toHaveCount(0);
    await page.getByLabel("Descrizione dell'immagine").fill("un faro al tramonto");
    await page.getByRole("button", { name: "Genera" }).click();
    const image = page.locator(".chat-media img");
    await expect(image).toBeVisible({ timeout: 60_000 });
    expect(await image.getAttribute("src")).toMatch(/^data:image\/png;base64,iVBORw0KGgo/);
    // A real picture was decoded.
    expect(await image.evaluate((img: HTMLImageElement) => img.naturalWidth)).toBe(1024);
    await expectAccessible(page, "Chat with a generated image");
  });
});
