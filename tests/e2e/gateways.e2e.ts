// Sign-in reconnects the gateways of ready sessions through the real gateway
// helper; "Pubblica" lists and stops them; "Local Resource" finds a model
// server on a probed port; OpenCode registration writes the provider into the
// HOME serve runs with.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { test as base, expect, type ServeHandle } from "./fixtures";
import { expectAccessible } from "./a11y";
import { kApiKey, kEmail, kPassword, portFree, startModelServer, startSessionsWorld, type SessionsWorld } from "./sessions-cp";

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

async function bridge<T>(serve: ServeHandle, cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const res = await fetch(`${serve.origin}/__bridge/invoke`, {
    method: "POST",
    headers: { Authorization: `Bearer ${serve.token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ cmd, args }),
  });
  const reply = (await res.json()) as { ok: boolean; result?: T; error?: string };
  if (!reply.ok) throw new Error(reply.error);
  return reply.result as T;
}

const gateways = async (serve: ServeHandle) => (await bridge<{ gateways: GatewayInfo[] }>(serve, "gateway_list")).gateways;

async function signIn(page: Page, serve: ServeHandle, world: SessionsWorld): Promise<void> {
  await page.goto(serve.url);
  await page.getByRole("button", { name: "Vai al login" }).click();
  await page.getByLabel("Server").selectOption({ label: "Altro URL…" });
  await page.getByLabel("URL del control plane").fill(world.cpUrl);
  await page.getByLabel("Email", { exact: true }).fill(kEmail);
  await page.getByLabel("Password", { exact: true }).fill(kPassword);
  await page.locator("form button[type=submit]").click();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("Account");
}

// Gateways outlive serve by design: every test stops the ones it started.
test.afterEach(async ({ serve }) => {
  await bridge(serve, "gateway_stop", {}).catch(() => undefined);
});

test.describe("gateways of ready sessions", () => {
  test("sign-in starts one gateway per ready session on 8800+N; Pubblica lists them and stops them all", async ({ page, serve, world }) => {
    test.setTimeout(90_000);
    const [a, b] = world.sessionIds as [number, number];
    await signIn(page, serve, world);
    await expect(page.locator(".who")).toHaveText("Ada Lovelace");
    await expectAccessible(page, "the account view");

    // Reconnection runs in the background after sign-in.
    await expect.poll(async () => (await gateways(serve)).map((g) => g.port), { timeout: 30_000 }).toEqual([8800 + a, 8800 + b]);
    const list = await gateways(serve);
    expect(list.map((g) => [g.session_id, g.alias, g.upstream])).toEqual([
      [a, "qwen-e2e", world.modelUrl],
      [b, "llava-e2e", world.modelUrl],
    ]);
    // Each answers as its session's own gateway, linked to this control plane.
    const health = await (await fetch(`http://127.0.0.1:${8800 + a}/health`)).json();
    expect(health).toMatchObject({ ok: true, alias: "qwen-e2e", session_id: a, cp_url: world.cpUrl });
    // ... and relays to the session's model server.
    const models = await (await fetch(`http://127.0.0.1:${8800 + a}/v1/models`)).json();
    expect(JSON.stringify(models)).toContain("qwen-e2e");

    await page.getByRole("button", { name: "Pubblica" }).click();
    const rowA = page.locator(`tr[data-session="${a}"]`);
    await expect(rowA).toContainText(`http://127.0.0.1:${8800 + a}/v1`);
    await expect(rowA.locator("td.state-on")).toHaveText("attivo");
    await expect(page.locator(`tr[data-session="${b}"] td.state-on`)).toHaveText("attivo");
    await expect(page.locator(".example-block").first()).toHaveText(
      `OPENAI_BASE_URL=http://127.0.0.1:${8800 + a}/v1\nOPENAI_API_KEY=••••••••••••\nOPENAI_MODEL=qwen-e2e`,
    );
    expect(await page.content()).not.toContain(kApiKey);
    await expectAccessible(page, "Pubblica");

    await page.getByRole("button", { name: "Stop tutti i gateway" }).click();
    await expect(page.locator(".status-line")).toHaveText("tutti i gateway fermati");
    expect(await gateways(serve)).toEqual([]);
    await expect(rowA.locator("td.state-off")).toHaveText("non attivo", { timeout: 15_000 });

    await page.getByRole("button", { name: "Avvia gateway per tutte le ready" }).click();
    await expect(page.locator(".status-line")).toHaveText(`ok=2 fail=0 porte=[${8800 + a},${8800 + b}]`, { timeout: 30_000 });
    expect((await gateways(serve)).length).toBe(2);
  });

  test("OpenCode registration writes the session's provider into OpenCode's configuration", async ({ page, serve, world }) => {
    test.setTimeout(90_000);
    const [a, b] = world.sessionIds as [number, number];
    await signIn(page, serve, world);
    await page.getByRole("button", { name: "Pubblica" }).click();
    const rowB = page.locator(`tr[data-session="${b}"]`);
    await rowB.getByRole("button", { name: "OpenCode · M2T" }).click();
    const dialog = page.getByRole("dialog");
    await expect(dialog).toContainText(`Seleziona: norvaai_s${b}/llava-e2e`);
    await expectAccessible(page, "the OpenCode message");
    await dialog.getByRole("button", { name: "OK" }).click();
    const file = join(serve.home, ".config/opencode/opencode.jsonc");
    await expect(page.locator(".status-line")).toHaveText(`OpenCode: norvaai_s${b}/llava-e2e → ${file}`);

    const text = readFileSync(file, "utf8");
    const config = JSON.parse(text.slice(text.indexOf("\n") + 1));
    expect(config.provider[`norvaai_s${b}`]).toEqual({
      npm: "@ai-sdk/openai-compatible",
      name: `NorvaAI #${b}`,
      options: { baseURL: `${world.modelUrl}/v1`, apiKey: kApiKey },
      models: {
        "llava-e2e": {
          id: "llava-e2e",
          name: `NorvaAI #${b} · llava-e2e · M2T`,
          limit: { context: 128000, output: 16384 },
          attachment: true,
          modalities: { input: ["text", "image"], output: ["text"] },
        },
      },
    });
    expect(config.model).toBe(`norvaai_s${b}/llava-e2e`);
    // The text session's button has no M2T mark.
    await expect(page.locator(`tr[data-session="${a}"]`).getByRole("button", { name: "OpenCode", exact: true })).toBeVisible();
  });
});

