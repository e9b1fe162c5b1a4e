import { describe, expect, it } from "vitest";
import { kAppStatusPoll, kCodingPoll, kInventoryPoll, kSpeechPoll, nextReadAt, readDue, type PollState } from "../src/logic/polling";
import { guardCheck, guardRecipe, kGuardSuffix } from "../src/logic/resource_guard";
import { readInventory, type Snapshot } from "../src/logic/inventory";
import { normaliseRecipe, type Recipe } from "../src/logic/recipe";
import { kBuiltInLists } from "../src/data/builtin";
import applications from "../src/data/catalog/recipes_applications.json";

const st = (p: Partial<PollState>): PollState => ({ lastStart: null, lastEnd: null, reading: false, operating: false, ...p });

describe("poll schedule", () => {
  it("has the views' periods", () => {
    expect([kInventoryPoll.everyMs, kAppStatusPoll.everyMs, kSpeechPoll.everyMs, kCodingPoll.everyMs]).toEqual([10_000, 4_000, 4_000, 2_500]);
  });

  it.each<[string, typeof kInventoryPoll, PollState, number | null]>([
    ["first read at once", kInventoryPoll, st({}), 1000],
    ["inventory: 10 s after the last read started", kInventoryPoll, st({ lastStart: 0, lastEnd: 300 }), 10_000],
    ["inventory: never two at once", kInventoryPoll, st({ lastStart: 0, reading: true }), null],
    ["inventory: held during an operation", kInventoryPoll, st({ lastStart: 0, lastEnd: 300, operating: true }), null],
    ["inventory: a read that overran waits a whole period", kInventoryPoll, st({ lastStart: 0, lastEnd: 12_000 }), 22_000],
    ["configurator: 4 s after the last read finished", kAppStatusPoll, st({ lastStart: 0, lastEnd: 2_500 }), 6_500],
    ["configurator: keeps reading during an operation", kAppStatusPoll, st({ lastStart: 0, lastEnd: 2_500, operating: true }), 6_500],
    ["speech: every 4 s", kSpeechPoll, st({ lastStart: 4_000, lastEnd: 4_200 }), 8_000],
    ["speech: not while one is open", kSpeechPoll, st({ lastStart: 4_000, reading: true, operating: true }), null],
    ["speech: keeps reading during an operation", kSpeechPoll, st({ lastStart: 4_000, lastEnd: 4_200, operating: true }), 8_000],
    ["coding tools: every 2.5 s", kCodingPoll, st({ lastStart: 0, lastEnd: 100 }), 2_500],
  ])("%s", (_, rule, s, want) => expect(nextReadAt(rule, s, 1000)).toBe(want));

  it("is due once its time has come", () => {
    const s = st({ lastStart: 0, lastEnd: 100 });
    expect(readDue(kCodingPoll, s, 2_499)).toBe(false);
    expect(readDue(kCodingPoll, s, 2_500)).toBe(true);
    expect(readDue(kCodingPoll, { ...s, reading: true }, 9_999)).toBe(false);
  });
});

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
    expect(guardCheck(list, { kind: "qwen", model: "qwen3-tts-customvoice-1.7b" }, mac, NOW)).toBe(`Operazione bloccata: Richiede CUDA: solo Linux con GPU NVIDIA.${kGuardSuffix}`);
    expect(guardCheck(list, { kind: "piper" }, mac, NOW)).toBeNull();
  });

  it("blocks Piper when Docker has less RAM than it needs, with the reasons", () => {
    const small = snapshot({ os: "linux", arch: "x86_64" }, { available: true, ram_total_bytes: 1 * GiB });
    const msg = guardCheck(list, { kind: "piper" }, small, NOW);
    expect(msg).toMatch(/^Operazione bloccata: .*RAM totale assegnata a Docker 1 GiB inferiore al minimo 2 GiB\..* Aggiorna le risorse dopo aver liberato memoria o disco\.$/);
  });

  it("lets an unknown verdict through: only a blocked one stops the action", () => {
    expect(guardCheck(list, { kind: "application" }, null, NOW)).toBeNull();
    const stale = snapshot({ os: "linux", arch: "x86_64" }, { available: false }, NOW - 90_000);
    expect(guardCheck(list, { kind: "application" }, stale, NOW)).toBeNull();
  });
});
