import { afterEach, describe, expect, it, vi } from "vitest";
import { acceptExternalUrl, kInvalidUrl } from "../src/logic/links";
import { Native } from "../src/native";

describe("external link acceptance", () => {
  it.each([
    ["https://example.org/path?q=1", "https://example.org/path?q=1"],
    ["http://127.0.0.1:8787", "http://127.0.0.1:8787/"],
    ["  HTTPS://Example.ORG  ", "https://example.org/"],
  ])("accepts %j", (raw, want) => expect(acceptExternalUrl(raw)).toBe(want));

  it.each(["javascript:alert(1)", "file:///etc/passwd", "ftp://example.org/", "mailto:a@b.c", "data:text/html,x", "/relative", "", "http://", "vscode://x"])(
    "refuses %j with the fixed message",
    (raw) => expect(() => acceptExternalUrl(raw)).toThrow(kInvalidUrl),
  );
});

describe("opening external links", () => {
  afterEach(() => vi.restoreAllMocks());

  it("in desktop mode asks the backend to open the checked address", async () => {
    const handler = { postMessage: vi.fn(async () => ({ ok: true, result: null })) };
    await new Native({ mode: "window", token: null, handler }).openExternal("https://example.org");
    expect(handler.postMessage).toHaveBeenCalledWith({ cmd: "open_url", args: { url: "https://example.org/" } });
  });

  it("in web mode opens a new tab without opener", async () => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    await new Native({ mode: "web", token: null }).openExternal("http://example.org/x");
    expect(open).toHaveBeenCalledWith("http://example.org/x", "_blank", "noopener");
  });

  it("refuses other schemes before anything is opened", async () => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    const handler = { postMessage: vi.fn() };
    await expect(new Native({ mode: "window", token: null, handler }).openExternal("file:///etc/passwd")).rejects.toThrow(kInvalidUrl);
    await expect(new Native({ mode: "web", token: null }).openExternal("javascript:void(0)")).rejects.toThrow(kInvalidUrl);
    expect(handler.postMessage).not.toHaveBeenCalled();
    expect(open).not.toHaveBeenCalled();
  });
});
