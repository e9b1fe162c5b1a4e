import { describe, expect, it } from "vitest";
import {
  fitVerdict,
  gatingNotice,
  hardwareBadge,
  judgeAll,
  kBlockedNotice,
  kCloudOnly,
  kDockerDiskUnknown,
  kDockerFreeRamUnknown,
  kDockerUnavailable,
  kReferenceOnly,
  kSnapshotMissing,
  kValidateFirst,
  localsByModel,
  resourceBadge,
  type FitVerdict,
} from "../src/logic/fit";
import { readInventory, resourceSummary, type LocalInventory, type Snapshot } from "../src/logic/inventory";
import { normaliseRecipe, type Recipe } from "../src/logic/recipe";
import { canCheckServer, readModelIds, serverFoundMessage, serverMissingMessage, serverPort } from "../src/logic/local_server";

const GiB = 1024 ** 3;
const NOW = 1_800_000_000_000;

type GpuSpec = [name: string, totalGiB: number | null, freeGiB: number | null];

function host(os: string, arch: string, opts: { ram?: number | null; disk?: number | null; unified?: boolean; gpus?: GpuSpec[] } = {}) {
  const g = (v: number | null | undefined) => (v === null || v === undefined ? null : v * GiB);
  return {
    os,
    arch,
    ram_total_bytes: 64 * GiB,
    ram_available_bytes: g(opts.ram === undefined ? 32 : opts.ram),
    disk_available_bytes: g(opts.disk === undefined ? 500 : opts.disk),
    unified_memory: opts.unified ?? false,
    gpus: (opts.gpus ?? []).map(([name, t, f]) => ({ name, total_bytes: g(t), free_bytes: g(f) })),
  };
}

function inventory(h: ReturnType<typeof host>, docker: { available?: boolean; ram?: number | null } = {}): LocalInventory {
  return readInventory({
    host: h,
    docker: {
      available: docker.available ?? true,
      error: null,
      ram_total_bytes: docker.ram === undefined ? 8 * GiB : docker.ram === null ? null : docker.ram * GiB,
      disk_available_bytes: null,
      containers: [],
      images: [],
    },
  })!;
}

const appleSilicon = (opts: Parameters<typeof host>[2] = {}) => inventory(host("macos", "aarch64", { unified: true, gpus: [["Apple M2 Max", null, null]], ...opts }));
const linuxBox = (gpus: GpuSpec[], opts: Parameters<typeof host>[2] = {}, docker?: Parameters<typeof inventory>[1]) =>
  inventory(host("linux", "x86_64", { gpus, ...opts }), docker);

function snap(inv: LocalInventory | null, ageMs = 0, error = ""): Snapshot {
  return { inventory: inv, at: NOW - ageMs, error };
}

function recipe(over: Record<string, unknown>): Recipe {
  return normaliseRecipe({ id: "r", model_id: "m", display_name: "R", launch: "local", min_ram_gb: 8, min_disk_gb: 10, ...over })!;
}

const metal = (over: Record<string, unknown> = {}) =>
  recipe({ engine: "mlx", inference_server: { platforms: ["metal"], default_port: 8080 }, min_vram_gb: 6, num_gpus: 1, ...over });
const cuda = (over: Record<string, unknown> = {}) =>
  recipe({ engine: "llama.cpp", inference_server: { platforms: ["cuda"], default_port: 8080 }, ...over });
const ollama = (over: Record<string, unknown> = {}) => recipe({ engine: "ollama", inference_server: { platforms: ["macos", "linux", "windows"] }, ...over });
const piper = (over: Record<string, unknown> = {}) =>
  recipe({ engine: "speech", min_ram_gb: 0, min_disk_gb: 3, speech: { kind: "tts", runtime: "norva_speech" }, inference_server: { platforms: ["docker"] }, ...over });
