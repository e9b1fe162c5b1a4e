import { describe, expect, it } from "vitest";
import {
  createBody,
  createdId,
  eventLines,
  isReady,
  kMoneyUnknown,
  kNoSessionId,
  kNotLaunchable,
  kRecipeChanged,
  monitorEnd,
  monitorPlan,
  needsConfirmation,
  needsSpeechAcceptance,
  readWallet,
  startRefusal,
  walletMessage,
  wantsProgress,
  type StartCheck,
} from "../src/logic/launch";
import { priceOf, readFeePolicy, readOffer } from "../src/logic/offers";
import { normaliseRecipe } from "../src/logic/recipe";
import { readSession } from "../src/logic/session";

const recipe = normaliseRecipe({ id: "llama-8b-vast", launch: "vast", weight_source: "nas" })!;
const qwen = normaliseRecipe({ id: "qwen3-tts-1.7b-vast", launch: "vast", speech: { kind: "tts", runtime: "qwen3_tts" } })!;
const offer = readOffer({ offer_id: "vast-123", usd_h: 2, machine: "m-4711" }, "vast")!;
const fee = readFeePolicy({ fee_policy: { margin_pct: 0.15, activation_fee_usd: 1, min_hours: 1, safety_factor: 1.5 } });

const check = (over: Partial<StartCheck> = {}): StartCheck => ({
  real: true,
  recipe,
  searchedRecipeId: recipe.id,
  offer,
  fee,
  wallet: { balanceUsd: 10, reservedUsd: 0, availableUsd: 10 },
  holdUsd: priceOf(2, fee).holdUsd,
  blocked: null,
  ...over,
});

describe("wallet", () => {
  it("reads the wallet of /v1/me or of /v1/wallet", () => {
    expect(readWallet({ wallet: { balance_usd: 12, reserved_usd: 2, available_usd: 10 } })).toEqual({ balanceUsd: 12, reservedUsd: 2, availableUsd: 10 });
    expect(readWallet({ available_usd: 3 })).toEqual({ balanceUsd: null, reservedUsd: null, availableUsd: 3 });
    expect(readWallet({ wallet: { available_usd: "3" } })?.availableUsd).toBeNull();
    expect(readWallet(null)).toBeNull();
  });

  it.each([
    [4.45, 3, "Wallet insufficiente: hold $4.45, disponibile $3.00."],
    [10, 0.5, "Wallet insufficiente: hold $10.00, disponibile $0.50."],
    [1.005, 0, "Wallet insufficiente: hold $1.00, disponibile $0.00."],
  ])("hold %d against %d", (hold, available, text) => expect(walletMessage(hold, available)).toBe(text));
});

describe("start preconditions", () => {
  it.each([
    ["a real start with enough money", {}, null],
    ["a hold equal to the available amount", { wallet: { balanceUsd: 4.45, reservedUsd: 0, availableUsd: 4.45 } }, null],
    ["a short wallet", { wallet: { balanceUsd: 3, reservedUsd: 0, availableUsd: 3 } }, "Wallet insufficiente: hold $4.45, disponibile $3.00."],
    ["a short wallet also for a simulation", { real: false, wallet: { balanceUsd: 3, reservedUsd: 0, availableUsd: 3 } }, "Wallet insufficiente: hold $4.45, disponibile $3.00."],
    ["a real start without a fee policy", { fee: null, holdUsd: null }, kMoneyUnknown],
    ["a real start with a NaN hold", { holdUsd: NaN }, kMoneyUnknown],
    ["a real start without a wallet", { wallet: null }, kMoneyUnknown],
    ["a real start with an unreadable available amount", { wallet: { balanceUsd: 5, reservedUsd: 0, availableUsd: null } }, kMoneyUnknown],
    ["a simulation without money figures", { real: false, fee: null, holdUsd: null, wallet: null }, null],
    ["a recipe changed since the search", { searchedRecipeId: "other" }, kRecipeChanged],
    ["a blocked recipe", { blocked: "Recipe bloccata per l'avvio." }, "Recipe bloccata per l'avvio."],
    ["a real start on a row that cannot be started", { offer: readOffer({ offer_id: "do-1" }, "digitalocean")! }, kNotLaunchable],
    ["a simulation on a row that cannot be started", { real: false, offer: readOffer({ offer_id: "do-1" }, "digitalocean")! }, null],
  ] as const)("%s", (_n, over, want) => {
    expect(startRefusal(check(over as Partial<StartCheck>))).toBe(want);
  });

  it("asks for confirmation for real starts and every Qwen3-TTS start; only Qwen3-TTS asks for the licence", () => {
    expect([needsConfirmation(true, recipe), needsConfirmation(false, recipe), needsConfirmation(false, qwen)]).toEqual([true, false, true]);
    expect([needsSpeechAcceptance(recipe), needsSpeechAcceptance(qwen)]).toEqual([false, true]);
  });
});

