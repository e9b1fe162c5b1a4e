import { describe, expect, it } from "vitest";
import {
  gatewayAddress,
  gatewayPort,
  isOwnGateway,
  manualStartCommand,
  mayBePortHeld,
  normaliseUpstream,
  readHealth,
  reconnectable,
  reconnectSummary,
  wantedGateway,
  type GatewayHealth,
  type WantedGateway,
} from "../src/logic/gateway";
import { readSession, type Session } from "../src/logic/session";

const session = (p: Partial<Session> & { id: number }): Session => readSession({ status: "running", publish_ready: true, ...p })!;

describe("gateway port rule", () => {
  it.each([
    [{ kind: "session", id: 32 }, 8832],
    [{ kind: "session", id: 1 }, 8801],
    [{ kind: "session", id: 56735 }, 65535],
    [{ kind: "session", id: 0 }, 8788],
    [{ kind: "session", id: -4 }, 8788],
    [{ kind: "local", port: 11434 }, 11434],
    [{ kind: "local", port: 0 }, 8788],
    [{ kind: "other" }, 8788],
  ] as const)("%j uses port %i", (target, port) => expect(gatewayPort(target)).toBe(port));

  it("refuses a session whose port would pass 65535, naming the session and the port", () => {
    expect(() => gatewayPort({ kind: "session", id: 56736 })).toThrow(/#56736.*65536.*65535/);
  });

  it("session 32's address ends in :8832/v1", () => {
    expect(gatewayAddress(gatewayPort({ kind: "session", id: 32 }))).toBe("http://127.0.0.1:8832/v1");
  });
});

describe("health answer and comparison", () => {
  it.each([
    ["http://127.0.0.1:18001", "http://127.0.0.1:18001"],
    ["http://127.0.0.1:18001/", "http://127.0.0.1:18001"],
    ["http://127.0.0.1:18001/v1", "http://127.0.0.1:18001"],
    ["http://127.0.0.1:18001/v1/", "http://127.0.0.1:18001"],
    ["http://h/api/v1", "http://h/api"],
    ["http://h/v10", "http://h/v10"],
  ])("upstream %j compares as %j", (raw, want) => expect(normaliseUpstream(raw)).toBe(want));

  it.each([
    [{ ok: true, alias: "a", upstream: "u", session_id: 32, cp_url: "c" }, { alias: "a", upstream: "u", sessionId: 32, cpUrl: "c" }],
    [{ ok: true, alias: "a", upstream: "u", session_id: null, cp_url: null }, { alias: "a", upstream: "u", sessionId: null, cpUrl: "" }],
    [{ ok: true, alias: "a", upstream: "u", session_id: "32" }, { alias: "a", upstream: "u", sessionId: 32, cpUrl: "" }],
    [{ ok: "true", alias: "a" }, null],
    [{ alias: "a" }, null],
    [[{ ok: true }], null],
    ["ok", null],
  ])("reads %j", (body, want) => expect(readHealth(body)).toEqual(want));

  const w: WantedGateway = {
    port: 8832,
    alias: "qwen",
    upstream: "http://127.0.0.1:18001",
    sessionId: 32,
    cpUrl: "http://127.0.0.1:8787",
    tunnelToken: null,
    videoApi: null,
  };
  const own: GatewayHealth = { alias: "qwen", upstream: "http://127.0.0.1:18001/v1/", sessionId: 32, cpUrl: "http://127.0.0.1:8787/" };
  it.each([
    ["the same gateway, written with trailing / and /v1", own, true],
    ["another alias", { ...own, alias: "qwen2" }, false],
    ["another upstream", { ...own, upstream: "http://127.0.0.1:18002" }, false],
    ["another session", { ...own, sessionId: 33 }, false],
    ["no session", { ...own, sessionId: null }, false],
    ["another control plane", { ...own, cpUrl: "https://cp.example.org" }, false],
    ["no control plane", { ...own, cpUrl: "" }, false],
    ["nothing answering", null, false],
  ])("%s counts as the session's own: %s", (_, h, want) => expect(isOwnGateway(h, w)).toBe(want));
});

describe("a failed gateway_start worth a probe", () => {
  it.each([
    ["gateway exited immediately (status exit status: 1). Porta 8832 già occupata o script non trovato.", true],
    ["GIÀ OCCUPATA", true],
    ["bind: Address already in use", true],
    ["exit status: 1", true],
    ["exit status: 1)", true],
    ["exit status: 12", false],
    ["exit status: 101", false],
    ["sidecar spawn: No such file or directory", false],
    ["gateway non in ascolto su 127.0.0.1:8832 entro 4s", false],
  ])("%j → %s", (message, want) => expect(mayBePortHeld(message)).toBe(want));
});

describe("the wanted gateway of a session", () => {
  const recipe = { id: "wan-video", inference_server: { api: "wan-t2v" } };
  it.each([
    [
      "proxy upstream with /v1, token, video API from the session",
      { id: 32, alias: "qwen", proxy_upstream: "http://127.0.0.1:18001/v1/", tunnel_token: "tok", inference_api: "openai" },
      { port: 8832, alias: "qwen", upstream: "http://127.0.0.1:18001", sessionId: 32, cpUrl: "http://cp.local:8787", tunnelToken: "tok", videoApi: "openai" },
    ],
    [
      "no alias, no proxy, upstream port, API from the recipe",
      { id: 7, upstream_port: 9100, recipe_id: "wan-video" },
      { port: 8807, alias: "tarvex-model", upstream: "http://127.0.0.1:9100", sessionId: 7, cpUrl: "http://cp.local:8787", tunnelToken: null, videoApi: "wan-t2v" },
    ],
    [
      "nothing but an id: default upstream port, empty token is none",
      { id: 9, tunnel_token: "", alias: "  " },
      { port: 8809, alias: "tarvex-model", upstream: "http://127.0.0.1:8080", sessionId: 9, cpUrl: "http://cp.local:8787", tunnelToken: null, videoApi: null },
    ],
  ])("%s", (_, s, want) => {
    expect(wantedGateway(session(s), "http://cp.local:8787//", s.id === 7 ? recipe : null)).toEqual(want);
  });

  it("the manual start line never holds the token and quotes what the shell would read", () => {
    const line = manualStartCommand({
      port: 8832,
      alias: "my model; rm -rf ~",
      upstream: "http://127.0.0.1:18001",
      sessionId: 32,
      cpUrl: "http://127.0.0.1:8787",
      tunnelToken: "s3cret-token",
      videoApi: null,
    });
    expect(line).not.toContain("s3cret");
    expect(line).toBe(
      "NORVA_TUNNEL_TOKEN=<tunnel-token> norva-gateway --host 127.0.0.1 --port 8832 --upstream http://127.0.0.1:18001 --alias 'my model; rm -rf ~' --session-id 32 --cp-url http://127.0.0.1:8787",
    );
  });
});

describe("reconnection", () => {
  it.each([
    ["running, ready, proxy upstream", { id: 1, proxy_upstream: "http://x" }, null, true],
    ["running, ready, upstream port only", { id: 1, upstream_port: 9000 }, null, true],
    ["neither proxy nor port", { id: 1 }, null, false],
    ["not ready", { id: 1, proxy_upstream: "http://x", publish_ready: false }, null, false],
    ["provisioning", { id: 1, proxy_upstream: "http://x", status: "provisioning" }, null, false],
    ["an application by its address", { id: 1, proxy_upstream: "http://x", application_url: "https://app" }, null, false],
    ["an application by its recipe", { id: 1, proxy_upstream: "http://x", recipe_id: "vsa" }, { id: "vsa", engine: "application" }, false],
  ])("%s → %s", (_, s, recipe, want) => expect(reconnectable(session(s as Session), recipe)).toBe(want));

  it.each([
    [[], "ok=0 fail=0 porte=[]"],
    [
      [
        { sessionId: 33, port: 8833, ok: true },
        { sessionId: 32, port: 8832, ok: true },
      ],
      "ok=2 fail=0 porte=[8832,8833]",
    ],
    [
      [
        { sessionId: 32, port: 8832, ok: true },
        { sessionId: 40, port: 8840, ok: false },
        { sessionId: 99999, port: null, ok: false },
      ],
      "ok=1 fail=2 porte=[8832]",
    ],
  ])("summary of %j", (outcomes, want) => expect(reconnectSummary(outcomes)).toBe(want));
});
