import { describe, expect, it, vi } from "vitest";
import {
  CreateGate,
  monitorSession,
  PanelSlot,
  startOnce,
  stopRemoteSession,
  type MonitorDeps,
  type StartDeps,
  type StartRequest,
} from "../src/flows/cloud";
import type { ControlPlaneLike, RunningGateway } from "../src/flows/gateway";
import { kCreateInFlight, kMoneyUnknown, kNoSessionId } from "../src/logic/launch";
import { effectiveFilters, kEmptyForm, readOffer } from "../src/logic/offers";
import { normaliseRecipe } from "../src/logic/recipe";
import type { Session } from "../src/logic/session";

const recipe = normaliseRecipe({ id: "llama-8b-vast", launch: "vast" })!;
const offer = readOffer({ offer_id: "vast-1", usd_h: 2 }, "vast")!;
const me = { fee_policy: { margin_pct: 0.15, activation_fee_usd: 1, min_hours: 1, safety_factor: 1.5 }, wallet: { available_usd: 10 } };
const request = (over: Partial<StartRequest> = {}): StartRequest => ({
  real: true,
  recipe,
  searchedRecipeId: recipe.id,
  offer,
  filters: effectiveFilters(kEmptyForm, recipe),
  blocked: null,
  ...over,
});

/** A control plane of routes; records every call. */
function fakeCp(routes: Record<string, (body?: unknown) => unknown>) {
  const calls: { method: string; path: string; body?: unknown }[] = [];
  const answer = async (method: string, path: string, body?: unknown) => {
    calls.push({ method, path, body });
    const route = routes[`${method} ${path}`];
    if (!route) throw new Error(`404: ${path}`);
    return route(body);
  };
  const cp: ControlPlaneLike = {
    get: <T>(path: string) => answer("GET", path) as Promise<T>,
    post: <T>(path: string, body: unknown) => answer("POST", path, body) as Promise<T>,
  };
  return { cp, calls };
}

const confirmYes: StartDeps["confirm"] = async () => ({ speechAccepted: false });

