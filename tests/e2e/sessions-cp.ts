// A control plane with running sessions, and OpenAI-style model servers, for
// the gateway, "Pubblica", "Local Resource" and OpenCode tests. Each session
// id is chosen so that its gateway port (8800 + id) is free on this machine,
// which other test runs share.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { createServer as createNetServer } from "node:net";
import type { AddressInfo } from "node:net";

export const kEmail = "ada@example.org";
export const kPassword = "segreta-1";
export const kApiKey = "cp-key-sessions-e2e";

export interface Seen {
  method: string;
  path: string;
  auth: string;
  body: string;
}

export interface SessionsWorld {
  cpUrl: string;
  /** The model endpoint the sessions' proxy upstream points at. */
  modelUrl: string;
  sessionIds: number[];
  seen: Seen[];
  close(): Promise<void>;
}

export async function portFree(port: number): Promise<boolean> {
  return await new Promise((ok) => {
    const s = createNetServer();
    s.once("error", () => ok(false));
    s.listen(port, "127.0.0.1", () => s.close(() => ok(true)));
  });
}

/** Two consecutive session ids whose gateway ports are free, away from the usual 8801-8899. */
export async function freeSessionIds(): Promise<number[]> {
  for (let attempt = 0; attempt < 50; attempt++) {
    const first = 2000 + Math.floor(Math.random() * 40000);
    if ((await portFree(8800 + first)) && (await portFree(8800 + first + 1))) return [first, first + 1];
  }
  throw new Error("no free gateway ports found");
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

/** An OpenAI-compatible server answering `/v1/models` with the given ids. */
export async function startModelServer(models: string[], port = 0): Promise<{ url: string; port: number; auths: string[]; close(): Promise<void> }> {
  const auths: string[] = [];
  const server = createServer((req, res) => {
    if (cors(req, res)) return;
    auths.push(String(req.headers.authorization ?? ""));
    if (req.url === "/v1/models") return json(res, 200, { object: "list", data: models.map((id) => ({ id, object: "model" })) });
    if (req.url === "/v1/chat/completions") return json(res, 200, { choices: [{ message: { role: "assistant", content: "ok" } }] });
    json(res, 404, { error: "not found" });
  });
  const p = await listen(server, port);
  return { url: `http://127.0.0.1:${p}`, port: p, auths, close: () => close(server) };
}

export async function startSessionsWorld(): Promise<SessionsWorld> {
  const model = await startModelServer(["qwen-e2e"]);
  const sessionIds = await freeSessionIds();
  const [a, b] = sessionIds as [number, number];
  const sessions = [
    { id: a, status: "running", publish_ready: true, recipe_id: "qwen-e2e-text", alias: "qwen-e2e", proxy_upstream: `${model.url}/v1`, tunnel_token: "tunnel-secret-a" },
    { id: b, status: "running", publish_ready: true, recipe_id: "llava-e2e", alias: "llava-e2e", proxy_upstream: `${model.url}/v1/`, tunnel_token: "" },
    { id: b + 7, status: "provisioning", publish_ready: false, recipe_id: "qwen-e2e-text", events: ["noleggio della GPU"] },
  ];
  const recipes = [
    { id: "qwen-e2e-text", engine: "vllm", model_type: "text_llm", context_window: 65536, max_output_tokens: 8192, inference_server: { name: "vLLM", api: "openai" } },
    { id: "llava-e2e", engine: "vllm", model_type: "vlm", opencode: { attachment: true, input_modalities: ["text", "image"] } },
  ];
  const seen: Seen[] = [];
  let opsAgent = { enabled: false, base_url: "", model: "" };
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c: Buffer) => (body += c.toString()));
    req.on("end", () => {
      if (cors(req, res)) return;
      const path = new URL(req.url ?? "/", "http://x").pathname;
      const auth = String(req.headers.authorization ?? "");
      seen.push({ method: req.method ?? "", path: req.url ?? "/", auth, body });
      if (path === "/v1/auth/public-config") return json(res, 200, { allow_bootstrap: false });
      if (path === "/v1/auth/login" && req.method === "POST") {
        const b = JSON.parse(body || "{}");
        return b.email === kEmail && b.password === kPassword ? json(res, 200, { api_key: kApiKey }) : json(res, 401, { detail: "credenziali non valide" });
      }
      if (auth !== `Bearer ${kApiKey}`) return json(res, 401, { detail: "not authenticated" });
      if (path === "/v1/me") return json(res, 200, { email: kEmail, display_name: "Ada Lovelace", wallet: { available_usd: 42 } });
      if (path === "/v1/wallet") return json(res, 200, { balance_usd: 50, reserved_usd: 8, available_usd: 42 });
      if (path === "/v1/sessions/reconcile" && req.method === "POST") return json(res, 200, { reconciled: 0 });
      if (path === "/v1/sessions") return json(res, 200, sessions);
      if (path === "/v1/catalog/recipes") return json(res, 200, { recipes });
      if (path === "/v1/local/resources") return json(res, 200, { recipes: 2, engines: ["vllm"] });
      if (path === "/v1/settings/ops-agent") {
        if (req.method === "PUT") opsAgent = JSON.parse(body || "{}");
        return json(res, 200, opsAgent);
      }
      json(res, 404, { detail: "not found" });
    });
  });
  const port = await listen(server);
  return {
    cpUrl: `http://127.0.0.1:${port}`,
    modelUrl: model.url,
    sessionIds,
    seen,
    close: async () => {
      await close(server);
      await model.close();
    },
  };
}
