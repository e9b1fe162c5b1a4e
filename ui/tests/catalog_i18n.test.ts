import { describe, expect, it } from "vitest";
import { english } from "../src/i18n/phrases";
import { translatePhrase } from "../src/i18n/translate";
import { catalogLabel, updatedNotice } from "../src/logic/bundle";
import { countLine } from "../src/logic/filters";
import { fitVerdict, gatingNotice, hardwareBadge, kBlockedActionTitle, localsByModel, resourceBadge } from "../src/logic/fit";
import { kInventoryFailed, kInventoryWebMode, readInventory, resourceSummary, type Snapshot } from "../src/logic/inventory";
import { serverFoundMessage, serverMissingMessage } from "../src/logic/local_server";
import { kDeploymentLabels, normaliseRecipe, recipeLinks } from "../src/logic/recipe";

const GiB = 1024 ** 3;
const NOW = 1_800_000_000_000;

function texts(): string[] {
  const out: string[] = [];
  const hosts = [
    { os: "macos", arch: "aarch64", unified_memory: true, gpus: [] },
    { os: "linux", arch: "x86_64", unified_memory: false, gpus: [{ name: "RTX 4090", total_bytes: 24 * GiB, free_bytes: 10.5 * GiB }, { name: "L4", total_bytes: null, free_bytes: null }] },
    { os: "linux", arch: "x86_64", unified_memory: false, gpus: [] },
    { os: "linux", arch: "riscv64", unified_memory: false, gpus: [] },
    { os: null, arch: null, unified_memory: false, gpus: [] },
  ];
  const snapshots: (Snapshot | null)[] = [null, { inventory: null, at: NOW, error: kInventoryFailed }];
  for (const h of hosts) {
    for (const docker of [{ available: true, ram_total_bytes: 1.5 * GiB }, { available: false }]) {
      const inventory = readInventory({ host: { ...h, ram_total_bytes: 16 * GiB, ram_available_bytes: 3.25 * GiB, disk_available_bytes: null }, docker });
      snapshots.push({ inventory, at: NOW, error: "" }, { inventory, at: NOW - 90_000, error: "" });
    }
  }
  const recipes = [
    { id: "metal", launch: "local", model_id: "m", min_ram_gb: 8, min_vram_gb: 6, num_gpus: 1, inference_server: { platforms: ["metal"], default_port: 8080, name: "MLX" } },
    { id: "cuda", launch: "local", min_ram_gb: 8, min_disk_gb: 0, min_vram_gb: 12, num_gpus: 2, inference_server: { platforms: ["cuda", "docker"] } },
    { id: "gpu-nomin", launch: "local", num_gpus: 1, cuda_min: 12, min_disk_gb: -1 },
    { id: "ollama", launch: "local", model_id: "m", engine: "ollama", min_ram_gb: 2.5 },
    { id: "piper", launch: "local", speech: { kind: "tts", runtime: "norva_speech" } },
    { id: "qwen", launch: "local", min_vram_gb: 8, num_gpus: 1, speech: { kind: "tts", runtime: "qwen3_tts" } },
    { id: "cloud", launch: "vast", model_id: "m" },
    { id: "cloud-alone", launch: "vast", model_id: "n" },
    { id: "ref", launch: "reference" },
    { id: "tool", launch: "local", application: { runtime: "local_coding_tool" } },
    { id: "agent", launch: "local", application: { runtime: "agent_environment", target: "ssh" } },
  ].map((r) => normaliseRecipe(r)!);
  const locals = localsByModel(recipes);
  for (const s of snapshots) {
    for (const r of recipes) {
      const v = fitVerdict(r, s, { now: NOW, locals });
      out.push(resourceBadge(v), hardwareBadge(v), v.hardwareNote, ...v.reasons);
      const gate = gatingNotice(r, v);
      if (gate) out.push(gate);
    }
    out.push(...resourceSummary(s, NOW).lines, ...resourceSummary(s, NOW + 61_000).lines);
  }
  for (const r of [normaliseRecipe({ id: "x", links: { weights: "https://a.b/1", source: "https://a.b/2", docs: "https://a.b/3", release: "https://a.b/4", providers: "https://a.b/5", license: "https://a.b/6" }, inference_server: { docs_url: "https://a.b/7" } })!]) {
    out.push(...recipeLinks(r).map((l) => l.label));
  }
  out.push(
    ...Object.values(kDeploymentLabels),
    countLine(3, 10),
    countLine(0, 10),
    catalogLabel({ version: "2026.12.01.1" }).label,
    catalogLabel({ version: "2026.12.01.1" }).title,
    catalogLabel({ version: "2026.12.01.1" }, false).title,
    catalogLabel({ version: null }).label,
    updatedNotice("2026.12.01.1", 42),
    serverFoundMessage(11434, ["a", "b"]),
    serverFoundMessage(11434, []),
    serverMissingMessage(8080, normaliseRecipe({ id: "x", engine: "vllm" })!),
    kBlockedActionTitle,
    kInventoryWebMode,
  );
  return [...new Set(out.filter((t) => t !== ""))];
}

describe("catalog texts in English", () => {
  it("every text the rules produce has an English rendering", () => {
    const missing = texts().filter((t) => translatePhrase(t, english) === null);
    expect(missing).toEqual([]);
  });

  it.each([
    ["RAM host: min 2,5 GiB / disponibile 3,2 GiB.", "Host RAM: min 2.5 GiB / available 3.2 GiB."],
    ["VRAM: min 12 GiB per GPU, 1 GPU (GPU 0); libere: n/d", "VRAM: min 12 GiB per GPU, 1 GPU (GPU 0); free: n/a"],
    ["0 di 5 recipe: nessun risultato per questi filtri", "0 of 5 recipes: no results for these filters"],
    [
      "Giudizio tramite la recipe locale Qwen 3 (Locale nativo). Metal su Apple silicon.",
      "Judged through the local recipe Qwen 3 (Local native). Metal on Apple silicon.",
    ],
  ])("%s", (it_, en) => expect(translatePhrase(it_, english)).toBe(en));
});
