import { describe, expect, it } from "vitest";
import {
  applyGpuClass,
  cloudRecipes,
  effectiveFilters,
  emptyAnswer,
  formFromRecipe,
  offersPath,
  offerTable,
  preselectRecipe,
  priceOf,
  providerPrice,
  providersFor,
  readFeePolicy,
  readGpuClasses,
  readOffer,
  readOffersAnswer,
  softFailures,
  softLabel,
  stubOffers,
  usd,
  type Filters,
  type Offer,
  type Requirements,
} from "../src/logic/offers";
import { normaliseRecipe, type Recipe } from "../src/logic/recipe";

const recipe = (extra: Record<string, unknown> = {}): Recipe =>
  normaliseRecipe({
    id: "llama-8b-vast",
    launch: "vast",
    hardware: { gpu_class: "24gb", num_gpus: 1, min_vram_gb: 24, min_ram_gb: 32, min_disk_gb: 40, min_cpu_cores: 4, min_pcie_gbs: 8 },
    ...extra,
  })!;

const offer = (extra: Record<string, unknown> = {}, provider: "vast" | "digitalocean" = "vast"): Offer => readOffer({ offer_id: "o1", ...extra }, provider)!;

const noFilters: Filters = { gpuClass: null, gpuName: null, numGpus: null, minVramGb: null, minRamGb: null, minCpuCores: null, minDiskGb: null, minPcieGbs: null };
const noReq: Requirements = { minVramGb: null, minRamGb: null, minCpuCores: null, minDiskGb: null };
const policy = { fee_policy: { margin_pct: 0.15, activation_fee_usd: 1, min_hours: 1, safety_factor: 1.5 } };

describe("cloud recipes", () => {
  it("lists vast recipes only, speech only for the cloud Qwen3-TTS variants, and preselects the catalog's choice", () => {
    const list = cloudRecipes([
      { id: "a", launch: "vast" },
      { id: "local", launch: "local" },
      { id: "piper-vast", launch: "vast", speech: { kind: "tts", runtime: "norva_speech" } },
      { id: "qwen3-tts-1.7b-vast", launch: "vast", speech: { kind: "tts" } },
      { id: "tts-b", launch: "vast", speech: { kind: "tts", runtime: "qwen3_tts" } },
      { id: "b", launch: "vast", model_type: "text_to_speech" },
      "junk",
    ]);
    expect(list.map((r) => r.id)).toEqual(["a", "qwen3-tts-1.7b-vast", "tts-b"]);
    expect(preselectRecipe(list, "tts-b")?.id).toBe("tts-b");
    expect(preselectRecipe(list, "local")?.id).toBe("a");
    expect(preselectRecipe(list, undefined)?.id).toBe("a");
    expect(preselectRecipe([], "a")).toBeNull();
  });
});

describe("filters and the offers query", () => {
  it("a recipe fills the filters, an empty field falls back to it, a class sets GPUs and VRAM when positive", () => {
    const r = recipe();
    const form = formFromRecipe(r);
    expect(form).toMatchObject({ gpuClass: "24gb", numGpus: "1", minVramGb: "24", minRamGb: "32", minDiskGb: "40", minCpuCores: "4", minPcieGbs: "8" });
    expect(effectiveFilters({ ...form, minRamGb: "", minVramGb: "20" }, r)).toMatchObject({ minRamGb: 32, minVramGb: 20 });

    const classes = readGpuClasses({
      classes: [
        { id: "2x80", label: "2 × 80 GB", num_gpus_default: 2, vram_gb: 80, marketplace_gpu_names: ["H100 SXM", "A100 80GB"] },
        { id: "any", label: "Qualsiasi", num_gpus_default: 0, vram_gb: 0 },
        { id: "mac", label: "Mac", local_only: true },
      ],
    });
    expect(classes.map((c) => c.id)).toEqual(["2x80", "any"]);
    expect(applyGpuClass(form, classes[0]!)).toMatchObject({ gpuClass: "2x80", numGpus: "2", minVramGb: "80" });
    expect(applyGpuClass(form, classes[1]!)).toMatchObject({ gpuClass: "any", numGpus: "1", minVramGb: "24" });
  });

  it.each([
    [
      "vast with every filter",
      "vast",
      { ...noFilters, gpuClass: "24gb", gpuName: "RTX 4090", numGpus: 1, minVramGb: 24, minRamGb: 32, minDiskGb: 40, minCpuCores: 4, minPcieGbs: 8 },
      "recipe_id=r&provider=vast&gpu_class=24gb&gpu_name=RTX+4090&num_gpus=1&min_vram_gb=24&min_ram_gb=32&min_disk_gb=40&min_cpu_cores=4&min_pcie_gbs=8&limit=100",
    ],
    [
      "digitalocean drops class, PCIe and limit",
      "digitalocean",
      { ...noFilters, gpuClass: "24gb", minVramGb: 24, minPcieGbs: 8 },
      "recipe_id=r&provider=digitalocean&min_vram_gb=24",
    ],
    ["vast without values", "vast", noFilters, "recipe_id=r&provider=vast&limit=100"],
  ] as const)("%s", (_name, provider, f, query) => {
    expect(offersPath("r", provider, f)).toBe(`/v1/cloud/offers?${query}`);
  });

  it("sends no member for an empty, zero or unreadable field without a recipe value", () => {
    const f = effectiveFilters({ gpuClass: " ", gpuName: "", numGpus: "0", minVramGb: "abc", minRamGb: "", minCpuCores: "-2", minDiskGb: "", minPcieGbs: "" }, null);
    expect(offersPath("r", "digitalocean", f)).toBe("/v1/cloud/offers?recipe_id=r&provider=digitalocean");
  });

  it("asks the live marketplaces and builds stubs per provider choice", () => {
    expect(providersFor("all")).toEqual({ live: ["vast", "digitalocean"], stubs: ["aws", "azure"] });
    expect(providersFor("digitalocean")).toEqual({ live: ["digitalocean"], stubs: [] });
    expect(providersFor("azure")).toEqual({ live: [], stubs: ["azure"] });
  });
});

