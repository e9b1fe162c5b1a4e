import { describe, expect, it } from "vitest";
import {
  cardButtons,
  cardRunning,
  installCall,
  kCards,
  listedVoices,
  readSpeechStatus,
  speechEndpoint,
  startCall,
  statusKnown,
  statusReadOverdue,
  stopCall,
  waitExpired,
  type BackendStatus,
  type CardInputs,
} from "../src/logic/speech";

const [PIPER, QWEN17, QWEN06] = kCards as [(typeof kCards)[0], (typeof kCards)[0], (typeof kCards)[0]];
const MIN = 60_000;

const hw = { host_os: "linux", docker_local: true, docker_ram_bytes: 8 * 1024 ** 3, nvidia_runtime: true, nvidia_toolkit: true, gpu0_vram_mib: 10240 };

function piper(p: Partial<BackendStatus> = {}): BackendStatus {
  return {
    backend: "piper",
    model_id: null,
    hardware: hw,
    local_supported: true,
    reason: null,
    installed: true,
    running: false,
    url: null,
    status: "stopped",
    busy: false,
    message: null,
    voices: [
      { id: "it_IT-paola-medium", name: "Paola", language: "it_IT", installed: true },
      { id: "en_GB-alan-medium", name: "Alan", language: "en_GB", installed: false },
    ],
    models: [],
    inference_validated: false,
    ...p,
  };
}

function qwen(p: Partial<BackendStatus> = {}): BackendStatus {
  return {
    ...piper(),
    backend: "qwen3_tts",
    model_id: "qwen3-tts-customvoice-1.7b",
    voices: [],
    // 10 GiB of VRAM: the 0.6b model fits, the 1.7b does not.
    models: [
      { model_id: "qwen3-tts-customvoice-1.7b", local_supported: false, reason: "Qwen locale richiede …", installed: false },
      { model_id: "qwen3-tts-customvoice-0.6b", local_supported: true, reason: null, installed: true },
    ],
    ...p,
  };
}

const inputs = (status: BackendStatus | null, p: Partial<CardInputs> = {}): CardInputs => ({ status, operating: false, licence: true, voice: "en_GB-alan-medium", ...p });

describe("speech status answer", () => {
  it("needs one status per backend", () => {
    expect(readSpeechStatus([piper(), qwen()])?.qwen3_tts.models).toHaveLength(2);
    expect(readSpeechStatus([piper()])).toBeNull();
    expect(readSpeechStatus({})).toBeNull();
  });

  it("treats a status that never reached Docker as unknown", () => {
    const down = piper({ status: "error", hardware: { ...hw, docker_local: false }, installed: false, local_supported: false, message: "Daemon Docker locale non disponibile." });
    expect(statusKnown(down)).toBe(false);
    expect(cardButtons(PIPER, inputs(down))).toEqual({ install: false, start: false, stop: false });
    expect(statusKnown(piper({ status: "unknown" }))).toBe(false);
    expect(statusKnown(null)).toBe(false);
    // A failed operation with Docker reachable is known: stop stays offered.
    expect(cardButtons(PIPER, inputs(piper({ status: "error", message: "Build speech fallita" })))).toMatchObject({ stop: true });
  });
});