describe("start", () => {
  it("a real start confirms with the hold, creates, then asks the control plane to watch", async () => {
    const { cp, calls } = fakeCp({
      "GET /v1/me": () => me,
      "POST /v1/sessions": () => ({ id: 41 }),
      "POST /v1/sessions/41/watch": () => {
        throw new Error("500: watch down");
      },
    });
    const confirm = vi.fn(confirmYes);
    const out = await startOnce(new CreateGate(), request(), { cp, confirm });
    expect(out?.id).toBe(41);
    expect(confirm.mock.calls[0]![0].price.holdUsd).toBeCloseTo(4.45, 10);
    expect(calls.map((c) => `${c.method} ${c.path}`)).toEqual(["GET /v1/me", "POST /v1/sessions", "POST /v1/sessions/41/watch"]);
    expect(calls[1]!.body).toMatchObject({ offer_id: "vast-1", dry_run: false, provider_usd_h: 2, local_port: 8788 });
  });

  it.each([
    ["a short wallet", { ...me, wallet: { available_usd: 3 } }, "Wallet insufficiente: hold $4.45, disponibile $3.00."],
    ["no fee policy", { wallet: { available_usd: 100 } }, kMoneyUnknown],
    ["no wallet", { fee_policy: me.fee_policy }, kMoneyUnknown],
  ])("a real start with %s is refused before any confirmation or create", async (_n, answer, message) => {
    const { cp, calls } = fakeCp({ "GET /v1/me": () => answer });
    const confirm = vi.fn(confirmYes);
    await expect(startOnce(new CreateGate(), request(), { cp, confirm })).rejects.toThrow(message);
    expect(confirm).not.toHaveBeenCalled();
    expect(calls.map((c) => c.path)).toEqual(["/v1/me"]);
  });

  it("a simulation is not confirmed, uses the synthetic offer and is not watched", async () => {
    const { cp, calls } = fakeCp({ "GET /v1/me": () => me, "POST /v1/sessions": () => ({ id: 3 }) });
    const confirm = vi.fn(confirmYes);
    expect((await startOnce(new CreateGate(), request({ real: false }), { cp, confirm }))?.id).toBe(3);
    expect(confirm).not.toHaveBeenCalled();
    expect(calls[1]!.body).toMatchObject({ offer_id: "synth-llama-8b-vast", dry_run: true });
    expect(calls).toHaveLength(2);
  });

  it("Qwen3-TTS without the accepted licence creates nothing", async () => {
    const qwen = normaliseRecipe({ id: "qwen3-tts-vast", launch: "vast", speech: { runtime: "qwen3_tts" } })!;
    const { cp, calls } = fakeCp({ "GET /v1/me": () => me, "POST /v1/sessions": () => ({ id: 3 }) });
    const out = await startOnce(new CreateGate(), request({ real: false, recipe: qwen, searchedRecipeId: qwen.id }), { cp, confirm: async () => ({ speechAccepted: false }) });
    expect(out).toBeNull();
    expect(calls.map((c) => c.path)).toEqual(["/v1/me"]);
  });

  it("an answer without id fails with its message", async () => {
    const { cp } = fakeCp({ "GET /v1/me": () => me, "POST /v1/sessions": () => ({ status: "creating" }) });
    await expect(startOnce(new CreateGate(), request({ real: false }), { cp, confirm: confirmYes })).rejects.toThrow(kNoSessionId);
  });

  it("a second start while the first create is on its way is refused without a request, and the gate reopens after", async () => {
    let answerCreate!: (v: unknown) => void;
    const { cp, calls } = fakeCp({ "GET /v1/me": () => me, "POST /v1/sessions": () => new Promise((ok) => (answerCreate = ok)) });
    const gate = new CreateGate();
    const first = startOnce(gate, request({ real: false }), { cp, confirm: confirmYes });
    expect(gate.busy.value).toBe(true);
    await expect(startOnce(gate, request({ real: false }), { cp, confirm: confirmYes })).rejects.toThrow(kCreateInFlight);
    await vi.waitFor(() => expect(calls.filter((c) => c.path === "/v1/sessions")).toHaveLength(1));
    answerCreate({ id: 9 });
    expect((await first)?.id).toBe(9);
    expect(gate.busy.value).toBe(false);
    expect(calls.filter((c) => c.path === "/v1/me")).toHaveLength(1);
  });

  it("the gate reopens after a refusal and after a cancelled confirmation", async () => {
    const gate = new CreateGate();
    const { cp } = fakeCp({ "GET /v1/me": () => ({}) });
    await expect(startOnce(gate, request(), { cp, confirm: confirmYes })).rejects.toThrow();
    expect(gate.busy.value).toBe(false);
    const ok = fakeCp({ "GET /v1/me": () => me });
    expect(await startOnce(gate, request(), { cp: ok.cp, confirm: async () => null })).toBeNull();
    expect(gate.busy.value).toBe(false);
  });
});