describe("reading offers", () => {
  it.each([
    ["vast", 24576, 24],
    ["vast", 81920, 80],
    ["vast", 512, 512],
    ["vast", 48, 48],
    ["digitalocean", 24576, 24576],
  ] as const)("%s VRAM %d reads as %d GB", (provider, raw, gb) => {
    expect(offer({ vram_gb: raw }, provider).vramGb).toBe(gb);
  });

  it("DigitalOcean rows are never launchable; others unless they say so; the price is usd_h or provider_usd_h", () => {
    expect(offer({ launchable: true }, "digitalocean").launchable).toBe(false);
    expect(offer({}).launchable).toBe(true);
    expect(offer({ launchable: false }).launchable).toBe(false);
    expect(offer({ usd_h: 1.5, provider_usd_h: 9 }).usdH).toBe(1.5);
    expect(offer({ provider_usd_h: 0.9 }).usdH).toBe(0.9);
    expect(offer({ usd_h: "2" }).usdH).toBeNull();
    expect(readOffer({ gpu_name: "no id" }, "vast")).toBeNull();
  });

  it("keeps the answer's query, requirements and warning", () => {
    const a = readOffersAnswer({ offers: [{ offer_id: 7, provider: "vast" }], query: { min_vram_gb: 24 }, requirements: { vram: 24 }, warning: "pochi host" }, "vast");
    expect(a.offers.map((o) => o.offerId)).toEqual(["7"]);
    expect(a).toMatchObject({ query: { min_vram_gb: 24 }, requirements: { vram: 24 }, warning: "pochi host" });
    expect(readOffersAnswer([{ offer_id: "x" }], "digitalocean").offers[0]!.provider).toBe("digitalocean");
  });

  it("stub providers get their SKUs as rows that cannot be started", () => {
    const skus = [
      { sku_id: "aws-g5", provider: "aws", gpu_name: "A10G", vram_gb: 24, usd_h: 1.2 },
      { id: "az-nc", provider: "azure", gpu_name: "A100" },
      { provider: "aws" },
    ];
    const rows = stubOffers(skus, "aws");
    expect(rows).toHaveLength(1);
    expect(rows[0]).toMatchObject({ offerId: "aws-g5", provider: "aws", stub: true, launchable: false, usdH: 1.2, vramGb: 24 });
  });
});

describe("pricing", () => {
  it("margin 0.15, fee 1, min_hours 1, safety 1.5: $2.00/h costs $2.30/h with a hold of $4.45", () => {
    const p = priceOf(2, readFeePolicy(policy));
    expect(p.feeUsdH).toBeCloseTo(0.3, 10);
    expect(p.customerUsdH).toBeCloseTo(2.3, 10);
    expect(p.holdUsd).toBeCloseTo(4.45, 10);
    expect([usd(p.customerUsdH), usd(p.holdUsd)]).toEqual(["2.30", "4.45"]);
  });

  it.each([
    ["the offer's price", { usdH: 2 }, { measured_usd_h: 3 }, 2],
    ["the recipe's measured price", { usdH: null }, { measured_usd_h: 3 }, 3],
    ["zero", { usdH: null }, {}, 0],
    ["zero for a negative measure", { usdH: null }, { measured_usd_h: -1 }, 0],
  ] as const)("provider price falls back to %s", (_n, o, r, want) => {
    expect(providerPrice(o, recipe(r))).toBe(want);
  });

  it.each([
    ["no policy", {}],
    ["a member missing", { fee_policy: { margin_pct: 0.1, activation_fee_usd: 1, min_hours: 1 } }],
    ["a member as text", { fee_policy: { margin_pct: "0.1", activation_fee_usd: 1, min_hours: 1, safety_factor: 1 } }],
    ["a member not finite", { fee_policy: { margin_pct: null, activation_fee_usd: 1, min_hours: 1, safety_factor: 1 } }],
  ])("without a usable fee policy (%s) only the provider price is known", (_n, me) => {
    expect(readFeePolicy(me)).toBeNull();
    expect(priceOf(2, null)).toEqual({ providerUsdH: 2, feeUsdH: null, customerUsdH: null, holdUsd: null });
    expect(usd(null)).toBe("n/d");
  });
});