const qwenTts = (over: Record<string, unknown> = {}) =>
  recipe({ engine: "speech", min_ram_gb: 16, min_disk_gb: 30, min_vram_gb: 12, num_gpus: 1, speech: { kind: "tts", runtime: "qwen3_tts" }, ...over });

function judge(r: Recipe, s: Snapshot | null, list: Recipe[] = [r]): FitVerdict {
  return fitVerdict(r, s, { now: NOW, locals: localsByModel(list) });
}

describe("fit verdict: platform", () => {
  it.each([
    ["Metal on Apple silicon", metal(), appleSilicon(), "compatible", false],
    ["Metal on Linux", metal(), linuxBox([["RTX 4090", 24, 20]]), "unsupported", true],
    ["Metal on an Intel Mac", metal(), inventory(host("macos", "x86_64")), "unsupported", true],
    ["CUDA on Apple silicon", cuda({ min_vram_gb: 8, num_gpus: 1 }), appleSilicon(), "unsupported", true],
    ["CUDA via cuda_min on a Mac", recipe({ cuda_min: 12.1 }), appleSilicon(), "unsupported", true],
    ["CUDA on Linux with a GPU", cuda(), linuxBox([["RTX 4090", 24, 20]]), "compatible", false],
    ["CUDA on Linux without a GPU", cuda(), linuxBox([]), "unknown", false],
    ["CUDA on Linux with an unknown processor", cuda(), inventory(host("linux", "riscv64", { gpus: [["X", 24, 24]] })), "unsupported", true],
    ["Qwen3-TTS on a Mac (CUDA by its runtime)", qwenTts(), appleSilicon(), "unsupported", true],
    ["Ollama on Windows", ollama(), inventory(host("windows", "amd64")), "compatible", false],
    ["Ollama on an unknown processor", ollama(), inventory(host("linux", "ppc64le")), "unknown", false],
    ["Piper on a Mac", piper(), appleSilicon(), "compatible", false],
    ["an engine with no platform rule", recipe({ engine: "custom" }), appleSilicon(), "unknown", false],
  ])("%s", (_name, r, inv, hardware, blocked) => {
    const v = judge(r, snap(inv));
    expect(v.hardware).toBe(hardware);
    expect(v.blocked).toBe(blocked);
    expect(v.hardwareNote).not.toBe("");
  });

  it("without a snapshot the platform stays unknown and nothing is blocked", () => {
    const v = judge(cuda(), null);
    expect(v).toMatchObject({ state: "unknown", hardware: "unknown", blocked: false });
    expect(v.reasons).toContain(kSnapshotMissing);
  });

  it("on an Apple-silicon Mac a Metal recipe can be compatible while the CUDA one is blocked", () => {
    const mac = snap(appleSilicon({ ram: 24 }));
    expect(judge(metal(), mac)).toMatchObject({ state: "compatible", hardware: "compatible", blocked: false });
    expect(judge(cuda({ min_vram_gb: 8, num_gpus: 1 }), mac)).toMatchObject({ hardware: "unsupported", blocked: true });
  });
});

