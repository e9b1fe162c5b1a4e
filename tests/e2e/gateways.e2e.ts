// Sign-in reconnects the gateways of ready sessions through the real gateway
// helper; "Pubblica" lists and stops them; "Local Resource" finds a model
// server on a probed port; OpenCode registration writes the provider into the
// HOME serve runs with.
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { bridge, test as base, expect, type ServeHandle } from "./fixtures";
import { expectAccessible } from "./a11y";
import { cpGet, portFree, startModelServer, startSessionsWorld, type SessionsWorld } from "./sessions-cp";

const test = base.extend<{ world: SessionsWorld }>({
  world: async ({}, use) => {
    const world = await startSessionsWorld();
    try {
      await use(world);
    } finally {
      await world.close();
    }
  },
});

interface GatewayInfo {
  running: boolean;
  port: number;
  upstream?: string;
  alias?: string;
  session_id?: number;
}

const gateways = async (serve: ServeHandle) => (await bridge<{ gateways: GatewayInfo[] }>(serve, "gateway_list")).gateways;

/** Signs in through the login page; answers the key the control plane gave the page. */
async function signIn(page: Page, serve: ServeHandle, world: SessionsWorld): Promise<string> {
  await page.goto(serve.url);
  await page.getByRole("button", { name: "Vai al login" }).click();
  await page.getByLabel("Server").selectOption({ label: "Altro URL…" });
  await page.getByLabel("URL del control plane").fill(world.cpUrl);
  await page.getByLabel("Email", { exact: true }).fill(world.email);
  await page.getByLabel("Password", { exact: true }).fill(world.password);
  const answer = page.waitForResponse((r) => r.url().endsWith("/v1/auth/login"));
  await page.locator("form button[type=submit]").click();
  const key = ((await (await answer).json()) as { api_key: string }).api_key;
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("Account");
  return key;
}

// Gateways outlive serve by design: every test stops the ones it started.
test.afterEach(async ({ serve }) => {
  await bridge(serve, "gateway_stop", {}).catch(() => undefined);
});

test.describe("gateways of ready sessions", () => {
  test("sign-in starts one gateway per ready session on 8800+N; Pubblica lists them and stops them all", async ({ page, serve, world }) => {
    test.setTimeout(120_000);
    const { text, vision } = world;
    const key = await signIn(page, serve, world);
    await expect(page.locator(".who")).toHaveText("Ada Lovelace");
    await expectAccessible(page, "the account view");

    // Reconnection runs in the background after sign-in.
    await expect.poll(async () => (await gateways(serve)).map((g) => g.port), { timeout: 30_000 }).toEqual([8800 + text.id, 8800 + vision.id]);
    expect((await gateways(serve)).map((g) => [g.session_id, g.alias, g.upstream])).toEqual([
      [text.id, text.alias, text.upstream],
      [vision.id, vision.alias, vision.upstream],
    ]);
    // Each answers as its session's own gateway, linked to this control plane ...
    const health = await (await fetch(`http://127.0.0.1:${8800 + text.id}/health`)).json();
    expect(health).toMatchObject({ ok: true, alias: text.alias, session_id: text.id, cp_url: world.cpUrl });
    // ... and relays to the session's model server.
    const models = await fetch(`http://127.0.0.1:${8800 + text.id}/v1/models`, { headers: { Authorization: `Bearer ${key}` } });
    expect(JSON.stringify(await models.json())).toContain(text.alias);

    await page.getByRole("button", { name: "Pubblica" }).click();
    const row = page.locator(`tr[data-session="${text.id}"]`);
    await expect(row).toContainText(`http://127.0.0.1:${8800 + text.id}/v1`, { timeout: 20_000 });
    await expect(row.locator("td.state-on")).toHaveText("attivo");
    await expect(page.locator(`tr[data-session="${vision.id}"] td.state-on`)).toHaveText("attivo");
    // The example is for the first session listed (the control plane's order).
    const firstId = Number(await page.locator("tr[data-session]").first().getAttribute("data-session"));
    const first = firstId === text.id ? text : vision;
    await expect(page.locator(".example-block").first()).toHaveText(
      `OPENAI_BASE_URL=http://127.0.0.1:${8800 + first.id}/v1\nOPENAI_API_KEY=••••••••••••\nOPENAI_MODEL=${first.alias}`,
    );
    expect(await page.content()).not.toContain(key);
    await expectAccessible(page, "Pubblica");

    await page.getByRole("button", { name: "Stop tutti i gateway" }).click();
    await expect(page.locator(".status-line")).toHaveText("tutti i gateway fermati");
    expect(await gateways(serve)).toEqual([]);
    await expect(row.locator("td.state-off")).toHaveText("non attivo", { timeout: 15_000 });

    await page.getByRole("button", { name: "Avvia gateway per tutte le ready" }).click();
    await expect(page.locator(".status-line")).toHaveText(`ok=2 fail=0 porte=[${8800 + text.id},${8800 + vision.id}]`, { timeout: 30_000 });
    expect((await gateways(serve)).length).toBe(2);
  });

  test("OpenCode registration writes the session's provider into OpenCode's configuration", async ({ page, serve, world }) => {
    test.setTimeout(120_000);
    const { text, vision } = world;
    const key = await signIn(page, serve, world);
    await page.getByRole("button", { name: "Pubblica" }).click();
    await page.locator(`tr[data-session="${vision.id}"]`).getByRole("button", { name: "OpenCode · M2T" }).click();
    const dialog = page.getByRole("dialog");
    await expect(dialog).toContainText(`Seleziona: norvaai_s${vision.id}/${vision.alias}`, { timeout: 20_000 });
    await expectAccessible(page, "the OpenCode message");
    await dialog.getByRole("button", { name: "OK" }).click();
    const file = join(serve.home, ".config/opencode/opencode.jsonc");
    await expect(page.locator(".status-line")).toHaveText(`OpenCode: norvaai_s${vision.id}/${vision.alias} → ${file}`);

    const content = readFileSync(file, "utf8");
    const config = JSON.parse(content.slice(content.indexOf("\n") + 1));
    const r = vision.recipe as { context_window: number; max_output_tokens: number; opencode: { input_modalities: string[] } };
    expect(config.provider[`norvaai_s${vision.id}`]).toEqual({
      npm: "@ai-sdk/openai-compatible",
      name: `NorvaAI #${vision.id}`,
      options: { baseURL: `${vision.upstream}/v1`, apiKey: key },
      models: {
        [vision.alias]: {
          id: vision.alias,
          name: `NorvaAI #${vision.id} · ${vision.alias} · M2T`,
          limit: { context: r.context_window, output: r.max_output_tokens },
          attachment: true,
          modalities: { input: ["text", ...r.opencode.input_modalities.filter((m) => m !== "text")], output: ["text"] },
        },
      },
    });
    expect(config.model).toBe(`norvaai_s${vision.id}/${vision.alias}`);
    // The file holds the key: only its owner may read it.
    expect(statSync(file).mode & 0o077).toBe(0);
    // The text session's button has no M2T mark.
    await expect(page.locator(`tr[data-session="${text.id}"]`).getByRole("button", { name: "OpenCode", exact: true })).toBeVisible();
  });
});