describe("soft checks", () => {
  const req: Requirements = { minVramGb: 24, minRamGb: 32, minCpuCores: 8, minDiskGb: 100 };
  it.each([
    ["23 GB for 24 passes", { vram_gb: 23, ram_gb: 64, vcpu: 16, disk_gb: 200 }, []],
    ["12 GB for 24 passes (+12)", { vram_gb: 12, ram_gb: 64, vcpu: 16, disk_gb: 200 }, []],
    ["11 GB for 24 fails", { vram_gb: 11, ram_gb: 64, vcpu: 16, disk_gb: 200 }, ["VRAM"]],
    ["no VRAM figure fails", { ram_gb: 64, vcpu: 16, disk_gb: 200 }, ["VRAM"]],
    ["one unit short passes elsewhere", { vram_gb: 24, ram_gb: 31, vcpu: 7, disk_gb: 99 }, []],
    ["two units short fails RAM, CPU and disk", { vram_gb: 24, ram_gb: 30, vcpu: 6, disk_gb: 98 }, ["RAM", "CPU", "disco"]],
    ["no RAM, CPU or disk figure passes", { vram_gb: 24 }, []],
    ["a synthetic offer passes everything", { vram_gb: 1, ram_gb: 1, vcpu: 1, disk_gb: 1, synthetic: true }, []],
  ])("%s", (_n, o, failed) => {
    expect(softFailures(offer(o), req)).toEqual(failed);
  });

  it("with large minimums the 0.92 rule still lets a close card pass", () => {
    expect(softFailures(offer({ vram_gb: 184 }), { ...noReq, minVramGb: 200 })).toEqual([]);
    expect(softFailures(offer({ vram_gb: 183 }), { ...noReq, minVramGb: 200 })).toEqual(["VRAM"]);
  });

  it("without minimums nothing fails, and the column names the failures", () => {
    expect(softFailures(offer({ vram_gb: 1, ram_gb: 1 }), noReq)).toEqual([]);
    expect(softLabel(["VRAM", "disco"])).toBe("soft: VRAM, disco");
    expect(softLabel([])).toBe("");
  });
});

describe("the offers table", () => {
  const fee = readFeePolicy(policy);
  const offers = [
    offer({ offer_id: "cheap", usd_h: 1, vram_gb: 24 }),
    offer({ offer_id: "dear", usd_h: 4, vram_gb: 24 }),
    offer({ offer_id: "mid", usd_h: 2, vram_gb: 8 }),
    ...stubOffers([{ sku_id: "aws-1", provider: "aws", usd_h: 3 }], "aws"),
  ];
  const req: Requirements = { ...noReq, minVramGb: 24 };

  it("drops rows over the customer budget, sorts by customer price and counts", () => {
    const { rows, counts } = offerTable(offers, null, fee, req, "3");
    expect(rows.map((r) => r.offer.offerId)).toEqual(["cheap", "mid"]);
    expect(counts).toEqual({ shown: 2, fromMarket: 3, overBudget: 2, belowThresholds: 1 });
    expect(rows[1]!.soft).toEqual(["VRAM"]);
  });

  it.each(["", "0", "abc"])("budget %j means none", (budget) => {
    expect(offerTable(offers, null, fee, req, budget).rows.map((r) => r.offer.offerId)).toEqual(["cheap", "mid", "aws-1", "dear"]);
  });

  it("rows whose customer price is unknown are not dropped by the budget", () => {
    expect(offerTable(offers, null, null, req, "0.5").rows).toHaveLength(4);
  });

  it("the empty answer carries the counts, the warnings, the query and advice", () => {
    const { counts } = offerTable([], null, fee, req, "");
    const lines = emptyAnswer(counts, ["Nessun host con 80 GB", ""], "recipe_id=r&provider=vast");
    expect(lines[0]).toBe("Nessuna offerta live.");
    expect(lines).toContain("0 offerte mostrate · 0 dal marketplace · 0 oltre il budget · 0 sotto le soglie hardware");
    expect(lines).toContain("Avviso: Nessun host con 80 GB");
    expect(lines).toContain("Query: recipe_id=r&provider=vast");
    expect(lines).toHaveLength(5);
  });
});
