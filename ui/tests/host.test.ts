import { describe, expect, it } from "vitest";
import { forHost, isMacHost } from "../src/logic/host";
import { english } from "../src/i18n/phrases";
import { translatePhrase } from "../src/i18n/translate";

const safariMac = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15";
const webkitGtk = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";
const chromeWin = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";

describe("which host the page runs on", () => {
  it.each([
    ["the Mac's web view", safariMac, "MacIntel", "", true],
    ["WebKitGTK on Linux", webkitGtk, "Linux x86_64", "", false],
    ["Chromium on Windows", chromeWin, "Win32", "Windows", false],
    ["client hints win over the user agent", safariMac, "MacIntel", "Linux", false],
    ["client hints say macOS", chromeWin, "", "macOS", true],
    ["only the user agent", safariMac, "", "", true],
    ["nothing known", "", "", "", false],
  ])("%s", (_, ua, platform, hint, mac) => {
    expect(isMacHost(ua, platform, hint)).toBe(mac);
  });

  it.each([
    ["Locale (questo Mac)", false, "Locale (questo computer)"],
    ["Locale (questo Mac)", true, "Locale (questo Mac)"],
    ["modelli su questo Mac e questo Mac ancora", false, "modelli su questo computer e questo computer ancora"],
    ["**Local (this Mac)**", false, "**Local (this computer)**"],
    ["restano sul Mac", false, "restano sul Mac"],
    ["questo Macintosh", false, "questo Macintosh"],
  ])("%j on a Mac=%s reads %j", (text, mac, want) => {
    expect(forHost(text, mac)).toBe(want);
  });

  it("both labels have their English", () => {
    expect(translatePhrase("Locale (questo Mac)", english)).toBe("Local (this Mac)");
    expect(translatePhrase("Locale (questo computer)", english)).toBe("Local (this computer)");
  });
});
