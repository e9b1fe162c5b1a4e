// The catalog files the page ships with are also the source of the signed
// bundle of the development control plane: they must pass the page's own
// bundle check and agree with what the installers of this program know.

import { readdirSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { kBuiltInFiles, kBuiltInLists, builtInCatalog } from "../src/data/builtin";
import { checkBundle, kRecipeFiles, kRequiredFiles, modelCount } from "../src/logic/bundle";
import { buildRecipeList, engineCatalog, modelTypeList, stateRecipes } from "../src/logic/catalog";
import { deploymentKind, isObj, kHardwareMembers, normaliseRecipe, recipeLinks, type Recipe } from "../src/logic/recipe";
import { acceptExternalUrl } from "../src/logic/links";

// Tests run under Node from ui/; the installers' data lives beside it in the repository.
const root = resolve(__dirname, "../..");
const read = (path: string) => readFileSync(resolve(root, path), "utf8");
const manifest = JSON.parse(read("resources/agent-environments/manifest.json")) as {
  agents: { id: string; name: string; version: string; source_url: string; license: { url: string } }[];
};

function rawRecipes(): Record<string, unknown>[] {
  return kRequiredFiles.flatMap((n) => {
    const list = (kBuiltInFiles[n] as { recipes?: unknown }).recipes;
    return Array.isArray(list) ? (list as Record<string, unknown>[]) : [];
  });
}

function allStrings(v: unknown, path: string, out: [string, string][]): void {
  if (typeof v === "string") out.push([path, v]);
  else if (Array.isArray(v)) v.forEach((x, i) => allStrings(x, `${path}[${i}]`, out));
  else if (isObj(v)) for (const [k, x] of Object.entries(v)) allStrings(x, `${path}.${k}`, out);
}

describe("shipped catalog files", () => {
  it("form a bundle that passes the page's check", () => {
    const text = JSON.stringify({ schema: 1, version: "2026.12.14.1", files: kBuiltInFiles });
    const checked = checkBundle(text);
    expect(checked.ok ? "ok" : checked.error).toBe("ok");
    expect(new TextEncoder().encode(text).length).toBeLessThan(8 * 1024 * 1024);
    expect(modelCount(kBuiltInFiles)).toBeGreaterThan(30);
  });

  it("the directory holds exactly the eight files, each a JSON object", () => {
    const dir = resolve(root, "ui/src/data/catalog");
    expect(readdirSync(dir).sort()).toEqual([...kRequiredFiles].sort());
    for (const name of kRequiredFiles) expect(isObj(JSON.parse(readFileSync(resolve(dir, name), "utf8")))).toBe(true);
  });

  it("every recipe has a unique id, its types in the type list, a known engine and sane requirements", () => {
    const raw = rawRecipes();
    const ids = raw.map((r) => r.id);
    expect(new Set(ids).size).toBe(ids.length);
    const state = builtInCatalog();
    const recipes = raw.map((r) => normaliseRecipe(r)!);
    const types = new Set(modelTypeList(state, null, []).map((t) => t.id));
    const engines = new Set(engineCatalog(state, null).map((e) => e.id));
    for (const r of recipes) {
      expect(r, String(r.id)).toBeTruthy();
      for (const t of r.model_types ?? [r.model_type]) expect(types.has(t), `${r.id}: type ${t}`).toBe(true);
      expect(engines.has(r.engine ?? ""), `${r.id}: engine ${r.engine}`).toBe(true);
      expect(["local", "vast", "cloud", "reference"]).toContain(r.launch);
      for (const k of kHardwareMembers) {
        const v = r[k];
        if (k.startsWith("min_") || k === "num_gpus" || k === "cuda_min") {
          if (v !== undefined) expect(typeof v === "number" && v >= 0, `${r.id}: ${k}`).toBe(true);
        }
      }
      for (const k of ["min_ram_gb", "min_disk_gb"]) expect(typeof r[k], `${r.id}: ${k}`).toBe("number");
      const port = r.inference_server?.default_port;
      if (port !== undefined) expect(Number.isInteger(port) && (port as number) >= 1 && (port as number) <= 65535).toBe(true);
    }
  });

  it("every address is https and passes the link rule; no text carries markup", () => {
    const strings: [string, string][] = [];
    for (const n of kRequiredFiles) allStrings(kBuiltInFiles[n], n, strings);
    for (const [path, s] of strings) {
      if (/^[a-z][a-z0-9+.-]*:\/\//i.test(s)) {
        expect(s.startsWith("https://"), path).toBe(true);
        expect(acceptExternalUrl(s), path).toBe(new URL(s).href);
      }
      expect(/[<>]/.test(s), `${path}: ${s}`).toBe(false);
    }
    for (const r of rawRecipes()) {
      const rec = normaliseRecipe(r)!;
      const urls = Object.values(rec.links ?? {}).filter((v) => typeof v === "string");
      expect(recipeLinks(rec).length, rec.id).toBeGreaterThanOrEqual(new Set(urls).size);
    }
  });

  it("offers several deployments of one model, so the card can jump between them", () => {
    const recipes = stateRecipes(builtInCatalog());
    const kinds = new Set(recipes.filter((r) => r.model_id === "meta-llama/Llama-3.1-8B-Instruct").map(deploymentKind));
    expect([...kinds].sort()).toEqual(["cloud", "docker", "native"]);
    expect(recipes.some((r) => r.advanced_only && r.abliterated)).toBe(true);
  });
});

describe("built-in lists agree with the installers", () => {
  it("agent platforms: every manifest agent once per target, same version and links", () => {
    const agents = kBuiltInLists.agentPlatforms;
    expect(agents).toHaveLength(manifest.agents.length * 2);
    for (const a of manifest.agents) {
      for (const target of ["local", "ssh"]) {
        const r = agents.find((x) => x.application?.agent_id === a.id && x.application?.target === target) as Recipe;
        expect(r, `${a.id}/${target}`).toBeTruthy();
        expect(r.application).toMatchObject({ runtime: "agent_environment", version: a.version, display_name: a.name });
        expect(r.links).toMatchObject({ source: a.source_url, license: a.license.url });
        expect(deploymentKind(r)).toBe(target === "ssh" ? "cloud" : "docker");
      }
    }
  });

  it("coding tools: the installer's target versions, and a reference-only OpenHands Agent Canvas", () => {
    const targets = new Map([...read("src/coding_apps/registry.cpp").matchAll(/\{"([a-z]+)", "[^"]+", "([0-9.]+)"/g)].map((m) => [m[1]!, m[2]!]));
    expect(targets.size).toBe(4);
    for (const [id, version] of targets) {
      const r = kBuiltInLists.codingTools.find((x) => x.application?.tool_id === id);
      expect(r?.application?.version, id).toBe(version);
      expect(r?.launch).toBe("local");
    }
    const canvas = kBuiltInLists.codingTools.find((x) => x.application?.tool_id === "openhands-agent-canvas");
    expect(canvas && deploymentKind(canvas)).toBe("reference");
  });

  it("speech: Piper's five installable voices and both Qwen3-TTS variants with their GPU memory", () => {
    const voices = [...read("resources/local-speech/speech/voices.py").matchAll(/^\s+"([a-z]{2}_[A-Z]{2}-[a-z_]+-[a-z_]+)":/gm)].map((m) => m[1]);
    const piper = kBuiltInLists.speech.find((r) => r.speech?.runtime === "norva_speech")!;
    expect((piper.speech!.voices as { id: string }[]).map((v) => v.id)).toEqual(voices);
    expect(voices).toHaveLength(5);
    const qwen = kBuiltInLists.speech.filter((r) => r.speech?.runtime === "qwen3_tts");
    expect(qwen.map((r) => [r.speech!.model_id, r.min_vram_gb, (r.speech!.voices as unknown[]).length])).toEqual([
      ["qwen3-tts-customvoice-1.7b", 12, 9],
      ["qwen3-tts-customvoice-0.6b", 8, 9],
    ]);
    expect(kBuiltInLists.speech.some((r) => r.model_id === "openai/whisper-large-v3" && r.launch === "reference")).toBe(true);
  });

  it("the offline list holds every file's recipes and every built-in list", () => {
    const list = buildRecipeList(builtInCatalog(), null, kBuiltInLists);
    const expected = kRecipeFiles.reduce((n, f) => n + ((kBuiltInFiles[f] as { recipes: unknown[] }).recipes.length), 0) + kBuiltInLists.codingTools.length + kBuiltInLists.agentPlatforms.length;
    expect(list).toHaveLength(expected);
  });
});
