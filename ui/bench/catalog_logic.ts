// Catalog rules over a synthetic catalog of 5,000 recipes, in Node:
//   npx vite-node bench/catalog_logic.ts [count]
// Each figure is the median of repeated runs, printed with a ratio against a
// baseline measured in the same run (the least work the same step could do),
// and against the view's budget for that step (first render 150 ms, filter
// change 30 ms, verdict recomputation 10 ms), which the rules must leave
// mostly to rendering.

import { builtInState, checkBundle } from "../src/logic/bundle";
import { buildRecipeList } from "../src/logic/catalog";
import { applyFilters, defaultFilters, sortRecipes } from "../src/logic/filters";
import { FitJudge, judgeAll, localsByModel } from "../src/logic/fit";
import { readInventory, type Snapshot } from "../src/logic/inventory";
import type { Recipe } from "../src/logic/recipe";
import { syntheticBundle } from "./synthetic_catalog";

const count = Number(process.argv[2] ?? 5000);
const rounds = 31;

function median(f: () => unknown): number {
  const times: number[] = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = performance.now();
    f();
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)]!;
}

const text = syntheticBundle(count);
const checked = checkBundle(text);
if (!checked.ok) throw new Error(checked.error);
const state = { ...builtInState(checked.value.files), source: "downloaded" as const, version: checked.value.version };
const none = { speech: [], codingTools: [], agentPlatforms: [] };
const list: Recipe[] = buildRecipeList(state, null, none);
const GiB = 1024 ** 3;
const snapshot: Snapshot = {
  at: Date.now(),
  error: "",
  inventory: readInventory({
    host: { os: "linux", arch: "x86_64", ram_total_bytes: 64 * GiB, ram_available_bytes: 40 * GiB, disk_available_bytes: 300 * GiB, unified_memory: false, gpus: [{ name: "RTX 4090", total_bytes: 24 * GiB, free_bytes: 22 * GiB }] },
    docker: { available: true, error: null, ram_total_bytes: 16 * GiB, disk_available_bytes: null, containers: [], images: [] },
  }),
};

const rows: [string, number, number, number][] = [];
function measure(name: string, budgetMs: number, step: () => unknown, baseline: () => unknown): void {
  step();
  baseline();
  const s = median(step);
  const b = median(baseline);
  rows.push([name, s, b, budgetMs]);
}

measure("bundle check (at start, not per render)", 150, () => checkBundle(text), () => JSON.parse(text));
const raw = ["recipes.json", "recipes_multimodal.json", "recipes_applications.json", "recipes_audio.json"].flatMap((n) => state.files[n]!.recipes as object[]);
measure("merge into one normalised list", 150, () => buildRecipeList(state, null, none), () => raw.map((r) => ({ ...r })));
const sorted = sortRecipes(list, "name");
measure("sort A → Z (Italian, numeric)", 150, () => sortRecipes(list, "name"), () => [...list].sort((a, b) => ((a.display_name ?? "") < (b.display_name ?? "") ? -1 : 1)));
const filters = { ...defaultFilters(), search: "qwen", engine: "vllm", stars: "4+" as const };
measure("filter change (search, engine, stars)", 30, () => applyFilters(sorted, filters), () => sorted.filter((r) => (r.display_name ?? "").includes("Qwen")));
const locals = localsByModel(list);
const page = sorted.slice(0, 60);
measure("verdicts of a page of 60 cards", 10, () => {
  const judge = new FitJudge(list, snapshot, Date.now(), locals);
  return page.map((r) => judge.verdict(r));
}, () => page.map((r) => typeof r.min_ram_gb === "number" && r.min_ram_gb * GiB <= 40 * GiB));
measure("verdicts of every recipe", 10, () => judgeAll(list, snapshot, Date.now()), () => list.map((r) => typeof r.min_ram_gb === "number" && r.min_ram_gb * GiB <= 40 * GiB));

console.log(`catalog logic, ${list.length} recipes, median of ${rounds} runs (machine load counts: compare ratios, not times)`);
for (const [name, s, b, budget] of rows) {
  console.log(`  ${name.padEnd(40)} ${s.toFixed(2).padStart(7)} ms   baseline ${b.toFixed(2).padStart(6)} ms   ratio ${(s / b).toFixed(1).padStart(5)}   ${((s / budget) * 100).toFixed(0).padStart(3)}% of the view's ${budget} ms`);
}