describe("fit verdict: resources", () => {
  it("a requirement of 0 is skipped, a missing one is declared unknown (no disk minimum)", () => {
    const v = judge(ollama({ min_ram_gb: 0, min_disk_gb: undefined }), snap(appleSilicon()));
    expect(v.reasons).toEqual(["Disco host: minimo non dichiarato."]);
    expect(v.state).toBe("unknown");
    expect(v.blocked).toBe(false);
  });

  it.each([
    ["a string", "16"],
    ["a negative number", -1],
    ["null", null],
  ])("a RAM minimum that is %s counts as not declared", (_n, min) => {
    const v = judge(ollama({ min_ram_gb: min }), snap(appleSilicon()));
    expect(v.reasons[0]).toBe("RAM host: minimo non dichiarato.");
    expect(v.state).toBe("unknown");
  });

  it("compares in GiB of 1024³ bytes and writes the line with both amounts", () => {
    const justEnough = judge(ollama({ min_ram_gb: 16 }), snap(inventory(host("linux", "x86_64", { ram: 16 }))));
    expect(justEnough.state).toBe("compatible");
    expect(justEnough.reasons).toEqual(["RAM host: min 16 GiB / disponibile 16 GiB.", "Disco host: min 10 GiB / disponibile 500 GiB."]);

    // 16 × 10⁹ bytes is 14.9 GiB: below a 16 GiB minimum.
    const h = host("linux", "x86_64");
    h.ram_available_bytes = 16e9;
    const short = judge(ollama({ min_ram_gb: 16 }), snap(inventory(h)));
    expect(short).toMatchObject({ state: "insufficient", blocked: true });
    expect(short.reasons[0]).toBe("RAM host: min 16 GiB / disponibile 14,9 GiB.");
  });

  it("an amount the snapshot does not know makes the verdict unknown, not insufficient", () => {
    const v = judge(ollama(), snap(inventory(host("linux", "x86_64", { disk: null }))));
    expect(v.state).toBe("unknown");
    expect(v.reasons).toContain("Disco host: min 10 GiB / disponibile n/d.");
  });

  it("the Piper runtime needs 2 GiB of RAM whatever the recipe says", () => {
    const tight = judge(piper({ min_ram_gb: 0 }), snap(appleSilicon({ ram: 1.5 })));
    expect(tight.state).toBe("insufficient");
    expect(tight.reasons[0]).toBe("RAM host: min 2 GiB / disponibile 1,5 GiB.");
    expect(judge(piper({ min_ram_gb: 64 }), snap(appleSilicon({ ram: 3 }))).reasons[0]).toBe("RAM host: min 2 GiB / disponibile 3 GiB.");
  });

  it("unified memory is checked against free RAM, on its own line, unless CUDA is needed", () => {
    const v = judge(metal({ min_vram_gb: 20 }), snap(appleSilicon({ ram: 16 })));
    expect(v.state).toBe("insufficient");
    expect(v.reasons).toContain("Memoria unificata (non si somma alla RAM): min 20 GiB / disponibile 16 GiB.");
    expect(v.reasons.some((l) => l.startsWith("VRAM"))).toBe(false);

    const withCuda = judge(cuda({ min_vram_gb: 8, num_gpus: 1 }), snap(appleSilicon()));
    expect(withCuda.reasons.some((l) => l.startsWith("Memoria unificata"))).toBe(false);
    expect(withCuda.reasons).toContain("VRAM: min 8 GiB per GPU, 1 GPU; libere: n/d");
  });
});

describe("fit verdict: GPU counting", () => {
  const twoOf24 = cuda({ min_vram_gb: 24, num_gpus: 2 });

  it.each<[string, GpuSpec[], string, string]>([
    ["one known GPU of 48 GiB free", [["A6000", 48, 48]], "insufficient", "VRAM: min 24 GiB per GPU, 2 GPU; libere: 48 GiB"],
    ["then a second GPU of unknown free memory", [["A6000", 48, 48], ["A6000", 48, null]], "unknown", "VRAM: min 24 GiB per GPU, 2 GPU; libere: 48 GiB, n/d"],
    ["two GPUs of 24 GiB free", [["RTX 4090", 24, 24], ["RTX 3090", 24, 24]], "compatible", "VRAM: min 24 GiB per GPU, 2 GPU; libere: 24 GiB, 24 GiB"],
    ["two GPUs, one 23.5 GiB free", [["RTX 4090", 24, 24], ["RTX 3090", 24, 23.5]], "insufficient", "VRAM: min 24 GiB per GPU, 2 GPU; libere: 24 GiB, 23,5 GiB"],
    ["no GPU known", [], "unknown", "VRAM: min 24 GiB per GPU, 2 GPU; libere: nessuna GPU rilevata"],
  ])("two GPUs of 24 GiB needed, %s", (_name, gpus, state, line) => {
    const v = judge(twoOf24, snap(linuxBox(gpus)));
    expect(v.state).toBe(state);
    expect(v.reasons).toContain(line);
  });

  it("a GPU requirement without a VRAM minimum is not declared", () => {
    const v = judge(cuda({ num_gpus: 1 }), snap(linuxBox([["L4", 24, 24]])));
    expect(v.state).toBe("unknown");
    expect(v.reasons).toContain("VRAM: minimo non dichiarato.");
  });

  it("qwen3_tts counts only GPU 0", () => {
    const gpu0Small = snap(linuxBox([["RTX 3060", 12, 8], ["RTX 4090", 24, 24]], {}, { ram: 32 }));
    const v = judge(qwenTts(), gpu0Small);
    expect(v.state).toBe("insufficient");
    expect(v.reasons).toContain("VRAM: min 12 GiB per GPU, 1 GPU (GPU 0); libere: 8 GiB");

    const otherRecipe = judge(cuda({ min_vram_gb: 12, num_gpus: 1 }), gpu0Small);
    expect(otherRecipe.state).toBe("compatible");
  });
});