test.describe("Local Resource", () => {
  test("shows a model server found on a probed port, and stores it as the ops agent", async ({ page, serve, world }) => {
    test.setTimeout(120_000);
    let port = 0;
    for (const p of [5001, 5000, 1234, 8000, 11434, 8080]) {
      if (await portFree(p)) {
        port = p;
        break;
      }
    }
    test.skip(port === 0, "every probed port is taken on this machine");
    const server = await startModelServer(["mistral-e2e", "phi-e2e"], port);
    try {
      await signIn(page, serve, world);
      await page.getByRole("button", { name: "Local Resource" }).click();
      const row = page.locator(`.endpoints tr[data-port="${port}"]`);
      await expect(row).toContainText("mistral-e2e, phi-e2e");
      await expect(row.locator("td.state-on")).toHaveText("online");
      // Online servers come first.
      const firstOffline = await page.locator(".endpoints tbody tr").evaluateAll((rows) => rows.findIndex((r) => r.textContent?.includes("offline")));
      const ours = await page.locator(".endpoints tbody tr").evaluateAll((rows, p) => rows.findIndex((r) => r.getAttribute("data-port") === String(p)), port);
      if (firstOffline >= 0) expect(ours).toBeLessThan(firstOffline);
      const local = (await cpGet(world, "/v1/local/resources")) as { recipes: unknown[] };
      await expect(page.locator(".counter").nth(2)).toHaveText(`${local.recipes.length}Recipe locali`);
      await expectAccessible(page, "Local Resource");

      await row.getByRole("button", { name: "Usa come ops" }).click();
      await expect(page.locator(".status-line")).toHaveText(`Agente ops impostato: http://127.0.0.1:${port}/v1 · mistral-e2e`);
      expect(await cpGet(world, "/v1/settings/ops-agent")).toMatchObject({ enabled: true, base_url: `http://127.0.0.1:${port}/v1`, model: "mistral-e2e" });
      await expect(page.locator(".ops-agent")).toHaveText(`Agente ops: http://127.0.0.1:${port}/v1 · mistral-e2e`);
      // A server found by probing never saw the account's key.
      expect(server.auths.length).toBeGreaterThan(0);
      expect(server.auths.filter((a) => a !== "")).toEqual([]);
    } finally {
      await server.close();
    }
  });
});