describe("create request", () => {
  it("a real start sends every member", () => {
    expect(createBody({ recipe, offer, real: true, providerUsdH: 2, speechLicenseAccepted: false })).toEqual({
      recipe_id: "llama-8b-vast",
      offer_id: "vast-123",
      provider_usd_h: 2,
      local_port: 8788,
      dry_run: false,
      machine: "m-4711",
      weight_source: "nas",
    });
  });

  it("a simulation uses the synthetic offer; Qwen3-TTS carries the accepted licence", () => {
    expect(createBody({ recipe: qwen, offer, real: false, providerUsdH: 2, speechLicenseAccepted: true })).toEqual({
      recipe_id: "qwen3-tts-1.7b-vast",
      offer_id: "synth-qwen3-tts-1.7b-vast",
      provider_usd_h: 2,
      local_port: 8788,
      dry_run: true,
      speech_license_accepted: true,
    });
  });

  it.each([[{ id: 7 }, 7], [{ id: "12" }, 12]])("answer %j gives id %d", (a, id) => expect(createdId(a)).toBe(id));
  it.each([[{}], [{ id: 0 }], [{ id: "x" }], [null], [[{ id: 3 }]]])("answer %j has no usable id", (a) => {
    expect(() => createdId(a)).toThrow(kNoSessionId);
  });
});

describe("monitoring", () => {
  const s = (v: Record<string, unknown>) => readSession({ id: 5, ...v })!;

  it("polls every 2 s up to 7200 times for a real start, every 0.7 s up to 90 for a simulation", () => {
    expect(monitorPlan(true)).toEqual({ everyMs: 2000, maxRounds: 7200 });
    expect(monitorPlan(false)).toEqual({ everyMs: 700, maxRounds: 90 });
  });

  it.each([
    ["a starting simulation on an even round", false, { status: "provisioning" }, 2, true],
    ["a starting simulation on an odd round", false, { status: "probing" }, 3, false],
    ["a running simulation not yet ready", false, { status: "running", publish_ready: false }, 4, true],
    ["a ready simulation", false, { status: "running", publish_ready: true }, 4, false],
    ["a real start whatever its status", true, { status: "running", publish_ready: true }, 6, true],
    ["a real start on an odd round", true, { status: "creating" }, 1, false],
  ])("progress for %s: %s", (_n, real, v, round, want) => {
    expect(wantsProgress(real, s(v), round)).toBe(want);
  });

  it.each([
    [{ status: "failed", error: "nessun host" }, { kind: "failed", text: "Fallita: nessun host" }],
    [{ status: "stopped" }, { kind: "failed", text: "Fallita: stopped" }],
    [{ status: "running", publish_ready: true }, { kind: "ready" }],
    [{ status: "running", application_url: "https://app.example" }, { kind: "ready" }],
    [{ status: "running", publish_ready: false }, null],
    [{ status: "probing", publish_ready: true }, null],
  ])("%j ends as %j", (v, end) => {
    expect(monitorEnd(s(v))).toEqual(end);
  });

  it("an application without an address is not ready", () => expect(isReady(s({ status: "running", application_url: " " }))).toBe(false));

  it("turns events into log lines", () => {
    expect(eventLines(s({ events: ["creato", { at: "12:00", kind: "info", message: "provisioning" }, { nothing: 1 }, 4] }))).toEqual([
      "creato",
      "12:00 info provisioning",
    ]);
  });
});
