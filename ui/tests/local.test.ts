import { describe, expect, it } from "vitest";
import { bearerFor, keyFor, kPlaceholderApiKey } from "../src/logic/keys";
import { gatewayProbePorts, kLocalServers, opsAgentBody, readModelIds, sortEndpoints, type Endpoint } from "../src/logic/local";
import { Loopback } from "../src/loopback";

describe("key routing", () => {
  it.each([
    ["control-plane", "cp-key", "cp-key"],
    ["session-gateway", "cp-key", "cp-key"],
    ["proxy-upstream", "cp-key", "cp-key"],
    ["local-server", "cp-key", kPlaceholderApiKey],
    ["local-server", "", kPlaceholderApiKey],
    ["session-gateway", "", kPlaceholderApiKey],
  ] as const)("%s with key %j gets %j", (dest, key, want) => {
    expect(keyFor(dest, key)).toBe(want);
    expect(bearerFor(dest, key)).toBe(`Bearer ${want}`);
  });

  it("the placeholder is the native OpenCode writer's twelve-character word", () => {
    expect(kPlaceholderApiKey).toHaveLength(12);
  });
});

describe("local endpoints", () => {
  it("probes the usual servers and gateway ports 8788, 8801..8812", () => {
    expect(kLocalServers.map((s) => s.port)).toEqual([11434, 1234, 8080, 8000, 5000, 5001]);
    const ports = gatewayProbePorts();
    expect(ports[0]).toBe(8788);
    expect(ports.slice(1)).toEqual(Array.from({ length: 12 }, (_, i) => 8801 + i));
  });

  it.each([
    [{ object: "list", data: [{ id: "a" }, { id: "b" }, { id: "a" }] }, ["a", "b"]],
    [{ models: [{ name: "llama3:8b" }, { model: "qwen" }, "raw"] }, ["llama3:8b", "qwen", "raw"]],
    [{ data: Array.from({ length: 20 }, (_, i) => ({ id: `m${i}` })) }, Array.from({ length: 12 }, (_, i) => `m${i}`)],
    [{ data: [] }, []],
    [{ error: "x" }, null],
    ["text", null],
  ])("model ids of %j", (body, want) => expect(readModelIds(body)).toEqual(want));

  it("orders online endpoints first, then by label (numbers as numbers), then by port", () => {
    const e = (label: string, port: number, online: boolean): Endpoint => ({ label, port, online, url: `http://127.0.0.1:${port}/v1`, models: [], source: "probe" });
    const sorted = sortEndpoints([
      e("vLLM", 8000, false),
      e("Text Generation WebUI", 5001, true),
      e("llama.cpp", 8080, true),
      e("Text Generation WebUI", 5000, true),
      e("Ollama", 11434, false),
      e("Server 10", 9010, true),
      e("Server 9", 9009, true),
    ]);
    expect(sorted.map((x) => `${x.label}:${x.port}`)).toEqual([
      "llama.cpp:8080",
      "Server 9:9009",
      "Server 10:9010",
      "Text Generation WebUI:5000",
      "Text Generation WebUI:5001",
      "Ollama:11434",
      "vLLM:8000",
    ]);
  });

  it("'Usa come ops' stores the endpoint's address and its first model unless one is chosen", () => {
    const ep = { url: "http://127.0.0.1:11434/v1", models: ["llama3", "qwen"] };
    expect(opsAgentBody(ep)).toEqual({ enabled: true, base_url: "http://127.0.0.1:11434/v1", model: "llama3" });
    expect(opsAgentBody(ep, "qwen").model).toBe("qwen");
  });
});

describe("loopback probes", () => {
  it("send no credentials and give up after their deadline", async () => {
    const seen: RequestInit[] = [];
    const lb = new Loopback(async (_url, init) => {
      seen.push(init ?? {});
      return await new Promise<Response>((_, reject) => init?.signal?.addEventListener("abort", () => reject(new Error("aborted"))));
    });
    const started = Date.now();
    expect(await lb.health(8832)).toBeNull();
    expect(Date.now() - started).toBeGreaterThanOrEqual(1400);
    expect(seen[0]?.headers).toBeUndefined();
    expect(seen[0]?.credentials).toBe("omit");
  });

  it("read a healthy gateway and a server's models", async () => {
    const lb = new Loopback(async (url) => {
      const u = String(url);
      if (u === "http://127.0.0.1:8832/health") return Response.json({ ok: true, alias: "a", upstream: "u", session_id: 32, cp_url: "c" });
      if (u === "http://127.0.0.1:11434/v1/models") return Response.json({ data: [{ id: "llama3" }] });
      return new Response("no", { status: 404 });
    });
    expect(await lb.health(8832)).toEqual({ alias: "a", upstream: "u", sessionId: 32, cpUrl: "c" });
    expect(await lb.models(11434)).toEqual(["llama3"]);
    expect(await lb.models(1234)).toBeNull();
  });
});