describe("monitoring", () => {
  const gateway: RunningGateway = { port: 8807, address: "http://127.0.0.1:8807/v1", wanted: {} as RunningGateway["wanted"], reused: false };

  function scripted(statuses: Record<string, unknown>[], extra: Partial<MonitorDeps> = {}) {
    let i = 0;
    const { cp, calls } = fakeCp({
      "GET /v1/sessions/7": () => ({ id: 7, ...statuses[Math.min(i++, statuses.length - 1)] }),
      "GET /v1/sessions/7/progress": () => ({ summary: `passo ${i}` }),
    });
    const sleeps: number[] = [];
    const deps: MonitorDeps = {
      cp,
      sleep: async (ms) => void sleeps.push(ms),
      ensureGateway: vi.fn(async () => gateway),
      ...extra,
    };
    return { deps, calls, sleeps };
  }

  it("a simulation is watched every 0.7 s, with progress every second round, until ready; then its gateway runs", async () => {
    const { deps, calls, sleeps } = scripted([{ status: "creating" }, { status: "provisioning" }, { status: "running", publish_ready: false }, { status: "running", publish_ready: true }]);
    const updates: string[] = [];
    const result = await monitorSession(7, { real: false, autoEnd: true, signal: new AbortController().signal, onUpdate: (s) => updates.push(`${s.round}:${s.session?.status}:${s.summary}`) }, deps);
    expect(result).toMatchObject({ kind: "ready", gateway, gatewayError: null });
    expect(sleeps).toEqual([700, 700, 700]);
    expect(calls.filter((c) => c.path.endsWith("/progress"))).toHaveLength(1);
    expect(updates).toEqual(["1:creating:", "2:provisioning:passo 2", "3:running:passo 2", "4:running:passo 2"]);
  });

  it("a failed session ends the watch with its error and starts no gateway", async () => {
    const { deps } = scripted([{ status: "provisioning" }, { status: "failed", error: "nessun host disponibile" }]);
    const result = await monitorSession(7, { real: true, autoEnd: true, signal: new AbortController().signal, onUpdate: () => {} }, deps);
    expect(result).toMatchObject({ kind: "failed", text: "Fallita: nessun host disponibile" });
    expect(deps.ensureGateway).not.toHaveBeenCalled();
  });

  it("a gateway that cannot start leaves the session ready with the gateway's message", async () => {
    const { deps } = scripted([{ status: "running", publish_ready: true }], {
      ensureGateway: async () => {
        throw new Error("Gateway non pronto su :8807");
      },
    });
    const result = await monitorSession(7, { real: false, autoEnd: true, signal: new AbortController().signal, onUpdate: () => {} }, deps);
    expect(result).toMatchObject({ kind: "ready", gateway: null, gatewayError: "Sessione OK ma gateway: Gateway non pronto su :8807" });
  });

  it("an application needs no gateway", async () => {
    const { deps } = scripted([{ status: "running", application_url: "https://app.example" }]);
    const result = await monitorSession(7, { real: false, autoEnd: true, signal: new AbortController().signal, onUpdate: () => {} }, deps);
    expect(result).toMatchObject({ kind: "ready", gateway: null, gatewayError: null });
    expect(deps.ensureGateway).not.toHaveBeenCalled();
  });

  it("failed rounds are retried, and a simulation gives up after 90 rounds", async () => {
    const { cp } = fakeCp({});
    const sleeps: number[] = [];
    let last = "";
    const result = await monitorSession(
      7,
      { real: false, autoEnd: true, signal: new AbortController().signal, onUpdate: (s) => (last = `${s.round} ${s.error}`) },
      { cp, sleep: async (ms) => void sleeps.push(ms), ensureGateway: async () => gateway },
    );
    expect(result.kind).toBe("timeout");
    expect(sleeps).toHaveLength(89);
    expect(last).toBe("90 404: /v1/sessions/7");
  });

  it("the log panel does not end on its own, and closing it ends the watch, not the session", async () => {
    const slot = new PanelSlot();
    const first = slot.open();
    const { deps, calls } = scripted([{ status: "running", publish_ready: true }]);
    let rounds = 0;
    const watching = monitorSession(7, { real: true, autoEnd: false, signal: first.signal, onUpdate: () => (++rounds === 3 ? slot.open() : undefined) }, deps);
    expect(await watching).toEqual({ kind: "aborted" });
    expect(rounds).toBe(3);
    expect(deps.ensureGateway).not.toHaveBeenCalled();
    expect(calls.every((c) => c.method === "GET")).toBe(true);
  });
});

describe("stop", () => {
  const session = { id: 12 } as Session;

  it("stops the gateway on 8812 first, then the session", async () => {
    const order: string[] = [];
    const { cp } = fakeCp({ "POST /v1/sessions/12/stop": (b) => order.push(`stop ${JSON.stringify(b)}`) });
    const invoke = async <T>(cmd: string, args?: Record<string, unknown>) => (order.push(`${cmd} ${args?.port}`), null as T);
    expect(await stopRemoteSession(session, cp, { desktop: true, invoke })).toBe("Sessione #12 fermata");
    expect(order).toEqual(["gateway_stop 8812", 'stop {"destroy_reason":"user"}']);
  });

  it("a failed control-plane stop after the gateway stopped says plainly that the machine may still bill", async () => {
    const { cp } = fakeCp({
      "POST /v1/sessions/12/stop": () => {
        throw new Error("502: provider non raggiungibile");
      },
    });
    const invoke = async <T>() => null as T;
    await expect(stopRemoteSession(session, cp, { desktop: true, invoke })).rejects.toThrow(
      "Arresto della sessione #12 non riuscito: 502: provider non raggiungibile. Il gateway locale è stato fermato, ma la macchina remota potrebbe essere ancora attiva e a pagamento",
    );
    await expect(stopRemoteSession(session, cp, { desktop: false, invoke })).rejects.toThrow(/non riuscito: 502.*Attenzione: la macchina remota potrebbe essere ancora attiva e a pagamento/);
  });
});
