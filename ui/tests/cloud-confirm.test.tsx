import { afterEach, describe, expect, it } from "vitest";
import { confirmStart } from "../src/views/cloud";
import { effectiveFilters, kEmptyForm, priceOf, readFeePolicy, readOffer } from "../src/logic/offers";
import { normaliseRecipe } from "../src/logic/recipe";

afterEach(() => {
  document.body.innerHTML = "";
});

const fee = readFeePolicy({ fee_policy: { margin_pct: 0.15, activation_fee_usd: 1, min_hours: 1, safety_factor: 1.5 } });
const offer = readOffer({ offer_id: "vast-1", gpu_name: "RTX 4090", num_gpus: 1, usd_h: 2 }, "vast")!;

const settle = () => new Promise((r) => setTimeout(r, 0));

function details(recipe: ReturnType<typeof normaliseRecipe>, real: boolean, speechAcceptance: boolean) {
  return { real, recipe: recipe!, offer, filters: effectiveFilters(kEmptyForm, recipe), price: priceOf(2, fee), speechAcceptance };
}

function button(name: string): HTMLButtonElement {
  const b = [...document.querySelectorAll("dialog button")].find((x) => x.textContent === name);
  if (!b) throw new Error(`no button ${name}`);
  return b as HTMLButtonElement;
}

describe("start confirmation", () => {
  it("shows the hold and the provider price; confirming a real start answers without speech terms", async () => {
    const r = normaliseRecipe({ id: "llm", launch: "vast", inference_server: { name: "vLLM" } });
    const answer = confirmStart(details(r, true, false));
    await settle();
    const text = document.querySelector("dialog")!.textContent!;
    expect(text).toContain("$4.45");
    expect(text).toContain("$2.00/h");
    expect(text).toContain("vLLM");
    button("Avvia e addebita").click();
    expect(await answer).toEqual({ speechAccepted: false });
  });

  it("Qwen3-TTS cannot be confirmed until the licence and GPU costs are accepted", async () => {
    const r = normaliseRecipe({ id: "qwen3-tts-vast", launch: "vast", speech: { runtime: "qwen3_tts" } });
    const answer = confirmStart(details(r, false, true));
    await settle();
    const start = button("Avvia simulazione");
    expect(start.disabled).toBe(true);
    const box = document.querySelector<HTMLInputElement>("dialog input[type=checkbox]")!;
    box.click();
    await settle();
    expect(start.disabled).toBe(false);
    start.click();
    expect(await answer).toEqual({ speechAccepted: true });
  });

  it("cancelling answers null", async () => {
    const answer = confirmStart(details(normaliseRecipe({ id: "llm", launch: "vast" }), true, false));
    await settle();
    button("Annulla").click();
    expect(await answer).toBeNull();
  });
});
