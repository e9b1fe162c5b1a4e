// A control plane with two running, publish-ready sessions (one text model,
// one vision model) for the gateway, "Pubblica", "Local Resource" and OpenCode
// tests. It is the development control plane (build/norva-dev-cp, or
// NORVA_DEV_CP) when it is built, seeded through --seed; without it, a small
// stand-in written here with the same envelopes.
//
// Gateway ports are 8800 + session id and this machine is shared with other
// test runs, so the sessions get ids whose ports are free: the development
// control plane numbers sessions from 1 in seed order, and the seed puts as
// many ended sessions before the two running ones as it takes.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { createServer as createNetServer } from "node:net";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { firstLine, repoRoot } from "./fixtures";

const kDevCp = process.env.NORVA_DEV_CP ?? join(repoRoot, "build/norva-dev-cp");
const kCatalogDir = join(repoRoot, "ui/src/data/catalog");
const kTextRecipe = "qwen3-32b-vast-bf16";
const kVisionRecipe = "qwen2.5-vl-72b-vast-bf16";

export interface WorldSession {
  id: number;
  alias: string;
  /** The session's proxy upstream as the gateway reports it (no trailing "/" or "/v1"). */
  upstream: string;
  recipe: Record<string, unknown>;
}

export interface SessionsWorld {
  /** "norva-dev-cp" or "node" */
  kind: string;
  cpUrl: string;
  email: string;
  password: string;
  /** A key of the account for the test's own requests. */
  apiKey: string;
  text: WorldSession;
  vision: WorldSession;
  close(): Promise<void>;
}

export async function portFree(port: number): Promise<boolean> {
  return await new Promise((ok) => {
    const s = createNetServer();
    s.once("error", () => ok(false));
    s.listen(port, "127.0.0.1", () => s.close(() => ok(true)));
  });
}

/** The first of two consecutive session ids whose gateway ports are free, away from the usual 8801-8899 (ports 8950-9800). */
export async function freeSessionId(): Promise<number> {
  for (let attempt = 0; attempt < 50; attempt++) {
    const first = 150 + Math.floor(Math.random() * 850);
    if ((await portFree(8800 + first)) && (await portFree(8800 + first + 1))) return first;
  }
  throw new Error("no free gateway ports found");
}

function catalogRecipe(id: string): Record<string, unknown> {
  for (const f of ["recipes.json", "recipes_multimodal.json"]) {
    const list = (JSON.parse(readFileSync(join(kCatalogDir, f), "utf8")) as { recipes: Record<string, unknown>[] }).recipes;
    const r = list.find((x) => x.id === id);
    if (r) return r;
  }
  throw new Error(`recipe ${id} missing from the page's catalog`);
}

function cors(req: IncomingMessage, res: ServerResponse): boolean {
  res.setHeader("Access-Control-Allow-Origin", req.headers.origin ?? "*");
  res.setHeader("Access-Control-Allow-Headers", "Authorization, Content-Type");
  res.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE");
  if (req.method === "OPTIONS") {
    res.writeHead(204).end();
    return true;
  }
  return false;
}

function json(res: ServerResponse, status: number, value: unknown): void {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(value));
}

async function listen(server: Server, port = 0): Promise<number> {
  await new Promise<void>((ok, fail) => {
    server.once("error", fail);
    server.listen(port, "127.0.0.1", ok);
  });
  return (server.address() as AddressInfo).port;
}

async function close(server: Server): Promise<void> {
  server.closeAllConnections();
  await new Promise((ok) => server.close(ok));
}

/** An OpenAI-compatible server on 127.0.0.1 answering `/v1/models` with the given ids; it notes every Authorization header. */
export async function startModelServer(models: string[], port = 0): Promise<{ url: string; port: number; auths: string[]; close(): Promise<void> }> {
  const auths: string[] = [];
  const server = createServer((req, res) => {
    if (cors(req, res)) return;
    auths.push(String(req.headers.authorization ?? ""));
    if (req.url === "/v1/models") return json(res, 200, { object: "list", data: models.map((id) => ({ id, object: "model" })) });
    json(res, 404, { error: "not found" });
  });
  const p = await listen(server, port);
  return { url: `http://127.0.0.1:${p}`, port: p, auths, close: () => close(server) };
}

