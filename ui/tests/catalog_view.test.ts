import { describe, expect, it } from "vitest";
import { readModelStore, readSessions, sessionBadge, storeBadge } from "../src/logic/badges";
import { cardId, jumpsFor, OrderedList, revealFilters } from "../src/logic/catalog_view";
import { applyFilters, defaultFilters, sortRecipes, type CatalogFilters } from "../src/logic/filters";
import { normaliseRecipe, type Recipe } from "../src/logic/recipe";

const rec = (id: string, extra: Record<string, unknown> = {}): Recipe => normaliseRecipe({ id, launch: "local", ...extra })!;

describe("ordered list", () => {
  const list = new OrderedList([
    rec("b", { display_name: "Qwen 2.5 14B", model_id: "qwen", inference_server: { platforms: ["docker"] } }),
    rec("a", { display_name: "Qwen 2.5 7B", model_id: "qwen" }),
    rec("c", { display_name: "Qwen 2.5 7B · cloud", model_id: "qwen", launch: "vast" }),
    rec("d", { display_name: "Qwen ref", model_id: "qwen", launch: "reference" }),
    rec("e", { display_name: "Alone", rating: { stars: 5 } }),
  ]);

  it("sorts once per order and filters keep that order", () => {
    expect(list.sorted("name")).toBe(list.sorted("name"));
    expect(list.sorted("name").map((r) => r.id)).toEqual(["e", "a", "c", "b", "d"]);
    expect(list.visible("name", { ...defaultFilters(), search: "qwen 2.5" }).all().map((r) => r.id)).toEqual(["a", "c", "b"]);
    expect(list.visible("stars", defaultFilters()).all().map((r) => r.id)).toEqual(["e", "a", "c", "b", "d"]);
  });

  it("shows the same pages before and after the whole list is sorted", () => {
    const many = Array.from({ length: 250 }, (_, i) => rec(`r${i}`, { display_name: `Modello ${(i * 37) % 101}`, ...(i % 3 ? { rating: { stars: 1 + (i % 5) } } : {}) }));
    const filters = { ...defaultFilters(), stars: "1+" as const };
    const fresh = new OrderedList(many);
    const before = fresh.visible("stars", filters);
    const page = before.head(20).map((r) => r.id);
    expect(before.head(6).map((r) => r.id)).toEqual(page.slice(0, 6));
    // The first pages are picked: the list is sorted only when asked (or when the page is idle).
    expect(fresh.hasSorted("stars")).toBe(false);
    fresh.sorted("stars");
    const after = fresh.visible("stars", filters);
    expect(after.length).toBe(before.length);
    expect(after.head(20).map((r) => r.id)).toEqual(page);
    expect(before.head(240).map((r) => r.id)).toEqual(after.head(240).map((r) => r.id));
    const target = fresh.all.find((r) => r.id === "r101")!;
    expect(before.indexOf(target)).toBe(after.indexOf(target));
    expect(after.all()[after.indexOf(target)]).toBe(target);
    expect(before.indexOf(fresh.all.find((r) => r.id === "r0")!)).toBe(-1);
    // A short list is sorted as it is, without the whole catalog.
    const other = new OrderedList(many);
    const few = other.visible("name", { ...defaultFilters(), search: "modello 70" });
    expect(few.length).toBeGreaterThan(1);
    expect(few.head(20).map((r) => r.id)).toEqual(sortRecipes(applyFilters(many, { ...defaultFilters(), search: "modello 70" }), "name").map((r) => r.id));
    expect(other.hasSorted("name")).toBe(false);
  });

  it("jumps lead to the model's other local and cloud deployments, never to references or the same kind", () => {
    const byId = (id: string) => list.all.find((r) => r.id === id)!;
    expect(jumpsFor(byId("a"), list).map((j) => [j.target.id, j.label])).toEqual([
      ["b", "Vai a Locale Docker: Qwen 2.5 14B"],
      ["c", "Vai a Cloud: Qwen 2.5 7B · cloud"],
    ]);
    expect(jumpsFor(byId("d"), list).map((j) => j.target.id)).toEqual(["b", "a", "c"]);
    expect(jumpsFor(byId("e"), list)).toEqual([]);
  });
});

describe("revealing a hidden recipe", () => {
  const target = rec("t", { engine: "vllm", advanced_only: true, rating: { stars: 2 }, display_name: "Target" });
  it.each<[string, Partial<CatalogFilters>, Partial<CatalogFilters>]>([
    ["keeps filters that already let it through", { engine: "vllm", stars: "2" }, { engine: "vllm", stars: "2", advanced: true }],
    ["drops those that hide it", { engine: "ollama", search: "other", deployment: "cloud" }, { engine: "all", search: "", deployment: "all", advanced: true }],
  ])("%s", (_n, cur, want) => {
    const f = revealFilters(target, { ...defaultFilters(), ...cur }, defaultFilters());
    expect(f).toEqual({ ...defaultFilters(), ...want });
    expect(applyFilters([target], f)).toEqual([target]);
  });
});

it("card ids are safe for any recipe id", () => {
  expect(cardId(rec("llama-3.1-8b"))).toBe("recipe-llama-3_2e1-8b");
  expect(cardId(rec('x" onmouseover="y'))).toMatch(/^recipe-[A-Za-z0-9_-]+$/);
  expect(cardId(rec("a.b"))).not.toBe(cardId(rec("a_2eb")));
});

describe("model store and sessions", () => {
  it("matches store entries by model id or repository, with the local copy and the country's name", () => {
    const store = readModelStore(
      {
        store: { status: "running", country: "IT" },
        entries: [
          { model_id: "meta/llama", repo: "meta/llama", local_copy: false, locations: ["store"] },
          { model_id: "qwen/qwen", repo: "qwen/qwen-gguf", local_copy: true },
          "junk",
        ],
      },
      { countries: [{ code: "IT", name: "Italia" }] },
    )!;
    expect(store.country).toBe("Italia");
    expect(store.lookup(rec("a", { model_id: "meta/llama" }))).toEqual({ fixed: true, local: false });
    expect(store.lookup(rec("b", { checkpoint: "qwen/qwen-gguf" }))).toEqual({ fixed: true, local: true });
    expect(store.lookup(rec("c", { model_id: "other" }))).toBeUndefined();
    expect(storeBadge({ fixed: true, local: true }, store.country)).toBe("Nel model store (Italia) · copia locale");
    expect(readModelStore({ store: { country: "XX" }, entries: [] }, null)!.country).toBe("XX");
    expect(readModelStore({ detail: "no" }, null)).toBeNull();
  });

  it("keeps sessions that have not ended, by recipe", () => {
    const m = readSessions({
      sessions: [
        { id: 3, recipe_id: "r1", status: "running" },
        { id: 2, recipe_id: "r1", status: "stopped" },
        { id: 1, recipe_id: "r2", status: "provisioning" },
        { id: "x", recipe_id: "r3", status: "running" },
      ],
    });
    expect([...m.keys()]).toEqual(["r1", "r2"]);
    expect(m.get("r1")!.map(sessionBadge)).toEqual(["Sessione #3: running"]);
    expect(readSessions("nope").size).toBe(0);
  });
});