test.describe("Local Resource", () => {
  test("shows a model server found on a probed port, and stores it as the ops agent", async ({ page, serve, world }) => {
    test.setTimeout(90_000);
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
      const ourIndex = await page.locator(".endpoints tbody tr").evaluateAll((rows, p) => rows.findIndex((r) => r.getAttribute("data-port") === String(p)), port);
      if (firstOffline >= 0) expect(ourIndex).toBeLessThan(firstOffline);
      await expect(page.locator(".counter").nth(2)).toHaveText("2Recipe locali");
      await expectAccessible(page, "Local Resource");

      await row.getByRole("button", { name: "Usa come ops" }).click();
      await expect(page.locator(".status-line")).toHaveText(`Agente ops impostato: http://127.0.0.1:${port}/v1 · mistral-e2e`);
      const put = world.seen.find((r) => r.method === "PUT" && r.path === "/v1/settings/ops-agent");
      expect(JSON.parse(put!.body)).toEqual({ enabled: true, base_url: `http://127.0.0.1:${port}/v1`, model: "mistral-e2e" });
      await expect(page.locator(".ops-agent")).toHaveText(`Agente ops: http://127.0.0.1:${port}/v1 · mistral-e2e`);
      // A server found by probing never saw the account's key.
      expect(server.auths.length).toBeGreaterThan(0);
      expect(server.auths.filter((a) => a.includes(kApiKey))).toEqual([]);
    } finally {
      await server.close();
    }
  });
});
