import { test as base, expect } from "@playwright/test";
import { spawn, type ChildProcess } from "node:child_process";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { existsSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
export const repoRoot = resolve(here, "../..");
export const distIndex = pathToFileURL(join(repoRoot, "ui/dist/index.html")).href;
const executable = process.env.NORVA_DESKTOP ?? join(repoRoot, "build/norva-desktop");
const devCpExecutable = process.env.NORVA_DEV_CP ?? join(repoRoot, "build/norva-dev-cp");

export interface ServeHandle {
  /** The address printed by `serve`, with the token fragment. */
  url: string;
  origin: string;
  token: string;
  /** The HOME serve runs with (the fixture's serve keeps its data below it too). */
  home: string;
}

/** The development control plane (build/norva-dev-cp) on a free port. */
export interface DevControlPlane {
  url: string;
  /** The request lines it logged so far ("GET /v1/me 200"): never keys, bodies or queries. */
  log(): string[];
}

/** A seed in the shape of tools/dev-control-plane/README.md; its members replace the built-in ones. */
export type DevCpSeed = Record<string, unknown>;

/** What `serve` asked the desktop to open: a stand-in xdg-open comes first on its PATH and opens nothing. */
export interface DesktopOpener {
  /** The folder serve finds it in. */
  binDir: string;
  /** The argument vectors it was called with, in order (one address each). */
  calls(): string[][];
}

export interface FakeControlPlane {
  url: string;
  requests: { method: string; path: string; auth: string; body: string }[];
}

/** What a test adds to the environment of `serve` (fakes first on PATH, their scenario). */
export interface ServeEnv {
  /** Directories put before the usual PATH. */
  pathPrefix?: string[];
  env?: Record<string, string>;
}

/**
 * The first line a child writes to its standard output: the servers started
 * here print their address there once they accept connections.
 */
export function firstLine(child: ChildProcess, name: string, timeoutMs: number, exitDetail: () => string = () => ""): Promise<string> {
  return new Promise<string>((ok, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error(`${name} printed no address within ${timeoutMs / 1000} s`)), timeoutMs);
    child.once("exit", (code) => fail(new Error(`${name} exited with ${code}${exitDetail()}`)));
    child.stdout!.on("data", (chunk: Buffer) => {
      out += chunk.toString();
      const nl = out.indexOf("\n");
      if (nl >= 0) {
        clearTimeout(timer);
        ok(out.slice(0, nl).trim());
      }
    });
  });
}

/** `norva-desktop serve --port 0` with exactly this environment; the first line it prints is the address. */
export async function launchServe(env: Record<string, string> & { HOME: string }): Promise<{ handle: ServeHandle; child: ChildProcess }> {
  const child = spawn(executable, ["serve", "--port", "0"], { env, stdio: ["ignore", "pipe", "ignore"] });
  try {
    const line = await firstLine(child, "serve", 10_000);
    const m = /^(http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9A-Za-z_-]+)$/.exec(line);
    if (!m) throw new Error(`unexpected serve address: ${line}`);
    return { handle: { url: line, origin: m[1]!, token: m[2]!, home: env.HOME }, child };
  } catch (e) {
    // The caller never gets a child it could end.
    await stopChild(child);
    throw e;
  }
}

/** Ends a child with SIGTERM and waits until it has gone. */
export async function stopChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((ok) => child.once("exit", ok));
  child.kill("SIGTERM");
  await ended;
}

/** `serve` with its own data directory. */
async function startServe(binDir: string, extra: ServeEnv = {}): Promise<{ handle: ServeHandle; child: ChildProcess; dataDir: string }> {
  const dataDir = mkdtempSync(join(tmpdir(), "norva-e2e-"));
  const path = [binDir, ...(extra.pathPrefix ?? []), process.env.PATH ?? "/usr/bin:/bin"].join(":");
  const { handle, child } = await launchServe({ ...extra.env, PATH: path, HOME: dataDir, XDG_DATA_HOME: join(dataDir, "data") });
  return { handle, child, dataDir };
}