describe("fit verdict: Docker kinds", () => {
  const vllm = (over: Record<string, unknown> = {}) => cuda({ engine: "vllm", inference_server: { platforms: ["cuda", "docker"] }, min_vram_gb: 20, num_gpus: 1, ...over });

  it("are never compatible: Docker's free RAM and virtual disk are not known", () => {
    const v = judge(vllm(), snap(linuxBox([["RTX 4090", 24, 24]], {}, { ram: 64 })));
    expect(v.state).toBe("unknown");
    expect(v.hardware).toBe("compatible");
    expect(v.blocked).toBe(false);
    expect(v.reasons).toContain(kDockerFreeRamUnknown);
    expect(v.reasons).toContain(kDockerDiskUnknown);
    expect(v.reasons).not.toContain(kDockerUnavailable);
  });

  it("RAM assigned to Docker below the minimum is insufficient", () => {
    const v = judge(piper(), snap(appleSilicon({}), 0));
    expect(v.state).toBe("unknown");
    const small = judge(piper(), snap(inventory(host("macos", "aarch64", { unified: true }), { ram: 1.5 })));
    expect(small).toMatchObject({ state: "insufficient", blocked: true });
    expect(small.reasons).toContain("RAM totale assegnata a Docker 1,5 GiB inferiore al minimo 2 GiB.");
  });

  it("a daemon that is not available is said so", () => {
    const v = judge(vllm(), snap(linuxBox([["RTX 4090", 24, 24]], {}, { available: false, ram: null })));
    expect(v.reasons).toContain(kDockerUnavailable);
    expect(v.state).toBe("unknown");
  });
});

describe("fit verdict: snapshot age", () => {
  it.each([
    ["60 s old", 60_000, "insufficient"],
    ["61 s old", 61_000, "unknown"],
  ])("a snapshot %s", (_n, age, state) => {
    const v = judge(ollama({ min_ram_gb: 64 }), snap(appleSilicon({ ram: 8 }), age));
    expect(v.state).toBe(state);
    expect(v.reasons.includes(kSnapshotMissing)).toBe(state === "unknown");
  });

  it("sixty-one seconds after the snapshot every verdict turns unknown", () => {
    const list = [ollama({ id: "a" }), metal({ id: "b" }), ollama({ id: "c", min_ram_gb: 128 })];
    const fresh = judgeAll(list, snap(appleSilicon()), NOW);
    expect([...fresh.values()].map((v) => v.state)).toEqual(["compatible", "compatible", "insufficient"]);
    const later = judgeAll(list, snap(appleSilicon()), NOW + 61_000);
    for (const v of later.values()) {
      expect(v.state).toBe("unknown");
      expect(v.reasons).toContain(kSnapshotMissing);
    }
    // what the machine is still holds: the Metal recipe keeps its platform
    expect(later.get("b")!.hardware).toBe("compatible");
  });

  it("a failed snapshot gives its error and the missing-snapshot line", () => {
    const v = judge(ollama(), snap(null, 0, "Inventario locale non disponibile. Riprova con Aggiorna risorse."));
    expect(v.state).toBe("unknown");
    expect(v.reasons.slice(-2)).toEqual(["Inventario locale non disponibile. Riprova con Aggiorna risorse.", kSnapshotMissing]);
  });
});

