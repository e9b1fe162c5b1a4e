import { describe, expect, it } from "vitest";
import {
  acceptAppAddress,
  acceptBaseUrl,
  appStatusLine,
  emptyForm,
  formDisabled,
  healthProbeAddress,
  kH3Licence,
  kPortRange,
  needsH3Licence,
  validateForm,
  withoutKeys,
  type AppForm,
  type LocalApplicationStatus,
} from "../src/logic/local_app";

function form(p: Partial<AppForm> = {}): AppForm {
  return {
    ...emptyForm(),
    planner: { baseUrl: "https://api.example.org/v1", model: "planner-x", apiKey: "sk-p" },
    video: { baseUrl: "http://localhost:11434/v1", model: "acme-video", apiKey: "" },
    tts: { baseUrl: "http://127.0.0.1:8789", model: "piper", apiKey: "sk-t" },
    ...p,
  };
}

describe("configurator base address", () => {
  it.each([
    ["https://api.example.org/v1", true],
    ["  https://api.example.org/v1  ", true],
    ["http://localhost:11434/v1", true],
    ["http://LOCALHOST:11434", true],
    ["http://127.0.0.1:8000", true],
    ["http://127.9.8.7", true],
    ["http://[::1]:8000/v1", true],
    ["http://host.docker.internal:1234", true],
    ["https://10.0.0.5:8443", true],
    ["http://192.168.1.10:8000", false],
    ["http://example.org", false],
    ["http://128.0.0.1", false],
    ["ftp://example.org", false],
    ["https://user:pw@example.org", false],
    ["https://user@example.org", false],
    ["https://@example.org", false],
    ["https://example.org/v1?x=1", false],
    ["https://example.org/v1?", false],
    ["https://example.org/v1#frag", false],
    ["https://example.org:0/v1", false],
    ["https://exa mple.org", false],
    ["https://example.org/a b", false],
    ["https:example.org", false],
    ["example.org", false],
    ["", false],
  ])("%j → %j", (url, ok) => expect(acceptBaseUrl(url)).toBe(ok));
});

describe("H3 licence", () => {
  it.each([
    ["acme-H3-large", true],
    ["h3", true],
    ["vendor/h3_video", true],
    ["H3.1", true],
    ["acme-h30", false],
    ["h3x-video", false],
    ["ah3-video", false],
    ["", false],
  ])("%j needs the licence: %j", (model, want) => expect(needsH3Licence(model)).toBe(want));
});

describe("configurator validation", () => {
  const bad = (role: string) => `${role}: specifica modello e URL base HTTPS (HTTP solo locale), senza credenziali, query o fragment.`;

  it.each<[string, Partial<AppForm>, string | null]>([
    ["a valid form", {}, null],
    ["planner without model", { planner: { baseUrl: "https://a.org", model: "  ", apiKey: "" } }, bad("Planner")],
    ["video on the local network", { video: { baseUrl: "http://192.168.1.4:8000", model: "v", apiKey: "" } }, bad("Video")],
    ["tts with a query", { tts: { baseUrl: "https://t.org/?k=1", model: "t", apiKey: "" } }, bad("TTS")],
    ["H3 video without the tick", { video: { baseUrl: "https://v.org", model: "acme-H3-large", apiKey: "" } }, kH3Licence],
    ["H3 video with the tick", { video: { baseUrl: "https://v.org", model: "acme-H3-large", apiKey: "" }, licenseConfirmed: true }, null],
    ["h30 needs no tick", { video: { baseUrl: "https://v.org", model: "acme-h30", apiKey: "" } }, null],
    ["port 0", { port: "0" }, kPortRange],
    ["port 65536", { port: "65536" }, kPortRange],
    ["port not a number", { port: "80a" }, kPortRange],
    ["port with a decimal", { port: "8765.5" }, kPortRange],
    ["port empty", { port: "" }, kPortRange],
    ["port 65535", { port: "65535" }, null],
    // The first failing check wins: the roles come before the licence and the port.
    ["several faults", { planner: { baseUrl: "x", model: "", apiKey: "" }, video: { baseUrl: "https://v.org", model: "h3", apiKey: "" }, port: "0" }, bad("Planner")],
    ["licence before port", { video: { baseUrl: "https://v.org", model: "h3", apiKey: "" }, port: "0" }, kH3Licence],
  ])("%s", (_, p, message) => {
    const v = validateForm(form(p));
    if (message === null) expect(v.ok).toBe(true);
    else expect(v).toEqual({ ok: false, message });
  });

  it("sends the trimmed addresses, models and voice, the keys as typed, and no voice when empty", () => {
    const v = validateForm(
      form({
        planner: { baseUrl: " https://a.org/v1 ", model: " m1 ", apiKey: " k 1 " },
        ttsVoice: "  it_IT-paola-medium ",
        port: " 8800 ",
        licenseConfirmed: true,
      }),
    );
    expect(v.ok && v.config).toEqual({
      app_id: "video-sales-agent",
      port: 8800,
      planner: { base_url: "https://a.org/v1", model: "m1", api_key: " k 1 " },
      video: { base_url: "http://localhost:11434/v1", model: "acme-video", api_key: "" },
      tts: { base_url: "http://127.0.0.1:8789", model: "piper", api_key: "sk-t" },
      tts_voice: "it_IT-paola-medium",
      license_confirmed: true,
    });
    const none = validateForm(form({ ttsVoice: "   " }));
    expect(none.ok && none.config.tts_voice).toBeNull();
  });

  it("erases every key and nothing else", () => {
    const f = form();
    const clean = withoutKeys(f);
    expect([clean.planner.apiKey, clean.video.apiKey, clean.tts.apiKey]).toEqual(["", "", ""]);
    expect({ ...clean, planner: f.planner, video: f.video, tts: f.tts }).toEqual(f);
    expect(clean.planner.baseUrl).toBe(f.planner.baseUrl);
    expect(f.planner.apiKey).toBe("sk-p");
  });
});