/** One command through the bridge of a running `serve`, as the page sends it; a refusal throws its message. */
export async function bridge<T>(serve: ServeHandle, cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const res = await fetch(`${serve.origin}/__bridge/invoke`, {
    method: "POST",
    headers: { Authorization: `Bearer ${serve.token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ cmd, args }),
  });
  const reply = (await res.json()) as { ok: boolean; result?: T; error?: string };
  if (!reply.ok) throw new Error(reply.error);
  return reply.result as T;
}

/** A folder with the stand-in xdg-open (tests/fakes/), logging beside itself: the product clears the environment of what it runs. */
function makeOpener(): DesktopOpener {
  const binDir = mkdtempSync(join(tmpdir(), "norva-e2e-bin-"));
  const log = join(binDir, "calls.jsonl");
  symlinkSync(join(repoRoot, "tests/fakes/xdg-open"), join(binDir, "xdg-open"));
  writeFileSync(join(binDir, "norva-fake.json"), JSON.stringify({ log }));
  const calls = () =>
    existsSync(log)
      ? readFileSync(log, "utf8")
          .split("\n")
          .filter((l) => l.trim())
          .map((l) => (JSON.parse(l) as { argv: string[] }).argv)
      : [];
  return { binDir, calls };
}

/** A control plane that knows one user; answers with CORS so both page origins may call it. */
async function startControlPlane(): Promise<{ cp: FakeControlPlane; server: Server }> {
  const requests: FakeControlPlane["requests"] = [];
  const server = createServer((req: IncomingMessage, res: ServerResponse) => {
    let body = "";
    req.on("data", (c: Buffer) => (body += c.toString()));
    req.on("end", () => {
      const path = req.url ?? "/";
      res.setHeader("Access-Control-Allow-Origin", "*");
      res.setHeader("Access-Control-Allow-Headers", "Authorization, Content-Type");
      res.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE");
      if (req.method === "OPTIONS") return void res.writeHead(204).end();
      requests.push({ method: req.method ?? "", path, auth: String(req.headers.authorization ?? ""), body });
      const json = (status: number, value: unknown) => {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(value));
      };
      if (path === "/v1/auth/public-config") return json(200, { allow_bootstrap: false });
      if (path === "/v1/auth/login" && req.method === "POST") {
        const b = JSON.parse(body || "{}");
        if (b.email === "ada@example.org" && b.password === "segreta-1") return json(200, { api_key: "cp-key-e2e" });
        return json(401, { detail: "credenziali non valide" });
      }
      if (path === "/v1/me") {
        if (req.headers.authorization === "Bearer cp-key-e2e") return json(200, { email: "ada@example.org", display_name: "Ada Lovelace" });
        return json(401, { detail: "not authenticated" });
      }
      json(404, { detail: "not found" });
    });
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const port = (server.address() as AddressInfo).port;
  return { cp: { url: `http://127.0.0.1:${port}`, requests }, server };
}

/** Its first line is the address, printed once it accepts connections. */
async function startDevControlPlane(seed: DevCpSeed | undefined): Promise<{ cp: DevControlPlane; child: ChildProcess; dir: string }> {
  const dir = mkdtempSync(join(tmpdir(), "norva-dev-cp-"));
  const args = ["--port", "0"];
  if (seed) {
    const file = join(dir, "seed.json");
    writeFileSync(file, JSON.stringify(seed));
    args.push("--seed", file);
  }
  const child = spawn(devCpExecutable, args, { env: { PATH: process.env.PATH ?? "/usr/bin:/bin" }, stdio: ["ignore", "pipe", "pipe"] });
  const lines: string[] = [];
  let err = "";
  child.stderr!.on("data", (chunk: Buffer) => {
    err += chunk.toString();
    let nl: number;
    while ((nl = err.indexOf("\n")) >= 0) {
      lines.push(err.slice(0, nl).replace(/^norva-dev-cp: /, ""));
      err = err.slice(nl + 1);
    }
  });
  const url = await firstLine(child, "norva-dev-cp", 20_000, () => `: ${lines.join(" | ")}`);
  if (!/^http:\/\/127\.0\.0\.1:\d+$/.test(url)) throw new Error(`unexpected norva-dev-cp address: ${url}`);
  return { cp: { url, log: () => [...lines] }, child, dir };
}

export const test = base.extend<{
  serve: ServeHandle;
  serveEnv: ServeEnv;
  desktopOpener: DesktopOpener;
  controlPlane: FakeControlPlane;
  devCp: DevControlPlane;
  devCpSeed: DevCpSeed | undefined;
}>({
  devCpSeed: [undefined, { option: true }],
  serveEnv: [{}, { option: true }],
  devCp: async ({ devCpSeed }, use) => {
    const { cp, child, dir } = await startDevControlPlane(devCpSeed);
    try {
      await use(cp);
    } finally {
      await stopChild(child);
      rmSync(dir, { recursive: true, force: true });
    }
  },
  desktopOpener: async ({}, use) => {
    const opener = makeOpener();
    try {
      await use(opener);
    } finally {
      rmSync(opener.binDir, { recursive: true, force: true });
    }
  },
  serve: async ({ desktopOpener, serveEnv }, use) => {
    const { handle, child, dataDir } = await startServe(desktopOpener.binDir, serveEnv);
    try {
      await use(handle);
    } finally {
      child.kill("SIGTERM");
      rmSync(dataDir, { recursive: true, force: true });
    }
  },
  controlPlane: async ({}, use) => {
    const { cp, server } = await startControlPlane();
    try {
      await use(cp);
    } finally {
      server.closeAllConnections();
      await new Promise((ok) => server.close(ok));
    }
  },
});

export { expect };
