import { describe, expect, it } from "vitest";
import { builtInState, type CatalogState } from "../src/logic/bundle";
import { buildRecipeList, engineCatalog, engineFilterList, fileRecipes, modelTypeList, readLiveCatalog } from "../src/logic/catalog";
import { applyFilters, countLine, defaultFilters, firstInOrder, sortRecipes, type CatalogFilters, type SortOrder } from "../src/logic/filters";
import { deploymentKind, normaliseRecipe, recipeLinks, type Recipe } from "../src/logic/recipe";

const file = (recipes: unknown[], engines?: unknown[]) => ({ recipes, ...(engines ? { engines } : {}) });

function state(over: Record<string, object> = {}): CatalogState {
  return builtInState({
    "recipes.json": file([{ id: "llm-local", model_id: "m1", launch: "local", display_name: "Bundle local" }, { id: "llm-cloud", model_id: "m1", launch: "vast" }], [
      { id: "ollama", label: "Ollama" },
      { id: "vllm", label: "vLLM" },
    ]),
    "recipes_multimodal.json": file([{ id: "shared", launch: "local", display_name: "From bundle" }]),
    "recipes_applications.json": file([]),
    "recipes_audio.json": file([{ id: "whisper", speech: { kind: "stt" }, launch: "reference" }]),
    "model_types.json": { types: [{ id: "text_llm", label: "LLM testo", description: "" }] },
    ...over,
  });
}

const builtIn = {
  speech: fileRecipes(file([{ id: "piper", speech: { kind: "tts", runtime: "norva_speech" }, launch: "local" }, { id: "whisper", launch: "reference" }])),
  codingTools: fileRecipes(file([{ id: "aider", launch: "local", application: { runtime: "local_coding_tool" } }, { id: "canvas", launch: "reference", application: { runtime: "local_coding_tool" } }])),
  agentPlatforms: fileRecipes(file([{ id: "agent-agno-local", launch: "local", display_name: "Agno built-in", application: { runtime: "agent_environment", target: "local" } }])),
};

describe("merged recipe list", () => {
  it("offline: every bundle recipe, then tools and agents, then built-in speech", () => {
    const list = buildRecipeList(state(), null, builtIn);
    expect(list.map((r) => r.id)).toEqual(["llm-local", "llm-cloud", "shared", "whisper", "aider", "canvas", "agent-agno-local", "piper"]);
    expect(list.find((r) => r.id === "whisper")!.model_type).toBe("speech_to_text");
    expect(list.find((r) => r.id === "piper")!.model_type).toBe("text_to_speech");
  });

  it("online: the live catalog first and wins; then only local bundle recipes and the coding tools; agents always built in", () => {
    const live = readLiveCatalog({
      models: [
        {
          model_id: "live-model",
          alias: "live-alias",
          display_name: "Model name",
          recipes: [
            { id: "shared", launch: "vast", display_name: "Live recipe" },
            { id: "app", launch: "local", application: { display_name: "App name" }, display_name: "x" },
            { id: "bare", launch: "vast" },
            { id: "agent-agno-local", display_name: "Live agent" },
          ],
        },
      ],
    })!;
    const list = buildRecipeList(state(), live, builtIn);
    expect(list.map((r) => r.id)).toEqual(["shared", "app", "bare", "agent-agno-local", "llm-local", "aider", "canvas", "piper", "whisper"]);
    const byId = new Map(list.map((r) => [r.id, r]));
    expect(byId.get("shared")).toMatchObject({ display_name: "Live recipe", model_id: "live-model", alias: "live-alias" });
    expect(byId.get("app")!.display_name).toBe("App name");
    expect(byId.get("bare")!.display_name).toBe("Model name");
    expect(byId.get("agent-agno-local")!.display_name).toBe("Agno built-in");
  });

  it("copies hardware requirements to the top level", () => {
    const r = normaliseRecipe({ id: "x", min_ram_gb: 4, hardware: { min_ram_gb: 16, num_gpus: 2 } })!;
    expect([r.min_ram_gb, r.num_gpus]).toEqual([16, 2]);
    expect(normaliseRecipe({ id: "" })).toBeNull();
    expect(normaliseRecipe({ id: "y", display_name: 7, model_types: ["vlm", 3] })).toMatchObject({ model_types: ["vlm"], model_type: "text_llm" });
    expect(normaliseRecipe({ id: "y" })!.display_name).toBeUndefined();
  });

  it("model types: the live list, else the catalog's, plus any a recipe uses", () => {
    const list = [normaliseRecipe({ id: "a", model_types: ["vlm"] })!, normaliseRecipe({ id: "b", model_type: "application" })!];
    expect(modelTypeList(state(), null, list).map((t) => [t.id, t.label])).toEqual([
      ["text_llm", "LLM testo"],
      ["vlm", "vlm"],
      ["application", "Applicazioni"],
    ]);
    const live = readLiveCatalog({ models: [], model_types: [{ id: "vlm", label: "Visione" }] });
    expect(modelTypeList(state(), live, list).map((t) => t.id)).toEqual(["vlm", "application"]);
  });

  it("engines in catalog order, unknown ones after by label", () => {
    const recipes = ["zeta", "vllm", "alpha", "ollama", "vllm"].map((engine, i) => normaliseRecipe({ id: `r${i}`, engine })!);
    expect(engineFilterList(recipes, engineCatalog(state(), null)).map((e) => e.label)).toEqual(["Ollama", "vLLM", "alpha", "zeta"]);
  });

  it.each([
    [{ launch: "local", application: { runtime: "agent_environment", target: "ssh" } }, "cloud"],
    [{ launch: "local", application: { runtime: "agent_environment", target: "local" } }, "docker"],
    [{ launch: "local", application: { runtime: "docker_local_remote_endpoints" } }, "docker"],
    [{ launch: "local", speech: { runtime: "qwen3_tts" } }, "docker"],
    [{ launch: "local", inference_server: { platforms: ["cuda", "Docker"] } }, "docker"],
    [{ launch: "local", inference_server: { platforms: ["metal"] } }, "native"],
    [{ launch: "vast" }, "cloud"],
    [{ launch: "cloud" }, "cloud"],
    [{ launch: "reference" }, "reference"],
    [{}, "reference"],
  ])("deployment kind of %j is %s", (over, kind) => {
    expect(deploymentKind(normaliseRecipe({ id: "x", ...over })!)).toBe(kind);
  });

  it("shows only links that pass the link rule, each once", () => {
    const r = normaliseRecipe({
      id: "x",
      links: { weights: "https://example.org/w", source: "javascript:alert(1)", docs: "file:///etc/passwd", license: "https://example.org/l", release: 42 },
      license: { url: "https://example.org/l" },
      inference_server: { docs_url: "vscode://open" },
    })!;
    expect(recipeLinks(r)).toEqual([
      { label: "Pesi del modello", url: "https://example.org/w" },
      { label: "Licenza", url: "https://example.org/l" },
    ]);
  });
});

