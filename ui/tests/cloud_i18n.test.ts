import { describe, expect, it } from "vitest";
import cloudSource from "../src/views/cloud.tsx?raw";
import sessionsSource from "../src/views/sessions.tsx?raw";
import panelSource from "../src/views/session_panel.tsx?raw";
import { gatewayFailure, kCheckingWallet, kCreating, kStopFailed, kStopped } from "../src/flows/cloud";
import { english } from "../src/i18n/phrases";
import { translatePhrase } from "../src/i18n/translate";
import {
  kCreateInFlight,
  kMoneyUnknown,
  kNoRecipe,
  kNoSessionId,
  kNotLaunchable,
  kRecipeChanged,
  monitorEnd,
  monitorTimeout,
  walletMessage,
} from "../src/logic/launch";
import {
  countsLine,
  emptyAnswer,
  filtersLine,
  kNotLaunchableNote,
  kProviderChoices,
  kStubNote,
  launchBlock,
  softLabel,
  type Filters,
} from "../src/logic/offers";
import { normaliseRecipe } from "../src/logic/recipe";
import { consumption, kArchivedChoices, kPeriods, stopLines } from "../src/logic/remote_sessions";
import { readSession } from "../src/logic/session";
import { kFeeMissing } from "../src/views/cloud";

const filters: Filters = { gpuClass: "24gb", gpuName: "RTX 4090", numGpus: 2, minVramGb: 24, minRamGb: 32, minCpuCores: 8, minDiskGb: 100, minPcieGbs: 12 };

function logicTexts(): string[] {
  const s = readSession({ id: 7, customer_usd_h: 2.3, provider_usd_h: 2, t_start: "2027-01-01T10:00:00Z" })!;
  const c = consumption(s, Date.parse("2027-01-01T11:30:00Z"));
  return [
    ...kProviderChoices.map((p) => p.label),
    kStubNote,
    kNotLaunchableNote,
    countsLine({ shown: 3, fromMarket: 10, overBudget: 4, belowThresholds: 1 }),
    ...emptyAnswer({ shown: 0, fromMarket: 0, overBudget: 0, belowThresholds: 0 }, ["pochi host"], "recipe_id=r"),
    softLabel(["VRAM", "RAM", "CPU", "disco"]),
    filtersLine(filters),
    filtersLine({ ...filters, gpuClass: null, gpuName: null }),
    filtersLine({ gpuClass: null, gpuName: null, numGpus: null, minVramGb: null, minRamGb: null, minCpuCores: null, minDiskGb: null, minPcieGbs: null }),
    launchBlock(normaliseRecipe({ id: "x", launch_blocked: true })!)!,
    launchBlock(normaliseRecipe({ id: "x", launch_blocked: true, launch_blocked_reason: "licenza" })!)!,
    walletMessage(4.45, 3),
    kMoneyUnknown,
    kRecipeChanged,
    kNotLaunchable,
    kNoRecipe,
    kCreateInFlight,
    kNoSessionId,
    monitorTimeout(90),
    (monitorEnd(readSession({ id: 1, status: "failed", error: "no host" })!) as { text: string }).text,
    `Sessione #7: ${(monitorEnd(readSession({ id: 1, status: "failed", error: "no host" })!) as { text: string }).text}`,
    `Sessione #7: ${monitorTimeout(90)}`,
    kCheckingWallet,
    kCreating,
    gatewayFailure("Gateway non pronto su :8807"),
    kStopFailed(7, "502: x", true),
    kStopFailed(7, "502: x", false),
    kStopped(7),
    ...stopLines(s, c, { balanceUsd: 10, reservedUsd: 1, availableUsd: 9 }),
    ...stopLines(s, c, null),
    ...kPeriods.map((p) => p.label),
    ...kArchivedChoices.map((a) => a.label),
    kFeeMissing,
  ];
}

/** Italian texts written straight into the views: JSX text, read attributes, and string choices. */
function viewTexts(source: string): string[] {
  const out: string[] = [];
  for (const m of source.matchAll(/>\s*([^<>{}]*[A-Za-zÀ-ÿ][^<>{}]*?)\s*</g)) out.push(m[1]!);
  for (const m of source.matchAll(/(?:title|placeholder|aria-label|label)[=:]\s*"([^"]+)"/g)) out.push(m[1]!);
  for (const m of source.matchAll(/\?\s*"([^"]+)"\s*:\s*"([^"]+)"/g)) out.push(m[1]!, m[2]!);
  for (const m of source.matchAll(/(?:toast|showMessage|newPanel)\(\s*`([^`]+)`/g)) out.push(m[1]!.replace(/\$\{[^}]+\}/g, "7"));
  for (const m of source.matchAll(/\{`([^`]+)`\}/g)) out.push(m[1]!.replace(/\$\{[^}]+\}/g, "7"));
  return out
    .map((t) => t.replace(/\s+/g, " ").trim())
    .filter((t) => /[a-zà-ÿ]{2}/i.test(t) && !/[=;()]/.test(t) && !kNotText.test(t) && !kSameInEnglish.has(t));
}

/** Class names, roles and code the patterns above also catch. */
const kNotText = /^(?:btn\b|badge\b|form-message\b|error$|ok$|info$|alert$|status$|Promise$|[\w]+(?:\.[\w]+)+$)/;
/** Technical words that read the same in English. */
const kSameInEnglish = new Set(["GPU", "VRAM", "RAM", "vCPU", "PCIe", "Hold", "Gateway:"]);

describe("cloud and sessions texts in English", () => {
  it("every text the rules and flows produce has an English rendering", () => {
    const missing = [...new Set(logicTexts())].filter((t) => translatePhrase(t, english) === null);
    expect(missing).toEqual([]);
  });

  it.each([
    ["cloud view", cloudSource],
    ["sessions view", sessionsSource],
    ["session panel", panelSource],
  ])("every text written in the %s has an English rendering", (_n, source) => {
    const texts = [...new Set(viewTexts(source))];
    expect(texts.length).toBeGreaterThan(10);
    expect(texts.filter((t) => translatePhrase(t, english) === null)).toEqual([]);
  });

  it.each([
    ["Wallet insufficiente: hold $4.45, disponibile $3.00.", "Insufficient wallet: hold $4.45, available $3.00."],
    ["soft: VRAM, disco", "soft: VRAM, disk"],
    ["classe 24gb, GPU RTX 4090, 2 GPU, disco ≥ 100 GB", "class 24gb, GPU RTX 4090, 2 GPU, disk ≥ 100 GB"],
    ["Tariffa: margine 15%, attivazione $1.00, ore minime 1, fattore di sicurezza 1.5", "Fees: margin 15%, activation $1.00, minimum hours 1, safety factor 1.5"],
    ["$n/d/h", "$n/a/h"],
    ["prompt 812.0 tok/s · generazione n/d tok/s · 3 misure", "prompt 812.0 tok/s · generation n/a tok/s · 3 measurements"],
    ["Saldo stimato dopo l'arresto: $n/d", "Estimated balance after stopping: $n/a"],
  ])("%s", (it_, en) => expect(translatePhrase(it_, english)).toBe(en));
});
