import { describe, expect, it } from "vitest";
import { chooseLanguage } from "../src/logic/lang";

describe("language choice", () => {
  it.each([
    ["it", "en-US", "it"],
    ["en", "it-IT", "en"],
    [null, "it-IT", "it"],
    [null, "it", "it"],
    [null, "IT-ch", "it"],
    [null, "en-GB", "en"],
    [null, "de", "en"],
    [null, undefined, "en"],
    ["fr", "it-IT", "it"],
    ["", "fr", "en"],
  ])("stored %j, browser %j gives %s", (stored, browser, want) => {
    expect(chooseLanguage(stored as string | null, browser)).toBe(want);
  });
});
