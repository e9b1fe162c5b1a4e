import { describe, expect, it } from "vitest";
import { ensureGateway, reconnectGateways, stopSession, type GatewayDeps } from "../src/flows/gateway";
import type { GatewayHealth } from "../src/logic/gateway";
import { readSession, type Recipe, type Session } from "../src/logic/session";

const kCp = "http://127.0.0.1:8787";

const session = (p: Partial<Session> & { id: number }): Session =>
  readSession({ status: "running", publish_ready: true, alias: "qwen", proxy_upstream: "http://127.0.0.1:18000/v1", ...p })!;

const ownHealth = (s: Session): GatewayHealth => ({
  alias: s.alias ?? "tarvex-model",
  upstream: s.proxy_upstream ?? "",
  sessionId: s.id,
  cpUrl: kCp,
});

/**
 * A machine in miniature: ports answer health as the test sets them, and a
 * successful gateway_start makes its port answer as the session's own
 * gateway after `readyAfter` probes. A virtual clock stands in for time.
 */
function world(opts: { desktop?: boolean; startFails?: string; readyAfter?: number; recipes?: Recipe[] | null } = {}) {
  const ports = new Map<number, GatewayHealth>();
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const logs: string[] = [];
  let clock = 0;
  const pendingReady = new Map<number, { left: number; h: GatewayHealth }>();
  const deps: GatewayDeps = {
    desktop: opts.desktop ?? true,
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ cmd, args });
      if (cmd === "gateway_start") {
        if (opts.startFails) throw new Error(opts.startFails);
        if (ports.has(args.port as number)) {
          throw new Error(`gateway exited immediately (status exit status: 1). Porta ${String(args.port)} già occupata o script non trovato.`);
        }
        const h: GatewayHealth = { alias: String(args.alias), upstream: String(args.upstream), sessionId: args.sessionId as number, cpUrl: String(args.cpUrl) };
        pendingReady.set(args.port as number, { left: opts.readyAfter ?? 0, h });
        return { running: true, port: args.port } as T;
      }
      if (cmd === "gateway_stop") {
        ports.delete(args.port as number);
        return { running: false } as T;
      }
      throw new Error(`unexpected ${cmd}`);
    },
    async health(port: number) {
      const p = pendingReady.get(port);
      if (p) {
        if (p.left <= 0) {
          ports.set(port, p.h);
          pendingReady.delete(port);
        } else p.left--;
      }
      return ports.get(port) ?? null;
    },
    apiUrl: () => `${kCp}/`,
    recipes: async () => (opts.recipes === undefined ? [] : opts.recipes),
    log: (l) => logs.push(l),
    now: () => clock,
    sleep: async (ms) => {
      clock += ms;
    },
  };
  return { deps, ports, calls, logs, clock: () => clock };
}

describe("making sure a session's gateway runs", () => {
  it("starts the gateway with the session's values and waits for its own health answer", async () => {
    const w = world({ readyAfter: 3 });
    const s = session({ id: 32, tunnel_token: "tok" });
    const g = await ensureGateway(s, w.deps);
    expect(g).toMatchObject({ port: 8832, address: "http://127.0.0.1:8832/v1", reused: false });
    expect(w.calls).toEqual([
      {
        cmd: "gateway_start",
        args: { port: 8832, upstream: "http://127.0.0.1:18000", alias: "qwen", sessionId: 32, cpUrl: kCp, tunnelToken: "tok", videoApi: null },
      },
    ]);
    expect(w.clock()).toBe(750);
  });

  it("takes over the session's own gateway without a command, unless forced", async () => {
    const w = world();
    const s = session({ id: 32 });
    w.ports.set(8832, ownHealth(s));
    expect((await ensureGateway(s, w.deps)).reused).toBe(true);
    expect(w.calls).toEqual([]);
    await ensureGateway(s, w.deps, { force: true });
    expect(w.calls.map((c) => c.cmd)).toEqual(["gateway_start"]);
  });

  it.each([
    ["another session's", { sessionId: 33 }],
    ["another control plane's", { cpUrl: "https://elsewhere.example" }],
  ])("does not take over %s gateway with the same alias and upstream", async (_, diff) => {
    const w = world();
    const s = session({ id: 32 });
    w.ports.set(8832, { ...ownHealth(s), ...diff });
    await expect(ensureGateway(s, w.deps)).rejects.toThrow("Porta 8832 già occupata");
    expect(w.calls.map((c) => c.cmd)).toEqual(["gateway_start"]);
  });

  it.each([
    ["own gateway holding the port", {}, "exit status: 1", true],
    ["foreign control plane's gateway", { cpUrl: "https://elsewhere.example" }, "exit status: 1", false],
    ["another session's gateway", { sessionId: 99 }, "Porta 8832 già occupata", false],
    ["own gateway, but the failure is not about the port", {}, "exit status: 12", false],
  ])("after a failed start, %s → accepted %s", async (_, diff, failure, accepted) => {
    const w = world({ startFails: `gateway exited immediately (status ${failure}).` });
    const s = session({ id: 32 });
    // Nothing answers the first probe; by the time the start has failed, a gateway holds the port.
    let probes = 0;
    w.deps.health = async () => (probes++ === 0 ? null : { ...ownHealth(s), ...diff });
    if (accepted) {
      await expect(ensureGateway(s, w.deps)).resolves.toMatchObject({ port: 8832, reused: true });
    } else {
      await expect(ensureGateway(s, w.deps)).rejects.toThrow(failure);
    }
  });

  it("refuses a session whose port passes 65535 before any command or probe", async () => {
    const w = world();
    let probed = false;
    w.deps.health = async () => ((probed = true), null);
    await expect(ensureGateway(session({ id: 60000 }), w.deps)).rejects.toThrow(/65535/);
    expect(w.calls).toEqual([]);
    expect(probed).toBe(false);
  });

  it("refuses applications", async () => {
    const w = world();
    await expect(ensureGateway(session({ id: 3, application_url: "https://app.example" }), w.deps)).rejects.toThrow(
      "Le applicazioni non usano gateway OpenAI. Usa Apri applicazione in Sessioni.",
    );
  });

  it("fails after ten seconds of polling when the gateway never answers as wanted", async () => {
    const w = world({ readyAfter: 1_000_000 });
    await expect(ensureGateway(session({ id: 32 }), w.deps)).rejects.toThrow(
      "Gateway non pronto su :8832 (alias=qwen, upstream=http://127.0.0.1:18000)",
    );
    expect(w.clock()).toBeGreaterThanOrEqual(9_750);
    expect(w.clock()).toBeLessThanOrEqual(10_000);
  });

  it("in the browser logs the manual start line without the token and waits for a gateway started by hand", async () => {
    const w = world({ desktop: false });
    const s = session({ id: 32, tunnel_token: "s3cret" });
    let probes = 0;
    w.deps.health = async () => (++probes >= 4 ? ownHealth(s) : null);
    await expect(ensureGateway(s, w.deps)).resolves.toMatchObject({ port: 8832, reused: false });
    expect(w.calls).toEqual([]);
    expect(w.logs.join("\n")).toContain("NORVA_TUNNEL_TOKEN=<tunnel-token> norva-gateway --host 127.0.0.1 --port 8832");
    expect(w.logs.join("\n")).not.toContain("s3cret");

    const nobody = world({ desktop: false });
    await expect(ensureGateway(session({ id: 33 }), nobody.deps)).rejects.toThrow(
      "Gateway non in ascolto su :8833. Avvialo manualmente verso http://127.0.0.1:18000.",
    );
  });

  it("looks the video API up in the catalog when the session does not carry it", async () => {
    const w = world({ recipes: [{ id: "wan", inference_server: { api: "wan-t2v" } }] });
    await ensureGateway(session({ id: 5, recipe_id: "wan" }), w.deps);
    expect(w.calls[0]?.args.videoApi).toBe("wan-t2v");
  });
});

