// A synthetic catalog of any size, shaped like the real one (engines, kinds,
// launches, requirements, ratings, dates, several deployments per model, a
// few advanced and abliterated recipes), for the catalog view's benchmarks.
// Deterministic: the same seed gives the same catalog.

import { kRequiredFiles, type BundleFiles } from "../src/logic/bundle";

function prng(seed: number): () => number {
  // mulberry32
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const kFamilies = ["Llama", "Qwen", "Gemma", "Mistral", "Phi", "DeepSeek", "Falcon", "Yi", "Granite", "OLMo", "Èrica", "Zephyr"];
const kSizes = [0.5, 1.5, 3, 4, 7, 8, 12, 14, 24, 27, 32, 70, 72, 120, 235];
const kQuants = ["Q4_K_M", "Q5_K_M", "Q8_0", "BF16", "FP8", "4-bit MLX", "AWQ"];
const kTypes = [["text_llm"], ["text_llm", "vlm"], ["vlm"], ["text_to_image"], ["text_to_video"], ["speech_to_text"], ["text_to_speech"]];

interface Flavour {
  engine: string;
  launch: string;
  platforms: string[];
  port?: number;
}

const kFlavours: Flavour[] = [
  { engine: "ollama", launch: "local", platforms: ["macos", "linux", "windows"], port: 11434 },
  { engine: "mlx", launch: "local", platforms: ["metal"], port: 8080 },
  { engine: "llama.cpp", launch: "local", platforms: ["cuda"], port: 8080 },
  { engine: "vllm", launch: "local", platforms: ["cuda", "docker"], port: 8000 },
  { engine: "vllm", launch: "vast", platforms: ["cuda", "docker"], port: 8000 },
  { engine: "comfyui", launch: "cloud", platforms: ["cuda"], port: 8188 },
  { engine: "sglang", launch: "reference", platforms: ["cuda"] },
];

export function syntheticRecipes(count: number, seed = 1): Record<string, unknown>[] {
  const rnd = prng(seed);
  const pick = <T>(xs: readonly T[]): T => xs[Math.floor(rnd() * xs.length)]!;
  const out: Record<string, unknown>[] = [];
  let model = 0;
  while (out.length < count) {
    const family = pick(kFamilies);
    const size = pick(kSizes);
    const version = `${1 + Math.floor(rnd() * 4)}.${Math.floor(rnd() * 6)}`;
    const modelId = `synthetic/${family}-${version}-${size}B-${model}`;
    const types = pick(kTypes);
    const abliterated = rnd() < 0.03;
    const deployments = 1 + Math.floor(rnd() * 4);
    for (let d = 0; d < deployments && out.length < count; d++) {
      const f = pick(kFlavours);
      const quant = pick(kQuants);
      const weights = Math.max(1, Math.round(size * (quant.startsWith("Q4") || quant.includes("4-bit") || quant === "AWQ" ? 0.6 : quant === "BF16" ? 2 : 1)));
      const gpu = f.platforms.includes("cuda") || f.platforms.includes("metal");
      const r: Record<string, unknown> = {
        id: `syn-${out.length}`,
        model_id: modelId,
        display_name: `${family} ${version} ${size}B${abliterated ? " abliterated" : ""} · ${f.engine} ${quant}`,
        alias: `${family.toLowerCase()}-${size}b`,
        engine: f.engine,
        model_type: types[0],
        model_types: types,
        launch: f.launch,
        checkpoint: `${modelId}:${quant}`,
        hardware: {
          num_gpus: gpu ? (size > 100 ? 4 : size > 60 ? 2 : 1) : 0,
          min_vram_gb: gpu ? Math.min(141, weights + 4) : 0,
          min_ram_gb: rnd() < 0.02 ? undefined : weights + 4,
          min_disk_gb: rnd() < 0.05 ? undefined : weights + 2,
          ...(f.platforms.includes("cuda") ? { cuda_min: 12.1 } : {}),
        },
        inference_server: { name: f.engine, api: "openai", platforms: f.platforms, ...(f.port ? { default_port: f.port } : {}) },
        links: { weights: `https://example.org/${modelId}`, license: "https://example.org/license" },
      };
      if (rnd() < 0.7) r.rating = { stars: 1 + Math.floor(rnd() * 5) };
      if (rnd() < 0.6) r.measured_at = `202${4 + Math.floor(rnd() * 3)}-${String(1 + Math.floor(rnd() * 12)).padStart(2, "0")}${rnd() < 0.5 ? `-${String(1 + Math.floor(rnd() * 28)).padStart(2, "0")}` : ""}`;
      if (abliterated) r.abliterated = true;
      if (abliterated || rnd() < 0.05) r.advanced_only = true;
      out.push(r);
    }
    model++;
  }
  return out;
}

/** The eight bundle files with `count` recipes spread over the four recipe files. */
export function syntheticFiles(count: number, seed = 1): BundleFiles {
  const recipes = syntheticRecipes(count, seed);
  const quarter = Math.ceil(recipes.length / 4);
  const files: BundleFiles = {};
  for (const n of kRequiredFiles) files[n] = {};
  files["recipes.json"] = {
    recipes: recipes.slice(0, quarter),
    engines: ["ollama", "mlx", "llama.cpp", "vllm", "comfyui"].map((id) => ({ id, label: id })),
  };
  files["recipes_multimodal.json"] = { recipes: recipes.slice(quarter, 2 * quarter) };
  files["recipes_applications.json"] = { recipes: recipes.slice(2 * quarter, 3 * quarter) };
  files["recipes_audio.json"] = { recipes: recipes.slice(3 * quarter) };
  files["model_types.json"] = { types: [...new Set(kTypes.flat())].map((id) => ({ id, label: id, description: "" })) };
  files["gpus.json"] = { gpus: [] };
  files["recipes_coding_agents.json"] = { recipes: [] };
  files["recipes_agent_platforms.json"] = { recipes: [] };
  return files;
}

/** A whole bundle document, as the control plane would serve it. */
export function syntheticBundle(count: number, seed = 1, version = "2026.12.14.1"): string {
  return JSON.stringify({ schema: 1, version, files: syntheticFiles(count, seed) });
}
