import { describe, expect, it } from "vitest";
import { guardCheck, guardRecipe } from "../src/logic/resource_guard";
import { readInventory, type Snapshot } from "../src/logic/inventory";
import { normaliseRecipe, type Recipe } from "../src/logic/recipe";
import { kBuiltInLists } from "../src/data/builtin";
import applications from "../src/data/catalog/recipes_applications.json";

describe("resource guard", () => {
  const GiB = 1024 ** 3;
  const NOW = 1_800_000_000_000;
  const list: Recipe[] = [...applications.recipes.map(normaliseRecipe), ...kBuiltInLists.speech].filter((r): r is Recipe => r !== null);

  function snapshot(host: Record<string, unknown>, docker: Record<string, unknown>, at = NOW): Snapshot {
    return { inventory: readInventory({ host: { ram_total_bytes: 64 * GiB, ram_available_bytes: 32 * GiB, disk_available_bytes: 500 * GiB, gpus: [], ...host }, docker }), at, error: "" };
  }

  it("finds the recipe of each guarded runtime", () => {
    expect(guardRecipe(list, { kind: "application" })?.id).toBe("app-video-sales-agent");
    expect(guardRecipe(list, { kind: "piper" })?.id).toBe("speech-piper-local");
    expect(guardRecipe(list, { kind: "qwen", model: "qwen3-tts-customvoice-0.6b" })?.id).toBe("speech-qwen3-tts-0.6b-local");
    expect(guardRecipe([], { kind: "piper" })).toBeNull();
  });

  it("blocks Qwen on a Mac with the hardware note", () => {
    const mac = snapshot({ os: "macos", arch: "aarch64", unified_memory: true }, { available: true, ram_total_bytes: 8 * GiB });
    expect(guardCheck(list, { kind: "qwen", model: "qwen3-tts-customvoice-1.7b" }, mac, NOW)).toEqual([
      "Operazione bloccata:",
      "Richiede CUDA: solo Linux con GPU NVIDIA.",
      "Aggiorna le risorse dopo aver liberato memoria o disco.",
    ]);
    expect(guardCheck(list, { kind: "piper" }, mac, NOW)).toBeNull();
  });

  it("blocks Piper when Docker has less RAM than it needs, with the reasons", () => {
    const small = snapshot({ os: "linux", arch: "x86_64" }, { available: true, ram_total_bytes: 1 * GiB });
    const msg = guardCheck(list, { kind: "piper" }, small, NOW)?.join(" ");
    expect(msg).toMatch(/^Operazione bloccata: .*RAM totale assegnata a Docker 1 GiB inferiore al minimo 2 GiB\..* Aggiorna le risorse dopo aver liberato memoria o disco\.$/);
  });

  it("lets an unknown verdict through: only a blocked one stops the action", () => {
    expect(guardCheck(list, { kind: "application" }, null, NOW)).toBeNull();
    const stale = snapshot({ os: "linux", arch: "x86_64" }, { available: false }, NOW - 90_000);
    expect(guardCheck(list, { kind: "application" }, stale, NOW)).toBeNull();
  });
});