async function startDevCp(): Promise<SessionsWorld> {
  const first = await freeSessionId();
  const email = "demo@norva.local";
  const password = "norva-demo";
  const apiKey = `e2e-fixed-key-${Math.random().toString(16).slice(2)}`;
  const ended = Array.from({ length: first - 1 }, () => ({ owner: email, recipe_id: kTextRecipe, dry_run: true, age_s: 7200, stopped_s_ago: 3600 }));
  const seed = {
    accounts: [{ email, password, display_name: "Ada Lovelace", verified: true, wallet_usd: 42, api_key: apiKey, org: "Norva Dev", role: "owner" }],
    sessions: [...ended, { owner: email, recipe_id: kTextRecipe, dry_run: true, age_s: 600 }, { owner: email, recipe_id: kVisionRecipe, dry_run: true, age_s: 600 }],
  };
  const dir = mkdtempSync(join(tmpdir(), "norva-e2e-sessions-"));
  const seedFile = join(dir, "seed.json");
  writeFileSync(seedFile, JSON.stringify(seed));
  const child: ChildProcess = spawn(kDevCp, ["--port", "0", "--seed", seedFile, "--catalog-dir", kCatalogDir, "--quiet"], {
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let err = "";
  child.stderr!.on("data", (c: Buffer) => (err += c.toString()));
  const cpUrl = await firstLine(child, "norva-dev-cp", 30_000, () => `: ${err}`);
  const session = (id: number, recipeId: string): WorldSession => {
    const recipe = catalogRecipe(recipeId);
    return { id, alias: String(recipe.alias), upstream: `${cpUrl}/m/${id}`, recipe };
  };
  return {
    kind: "norva-dev-cp",
    cpUrl,
    email,
    password,
    apiKey,
    text: session(first, kTextRecipe),
    vision: session(first + 1, kVisionRecipe),
    close: async () => {
      child.kill("SIGTERM");
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function startNodeCp(): Promise<SessionsWorld> {
  const first = await freeSessionId();
  const email = "ada@example.org";
  const password = "segreta-1";
  const apiKey = "cp-key-sessions-e2e";
  const recipes = [catalogRecipe(kTextRecipe), catalogRecipe(kVisionRecipe)];
  let base = "";
  const sessions = () => [
    { id: first, kind: "text", status: "running", publish_ready: true, recipe_id: kTextRecipe, alias: recipes[0]!.alias, proxy_upstream: `${base}/m/${first}/v1`, tunnel_token: "tunnel-secret-a", inference_api: "openai" },
    { id: first + 1, kind: "text", status: "running", publish_ready: true, recipe_id: kVisionRecipe, alias: recipes[1]!.alias, proxy_upstream: `${base}/m/${first + 1}/v1/`, tunnel_token: "", inference_api: "openai" },
    { id: first + 7, kind: "text", status: "provisioning", publish_ready: false, recipe_id: kTextRecipe, events: [{ at: "2026-06-01T09:30:00Z", level: "info", message: "noleggio della GPU" }] },
  ];
  let opsAgent = { enabled: false, base_url: "", model: "" };
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c: Buffer) => (body += c.toString()));
    req.on("end", () => {
      if (cors(req, res)) return;
      const path = new URL(req.url ?? "/", "http://x").pathname;
      if (path === "/v1/auth/public-config") return json(res, 200, { allow_bootstrap: false });
      if (path === "/v1/auth/login" && req.method === "POST") {
        const b = JSON.parse(body || "{}");
        return b.email === email && b.password === password ? json(res, 200, { api_key: apiKey }) : json(res, 401, { detail: "credenziali non valide" });
      }
      // The sessions' model endpoint, as the control plane serves it.
      const m = /^\/m\/(\d+)\/v1\/models$/.exec(path);
      const served = m ? sessions().find((x) => x.id === Number(m[1]) && x.publish_ready) : undefined;
      if (served) return json(res, 200, { object: "list", data: [{ id: served.alias, object: "model" }] });
      if (req.headers.authorization !== `Bearer ${apiKey}`) return json(res, 401, { detail: "chiave API mancante o non valida" });
      if (path === "/v1/me") return json(res, 200, { email, display_name: "Ada Lovelace", wallet: { balance_usd: 42, reserved_usd: 0, available_usd: 42 } });
      if (path === "/v1/wallet") return json(res, 200, { balance_usd: 42, reserved_usd: 0, available_usd: 42 });
      if (path === "/v1/sessions/reconcile" && req.method === "POST") return json(res, 200, { running: 2 });
      if (path === "/v1/sessions") return json(res, 200, { sessions: sessions() });
      if (path === "/v1/catalog/recipes") return json(res, 200, { recipes });
      if (path === "/v1/local/resources") return json(res, 200, { recipes: [{ id: "a", launch: "local" }, { id: "b", launch: "local" }], engines: [{ id: "vllm", label: "vLLM" }], ops_agent: opsAgent });
      if (path === "/v1/settings/ops-agent") {
        if (req.method === "PUT") opsAgent = JSON.parse(body || "{}");
        return json(res, 200, opsAgent);
      }
      json(res, 404, { detail: "not found" });
    });
  });
  base = `http://127.0.0.1:${await listen(server)}`;
  const session = (id: number, r: Record<string, unknown>): WorldSession => ({ id, alias: String(r.alias), upstream: `${base}/m/${id}`, recipe: r });
  return {
    kind: "node",
    cpUrl: base,
    email,
    password,
    apiKey,
    text: session(first, recipes[0]!),
    vision: session(first + 1, recipes[1]!),
    close: () => close(server),
  };
}

export async function startSessionsWorld(): Promise<SessionsWorld> {
  return existsSync(kDevCp) ? await startDevCp() : await startNodeCp();
}

/** The account's own view of a control-plane path, with the world's key. */
export async function cpGet(world: SessionsWorld, path: string): Promise<unknown> {
  const res = await fetch(world.cpUrl + path, { headers: { Authorization: `Bearer ${world.apiKey}` } });
  if (!res.ok) throw new Error(`${res.status}: ${await res.text()}`);
  return await res.json();
}