function rec(id: string, over: Record<string, unknown> = {}): Recipe {
  return normaliseRecipe({ id, display_name: id, launch: "local", ...over })!;
}

describe("filters", () => {
  const list = [
    rec("llama", { model_id: "meta/llama", engine: "ollama", rating: { stars: 5 } }),
    rec("qwen-abl", { display_name: "Qwen abliterated", engine: "ollama", rating: { stars: 4 } }),
    rec("hidden-abl", { abliterated: true, advanced_only: true, rating: { stars: 3 } }),
    rec("old", { advanced_only: true, launch: "reference", checkpoint: "mistral-v0.2", rating: { stars: 2 } }),
    rec("heretic", { alias: "Heretic-7b", rating: { stars: 1 } }),
    rec("flux", { model_types: ["text_to_image"], launch: "vast", rating: { stars: 9 } }),
    rec("app", { application: { runtime: "docker_local_remote_endpoints" } }),
    rec("tool", { application: { runtime: "local_coding_tool" }, model_type: "coding_agent" }),
  ];
  const run = (f: Partial<CatalogFilters>) => applyFilters(list, { ...defaultFilters(), ...f }).map((r) => r.id);

  it.each<[string, Partial<CatalogFilters>, string[]]>([
    ["defaults hide advanced recipes", {}, ["llama", "qwen-abl", "heretic", "flux", "app", "tool"]],
    ["the checkbox shows them", { advanced: true }, ["llama", "qwen-abl", "hidden-abl", "old", "heretic", "flux", "app", "tool"]],
    ["a search shows them too", { search: "v0.2" }, ["old"]],
    ["search is case-insensitive over id, model id, alias and checkpoint", { search: "META/" }, ["llama"]],
    ["a search beginning with abli matches every abliterated recipe", { search: "Abliter" }, ["qwen-abl", "hidden-abl", "heretic"]],
    ["so does obli", { search: "oblit" }, ["qwen-abl", "hidden-abl", "heretic"]],
    ["abliterated only shows advanced ones", { abliterated: "only" }, ["qwen-abl", "hidden-abl", "heretic"]],
    ["abliterated hidden", { abliterated: "hide", advanced: true }, ["llama", "old", "flux", "app", "tool"]],
    ["deployment", { deployment: "cloud" }, ["flux"]],
    ["service type", { type: "text_to_image" }, ["flux"]],
    ["default service type is text_llm", { type: "text_llm" }, ["llama", "qwen-abl", "heretic", "app"]],
    ["applications", { type: "application" }, ["app"]],
    ["engine", { engine: "ollama" }, ["llama", "qwen-abl"]],
    ["5 stars", { stars: "5", advanced: true }, ["llama"]],
    ["4 or more", { stars: "4+", advanced: true }, ["llama", "qwen-abl"]],
    ["exactly 3", { stars: "3", advanced: true }, ["hidden-abl"]],
    ["exactly 2", { stars: "2", advanced: true }, ["old"]],
    ["1 or more", { stars: "1+", advanced: true }, ["llama", "qwen-abl", "hidden-abl", "old", "heretic"]],
    ["unrated (9 stars is no rating)", { stars: "unrated", advanced: true }, ["flux", "app", "tool"]],
  ])("%s", (_n, f, want) => expect(run(f)).toEqual(want));

  it("cache filter reads the model store", () => {
    const cache = (r: Recipe) => (r.id === "llama" ? { fixed: true, local: true } : r.id === "flux" ? { fixed: true, local: false } : undefined);
    const f = (c: CatalogFilters["cache"]) => applyFilters(list, { ...defaultFilters(), cache: c }, cache).map((r) => r.id);
    expect(f("fixed")).toEqual(["llama", "flux"]);
    expect(f("local")).toEqual(["llama"]);
    expect(f("none")).toEqual(["qwen-abl", "heretic", "app", "tool"]);
  });

  it("count line", () => {
    expect(countLine(12, 80)).toBe("12 di 80 recipe");
    expect(countLine(0, 80)).toBe("0 di 80 recipe: nessun risultato per questi filtri");
  });
});