describe("fit verdict: cloud, reference, tools and agents", () => {
  const cloud = cuda({ id: "cloud", launch: "vast", model_id: "q", min_vram_gb: 80, num_gpus: 1 });
  const localSmall = ollama({ id: "local-ollama", model_id: "q", display_name: "Q Ollama", min_ram_gb: 8 });
  const localCuda = cuda({ id: "local-cuda", model_id: "q", min_vram_gb: 12, num_gpus: 1 });

  it("a cloud recipe is judged through the best local recipe of its model, and says so", () => {
    const mac = snap(appleSilicon());
    const v = judge(cloud, mac, [cloud, localCuda, localSmall]);
    expect(v.localRecipe?.id).toBe("local-ollama");
    expect(v.state).toBe("compatible");
    expect(v.hardwareNote).toMatch(/^Giudizio tramite la recipe locale Q Ollama \(Locale nativo\)\./);
  });

  it.each([
    ["insufficient over unsupported", [localCuda, ollama({ id: "big", model_id: "q", min_ram_gb: 512 })], "big"],
    ["unknown over insufficient", [ollama({ id: "big", model_id: "q", min_ram_gb: 512 }), ollama({ id: "nodisk", model_id: "q", min_disk_gb: undefined })], "nodisk"],
  ])("ranks %s", (_n, locals, want) => {
    expect(judge(cloud, snap(appleSilicon()), [cloud, ...locals]).localRecipe?.id).toBe(want);
  });

  it.each([
    ["cloud", cuda({ id: "lonely", launch: "vast", model_id: "nobody" }), kCloudOnly],
    ["reference", ollama({ id: "ref", launch: "reference", model_id: "other" }), kReferenceOnly],
  ])("a %s recipe without a local one is unknown with its reason", (_n, r, reason) => {
    expect(judge(r, snap(appleSilicon()), [r, localSmall])).toMatchObject({ state: "unknown", hardware: "unknown", blocked: false, reasons: [reason], localRecipe: null });
  });

  it("coding tools are unknown, never blocked, unsupported only natively off macOS and Linux", () => {
    const tool = recipe({ id: "t", application: { runtime: "local_coding_tool", tool_id: "aider" } });
    expect(judge(tool, snap(appleSilicon()))).toMatchObject({ state: "unknown", hardware: "unknown", blocked: false });
    expect(judge(tool, snap(inventory(host("windows", "amd64"))))).toMatchObject({ state: "unknown", hardware: "unsupported", blocked: false });
    const ref = recipe({ id: "t2", launch: "reference", application: { runtime: "local_coding_tool" } });
    expect(judge(ref, snap(inventory(host("windows", "amd64")))).hardware).toBe("unknown");
  });

  it("agent platforms are unknown and judge themselves only on local Docker", () => {
    const local = recipe({ id: "a1", application: { runtime: "agent_environment", agent_id: "agno", target: "local" } });
    const ssh = recipe({ id: "a2", application: { runtime: "agent_environment", agent_id: "agno", target: "ssh" } });
    expect(judge(local, snap(appleSilicon()))).toMatchObject({ state: "unknown", hardware: "unknown", blocked: false, localRecipe: local });
    expect(judge(ssh, snap(appleSilicon()))).toMatchObject({ state: "unknown", blocked: false, localRecipe: null });
    expect(judge(ssh, snap(appleSilicon())).hardwareNote).toMatch(/remota/);
  });
});