describe("reconnection after sign-in", () => {
  function cp(sessions: unknown, reconcileFails = false) {
    const requests: string[] = [];
    let inFlight = 0;
    let maxInFlight = 0;
    return {
      requests,
      maxInFlight: () => maxInFlight,
      track: async <T>(p: Promise<T>) => {
        inFlight++;
        maxInFlight = Math.max(maxInFlight, inFlight);
        try {
          return await p;
        } finally {
          inFlight--;
        }
      },
      async get<T>(path: string): Promise<T> {
        requests.push(`GET ${path}`);
        return sessions as T;
      },
      async post<T>(path: string, body: unknown): Promise<T> {
        requests.push(`POST ${path} ${JSON.stringify(body)}`);
        if (reconcileFails) throw new Error("500: boom");
        return null as T;
      },
    };
  }

  it("reconciles, lists, starts one gateway per ready session at once and logs the counts", async () => {
    const sessions = [
      { id: 32, status: "running", publish_ready: true, proxy_upstream: "http://127.0.0.1:18032/v1", alias: "a" },
      { id: 33, status: "running", publish_ready: true, upstream_port: 18033 },
      { id: 34, status: "provisioning", publish_ready: false, proxy_upstream: "http://127.0.0.1:18034" },
      { id: 35, status: "running", publish_ready: true, proxy_upstream: "http://x", application_url: "https://app" },
      { id: 60000, status: "running", publish_ready: true, proxy_upstream: "http://127.0.0.1:18099" },
    ];
    const c = cp({ sessions }, true);
    const w = world({ readyAfter: 2 });
    const invoke = w.deps.invoke.bind(w.deps);
    w.deps.invoke = (cmd, args) => c.track(invoke(cmd, args));
    const health = w.deps.health.bind(w.deps);
    w.deps.health = (port) => c.track(health(port));
    const r = await reconnectGateways(c, w.deps);
    expect(c.requests).toEqual(["POST /v1/sessions/reconcile {}", "GET /v1/sessions"]);
    expect(w.calls.map((x) => x.args.port)).toEqual([8832, 8833]);
    expect(c.maxInFlight()).toBeGreaterThan(1);
    expect(r.summary).toBe("ok=2 fail=1 porte=[8832,8833]");
    expect(w.logs[0]).toBe("Gateway: ok=2 fail=1 porte=[8832,8833]");
    expect(w.logs.some((l) => l.startsWith("Gateway sessione #60000:"))).toBe(true);
  });
});

describe("stopping a session", () => {
  it("stops its gateway first, ignoring a failure, then asks the control plane", async () => {
    const order: string[] = [];
    const c = {
      get: async <T>() => null as T,
      post: async <T>(path: string, body: unknown) => (order.push(`POST ${path} ${JSON.stringify(body)}`), null as T),
    };
    const deps = {
      desktop: true,
      invoke: async <T>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
        order.push(`${cmd} ${JSON.stringify(args)}`);
        throw new Error("poisoned lock: another task failed inside");
      },
    };
    await stopSession({ id: 32 }, c, deps);
    expect(order).toEqual(['gateway_stop {"port":8832}', 'POST /v1/sessions/32/stop {"destroy_reason":"user"}']);
    order.length = 0;
    await stopSession({ id: 32 }, c, { ...deps, desktop: false });
    expect(order).toEqual(['POST /v1/sessions/32/stop {"destroy_reason":"user"}']);
  });
});