describe("order", () => {
  it("A → Z uses Italian collation with numbers, ignoring case and accents, then id", () => {
    const names = ["Qwen 2.5 14B", "qwen 2.5 7B", "Èva", "eva", "Alpha 10", "alpha 9", "Zeta"];
    const list = names.map((n, i) => rec(`id${names.length - i}`, { display_name: n }));
    expect(sortRecipes(list, "name").map((r) => r.display_name)).toEqual(["alpha 9", "Alpha 10", "eva", "Èva", "qwen 2.5 7B", "Qwen 2.5 14B", "Zeta"]);
    expect(sortRecipes([rec("b", { display_name: undefined }), rec("a", { display_name: "B" })], "name").map((r) => r.id)).toEqual(["a", "b"]);
  });

  it("recent first, month-only dates as day 00, undated last", () => {
    const list = [
      rec("undated"),
      rec("may", { measured_at: "2026-05" }),
      rec("may-1", { measured_at: "2026-05-01" }),
      rec("bad", { measured_at: "May 2026" }),
      rec("dec", { measured_at: "2025-12-31" }),
      rec("b-may-1", { display_name: "a", measured_at: "2026-05-01" }),
    ];
    expect(sortRecipes(list, "date").map((r) => r.id)).toEqual(["b-may-1", "may-1", "may", "dec", "bad", "undated"]);
  });

  it("most stars first, unrated last, ties by name", () => {
    const list = [rec("none"), rec("b3", { rating: { stars: 3 } }), rec("a3", { rating: { stars: 3 } }), rec("five", { rating: { stars: 5 } })];
    expect(sortRecipes(list, "stars").map((r) => r.id)).toEqual(["five", "a3", "b3", "none"]);
  });

  it("the first page picked from an unsorted list is the sorted list's first page, ties included", () => {
    let seed = 7;
    const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648), seed % n);
    const names = ["Qwen 2.5 14B", "qwen 2.5 7B", "Èva", "eva", "Alpha 10", "alpha 9", "", "Zeta"];
    const list = Array.from({ length: 300 }, (_, i) =>
      rec(`${["x", "X", "y"][rnd(3)]}${rnd(40)}-${i}`, {
        display_name: names[rnd(names.length)] || undefined,
        ...(rnd(3) ? { measured_at: `2026-0${1 + rnd(3)}${rnd(2) ? "" : "-01"}` } : {}),
        ...(rnd(3) ? { rating: { stars: 1 + rnd(5) } } : {}),
      }),
    );
    // Same names and ids that differ only in case: ties reach the last rule.
    list.push(rec("x1-0", { display_name: "eva" }), rec("X1-0", { display_name: "eva" }));
    for (const order of ["name", "date", "stars"] as SortOrder[]) {
      const sorted = sortRecipes(list, order).map((r) => r.id);
      for (const n of [0, 1, 6, 20, 301, 302, 400]) expect(firstInOrder(list, order, n).map((r) => r.id), `${order} ${n}`).toEqual(sorted.slice(0, n));
    }
  });
});