describe("card texts", () => {
  it("badges, gating and the existing-server check follow the verdict", () => {
    const mac = snap(appleSilicon());
    const blocked = judge(cuda({ min_vram_gb: 8, num_gpus: 1 }), mac);
    expect([resourceBadge(blocked), hardwareBadge(blocked)]).toEqual(["Risorse locali: da verificare", "Hardware: non supportato"]);
    expect(gatingNotice(cuda(), blocked)).toBe(kBlockedNotice);

    const nodisk = ollama({ min_disk_gb: undefined, inference_server: { platforms: ["macos"], default_port: 11434, name: "Ollama" } });
    const unknown = judge(nodisk, mac);
    expect(gatingNotice(nodisk, unknown)).toBe(kValidateFirst);
    expect(canCheckServer(nodisk, unknown)).toBe(true);
    expect(canCheckServer(cuda(), blocked)).toBe(false);

    const fine = judge(metal(), mac);
    expect([resourceBadge(fine), hardwareBadge(fine), gatingNotice(metal(), fine)]).toEqual(["Risorse locali: compatibile", "Hardware: compatibile", null]);
  });

  it("existing-server messages and the port rule", () => {
    expect(serverPort(ollama({ inference_server: { default_port: 11434 } }))).toBe(11434);
    for (const p of [0, 65536, 8080.5, "8080"]) expect(serverPort(ollama({ inference_server: { default_port: p } }))).toBeNull();
    expect(readModelIds({ data: [{ id: "llama3.1:8b" }, { id: 3 }, {}] })).toEqual(["llama3.1:8b"]);
    expect(readModelIds({ models: [] })).toBeNull();
    expect(serverFoundMessage(11434, [])).toBe(
      "Server rilevato sulla porta 11434. Modelli esposti: nessuno. Verifica che corrispondano al modello scelto; nessuna inferenza eseguita.",
    );
    expect(serverMissingMessage(8080, cuda({ inference_server: { name: "llama.cpp (llama-server)" } }))).toBe(
      "Server non verificabile sulla porta 8080. Avvia e configura llama.cpp (llama-server) esternamente, con i pesi del modello. Questa app non installa ne avvia il server nativo.",
    );
  });

  it("the resource summary marks an old snapshot", () => {
    const s = snap(linuxBox([["RTX 4090", 24, 20.25]], { ram: 12.5 }, { ram: 7.7 }));
    const fresh = resourceSummary(s, NOW);
    expect(fresh.stale).toBe(false);
    expect(fresh.lines).toEqual([
      "Sistema: linux x86_64",
      "RAM host: libera 12,5 GiB su 64 GiB",
      "Disco host libero: 500 GiB",
      "GPU 0 RTX 4090: libera 20,2 GiB su 24 GiB",
      "Docker: RAM assegnata 7,7 GiB (non è RAM libera)",
      "Disco virtuale Docker libero: n/d",
      expect.stringMatching(/^Rilevazione delle \d\d:\d\d:\d\d$/),
    ]);
    expect(resourceSummary(s, NOW + 61_000).lines.at(-1)).toMatch(/ - OBSOLETA$/);
  });

  it("reads an inventory defensively", () => {
    const inv = readInventory({
      host: { os: "linux", arch: "x86_64", ram_available_bytes: -1, disk_available_bytes: "9", unified_memory: "yes", gpus: [{ name: "X", free_bytes: 1e9 }, 7] },
      docker: { available: true, ram_total_bytes: 0 },
    })!;
    expect(inv.host).toMatchObject({ ram_available_bytes: null, disk_available_bytes: null, unified_memory: false, gpus: [{ name: "X", total_bytes: null, free_bytes: 1e9 }] });
    expect(inv.docker.ram_total_bytes).toBeNull();
    expect(readInventory({ docker: {} })).toBeNull();
  });
});