const status = (p: Partial<LocalApplicationStatus>): LocalApplicationStatus => ({
  installed: false,
  running: false,
  status: "not_installed",
  url: null,
  message: null,
  inference_validated: false,
  ...p,
});

describe("configurator status", () => {
  it.each<[string, LocalApplicationStatus, number | null, string]>([
    ["nothing installed", status({}), null, "Immagine non installata. Container non attivo. Stato: not_installed."],
    [
      "running",
      status({ installed: true, running: true, status: "running", url: "http://127.0.0.1:8765", message: "Container avviato; disponibilita UI e inferenza non verificate." }),
      null,
      "Immagine installata (non i modelli). Container attivo. Stato: running. Container avviato; disponibilita UI e inferenza non verificate. UI: http://127.0.0.1:8765",
    ],
    [
      "building, waited 12.7 s",
      status({ status: "building", message: "Build Docker dal bundle corrente." }),
      12.7,
      "Immagine non installata. Container non attivo. Stato: building. Build Docker dal bundle corrente. Attesa: 12 s.",
    ],
  ])("%s", (_, s, wait, line) => expect(appStatusLine(s, wait)).toBe(line));

  it.each([
    [null, false, false],
    [status({ status: "running" }), false, false],
    [status({ status: "error" }), false, false],
    [status({ status: "running" }), true, true],
    [status({ status: "checking" }), false, true],
    [status({ status: "building" }), false, true],
    [status({ status: "starting" }), false, true],
    [status({ status: "stopping" }), false, true],
  ])("form disabled for %j while operating=%j: %j", (s, op, want) => expect(formDisabled(s, op)).toBe(want));

  it.each([
    ["http://127.0.0.1:8765", "http://127.0.0.1:8765/"],
    ["http://127.0.0.1:8765/", "http://127.0.0.1:8765/"],
    ["http://127.0.0.1", null],
    ["http://127.0.0.1:80", "http://127.0.0.1:80/"], // written out, so explicit
    ["http://127.0.0.1:0", null],
    ["http://127.0.0.1:65536", null],
    ["http://localhost:8765", null],
    ["https://127.0.0.1:8765", null],
    ["http://127.0.0.1:8765/ui", null],
    ["http://u@127.0.0.1:8765", null],
    ["http://127.0.0.1:8765/?a", null],
    [null, null],
  ])("application address %j → %j", (url, want) => expect(acceptAppAddress(url)).toBe(want));

  it("probes health only for a running container at an accepted address with no operation running", () => {
    const up = status({ running: true, status: "running", url: "http://127.0.0.1:8765" });
    expect(healthProbeAddress(up, false)).toBe("http://127.0.0.1:8765/api/health");
    expect(healthProbeAddress(up, true)).toBeNull();
    expect(healthProbeAddress({ ...up, running: false }, false)).toBeNull();
    expect(healthProbeAddress({ ...up, url: "http://0.0.0.0:8765" }, false)).toBeNull();
  });
});