describe("speech card buttons", () => {
  it.each<[string, (typeof kCards)[0], CardInputs, { install: boolean; start: boolean; stop: boolean }]>([
    ["piper: a voice not yet installed, licence ticked", PIPER, inputs(piper()), { install: true, start: true, stop: true }],
    ["piper: without the licence tick", PIPER, inputs(piper(), { licence: false }), { install: false, start: true, stop: true }],
    ["piper: the chosen voice is installed already", PIPER, inputs(piper(), { voice: "it_IT-paola-medium" }), { install: false, start: true, stop: true }],
    ["piper: no voice chosen", PIPER, inputs(piper(), { voice: "" }), { install: false, start: true, stop: true }],
    ["piper: a voice not in the list", PIPER, inputs(piper(), { voice: "xx_XX-evil" }), { install: false, start: true, stop: true }],
    ["piper: no voice installed yet", PIPER, inputs(piper({ voices: [], installed: false, status: "not_installed" })), { install: true, start: false, stop: true }],
    ["piper: running", PIPER, inputs(piper({ running: true, status: "running" })), { install: false, start: false, stop: true }],
    ["piper: not supported here", PIPER, inputs(piper({ local_supported: false })), { install: false, start: false, stop: true }],
    ["piper: an operation of this page runs", PIPER, inputs(piper(), { operating: true }), { install: false, start: false, stop: false }],
    ["piper: busy elsewhere", PIPER, inputs(piper({ busy: true, status: "downloading" })), { install: false, start: false, stop: false }],
    ["qwen 0.6b: supported and installed", QWEN06, inputs(qwen()), { install: false, start: true, stop: true }],
    ["qwen 1.7b: not supported here", QWEN17, inputs(qwen()), { install: false, start: false, stop: true }],
    [
      "qwen 0.6b: supported, not installed (unverified)",
      QWEN06,
      inputs(qwen({ installed: false, status: "not_installed", models: [{ model_id: "qwen3-tts-customvoice-0.6b", local_supported: true, reason: null, installed: null }] })),
      { install: true, start: false, stop: true },
    ],
    ["qwen 0.6b: the 1.7b container runs", QWEN06, inputs(qwen({ running: true, status: "running" })), { install: false, start: false, stop: true }],
  ])("%s", (_, card, i, want) => expect(cardButtons(card, i)).toEqual(want));

  it("shows a Qwen container as running only on its own model's card", () => {
    const s = qwen({ running: true, model_id: "qwen3-tts-customvoice-0.6b" });
    expect([cardRunning(s, QWEN17), cardRunning(s, QWEN06)]).toEqual([false, true]);
  });

  it("sends the card's commands with consent and the model where it belongs", () => {
    expect(installCall(PIPER, "it_IT-paola-medium")).toEqual({ cmd: "speech_install_voice", args: { voiceId: "it_IT-paola-medium", acceptLicense: true } });
    expect(installCall(QWEN06, "")).toEqual({ cmd: "speech_install_model", args: { modelId: "qwen3-tts-customvoice-0.6b", acceptLicense: true } });
    expect(startCall(PIPER)).toEqual({ cmd: "speech_start", args: { backend: "piper" } });
    expect(startCall(QWEN17)).toEqual({ cmd: "speech_start", args: { backend: "qwen3_tts", modelId: "qwen3-tts-customvoice-1.7b" } });
    expect(stopCall(QWEN06)).toEqual({ cmd: "speech_stop", args: { backend: "qwen3_tts" } });
  });
});

describe("speech waits", () => {
  it.each<["install" | "start" | "stop", number, boolean]>([
    ["stop", 3 * MIN - 1, false],
    ["stop", 3 * MIN, true],
    ["start", 3 * MIN, false],
    ["start", 45 * MIN - 1, false],
    ["start", 45 * MIN, true],
    ["install", 45 * MIN, true],
  ])("%s after %d ms: expired %j", (kind, elapsed, want) => expect(waitExpired(kind, 1000, 1000 + elapsed)).toBe(want));

  it("notices a status read still open after 10 minutes", () => {
    expect(statusReadOverdue(0, 10 * MIN - 1)).toBe(false);
    expect(statusReadOverdue(0, 10 * MIN)).toBe(true);
    expect(statusReadOverdue(null, 99 * MIN)).toBe(false);
  });
});

describe("speech endpoint and voices", () => {
  it.each([
    ["http://127.0.0.1:8789", true, "http://127.0.0.1:8789/v1"],
    ["http://127.0.0.1:8790/", true, "http://127.0.0.1:8790/v1"],
    ["http://127.0.0.1:8789", false, null],
    ["http://0.0.0.0:8789", true, null],
    ["http://127.0.0.1", true, null],
    ["http://127.0.0.1:8789/v1", true, null],
  ])("%j running=%j → %j", (url, running, want) => expect(speechEndpoint(piper({ url, running }))).toBe(want));

  it("lists Piper's installed voices only", () => {
    const answer = { model: "piper", voices: [{ id: "it_IT-paola-medium", installed: true }, { id: "en_GB-alan-medium", installed: false }, { id: "", installed: true }, { id: "x".repeat(513), installed: true }, { id: 5 }] };
    expect(listedVoices(PIPER, answer)).toEqual(["it_IT-paola-medium"]);
    expect(listedVoices(PIPER, { ...answer, model: "qwen3-tts-customvoice-0.6b" })).toEqual([]);
  });

  it("lists Qwen's voices not marked uninstalled, only for the card's model", () => {
    const answer = { model: "qwen3-tts-customvoice-0.6b", voices: [{ id: "Vivian" }, { id: "Ryan", installed: true }, { id: "Eric", installed: false }, { id: "x".repeat(512) }] };
    expect(listedVoices(QWEN06, answer)).toEqual(["Vivian", "Ryan", "x".repeat(512)]);
    expect(listedVoices(QWEN17, answer)).toEqual([]);
    expect(listedVoices(QWEN06, null)).toEqual([]);
  });
});
