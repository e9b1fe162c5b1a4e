import { describe, expect, it } from "vitest";
import {
  checkAnswer,
  confirmCheck,
  destinationText,
  failureVerdict,
  installEnabled,
  kFailureSuffix,
  kIncoherent,
  kPreflightExpired,
  preflightFresh,
  sshTarget,
  type AgentEnvironmentStatus,
  type InstallInputs,
  type Preflight,
  type Target,
} from "../src/logic/agent_env";

describe("SSH destination", () => {
  const ok = (host: string, user = "deploy", port = "22") => sshTarget({ host, user, port });

  it.each([
    ["192.168.1.10", true],
    ["0.0.0.0", true],
    ["255.255.255.255", true],
    ["gpu.example.org", true],
    ["GPU.Example.ORG", true],
    ["a-b.c1.example", true],
    ["x.y", true],
    [`${"a".repeat(63)}.org`, true],
    [`${"a".repeat(64)}.org`, false],
    [`${"a.".repeat(125)}abc`, true], // 253 characters
    [`${"a.".repeat(125)}abcd`, false], // 254 characters
    ["localhost", false],
    ["10.0.0", false],
    ["1.2.3.4.5", false],
    ["256.1.1.1", false],
    ["01.2.3.4", false],
    ["1.2.3.04", false],
    ["::1", false],
    ["[::1]", false],
    ["-a.example.org", false],
    ["a-.example.org", false],
    ["a..example.org", false],
    ["example.123", false],
    ["exa_mple.org", false],
    ["gpu.example.org ", false],
    ["gpu .example.org", false],
    ["", false],
  ])("host %j: %j", (host, valid) => expect(ok(host) !== null).toBe(valid));

  it.each([
    ["root", true],
    ["_svc-1", true],
    ["a".repeat(32), true],
    ["a".repeat(33), false],
    ["1user", false],
    ["a.b", false],
    ["", false],
    ["ro ot", false],
  ])("user %j: %j", (user, valid) => expect(ok("h.example.org", user) !== null).toBe(valid));

  it.each([
    ["22", true],
    ["1", true],
    ["65535", true],
    ["0", false],
    ["65536", false],
    ["-1", false],
    ["2 2", false],
    [" 22", false],
    ["22.0", false],
    ["", false],
  ])("port %j: %j", (port, valid) => expect(ok("h.example.org", "u", port) !== null).toBe(valid));

  it("sends the host in lower case and a numeric port", () => {
    expect(ok("GPU.Example.Org", "Ada", "2222")).toEqual({ kind: "ssh", host: "gpu.example.org", user: "Ada", port: 2222 });
  });

  it("names the destination in the confirmation", () => {
    expect(destinationText({ kind: "local" })).toBe("Docker locale su questo computer");
    expect(destinationText({ kind: "ssh", host: "h.example.org", user: "ada", port: 22 })).toBe("ada@h.example.org:22 (Docker Linux esistente)");
  });
});

const LOCAL: Target = { kind: "local" };
const SSH: Target = { kind: "ssh", host: "h.example.org", user: "ada", port: 22 };
const WANT = { agentId: "agno", target: LOCAL, version: "3.1.10" };
const IMAGE = `sha256:${"a".repeat(64)}`;

function answer(p: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    agent_id: "agno",
    name: "Agno",
    version: "3.1.10",
    target: { kind: "local" },
    installed: false,
    image_id: null,
    status: "not_installed",
    busy: false,
    configuration_required: true,
    agent_running: null,
    error: null,
    message: "Immagine assente; nessuna installazione eseguita.",
    ...p,
  };
}

describe("agent answer coherence", () => {
  const incoherent = { kind: "failed", message: `${kIncoherent}${kFailureSuffix}`, cause: kIncoherent, status: null };

  it.each<[string, Record<string, unknown>, string]>([
    ["not installed", answer(), "final"],
    ["installed with its image", answer({ installed: true, image_id: IMAGE, status: "installed" }), "final"],
    ["busy with another operation", answer({ status: "busy", busy: true, message: "Operazione agent environment in corso; richiesta non avviata e non accodata." }), "busy"],
    ["this pair being installed", answer({ status: "installing", busy: true }), "busy"],
  ])("%s → %s", (_, a, kind) => expect(checkAnswer(a, WANT).kind).toBe(kind));

  it.each<[string, Record<string, unknown>]>([
    ["another agent", answer({ agent_id: "pi" })],
    ["another destination", answer({ target: { kind: "ssh", host: "h.example.org", user: "ada", port: 22 } })],
    ["another version", answer({ version: "3.1.11" })],
    ["configuration not required", answer({ configuration_required: false })],
    ["an agent said to run", answer({ agent_running: true })],
    ["agent_running missing", answer({ agent_running: undefined })],
    ["a final word that is neither", answer({ status: "checking" })],
    ["installed without the flag", answer({ status: "installed", installed: false })],
    ["the flag without the word", answer({ status: "not_installed", installed: true, image_id: IMAGE })],
    ["installed without an image id", answer({ status: "installed", installed: true, image_id: null })],
    ["installed with a short image id", answer({ status: "installed", installed: true, image_id: "sha256:abc" })],
    ["installed with an upper-case image id", answer({ status: "installed", installed: true, image_id: `sha256:${"A".repeat(64)}` })],
    ["installed flag not a boolean", answer({ installed: "no" })],
    ["not an object", "x" as unknown as Record<string, unknown>],
    ["an error from another agent without a version", answer({ agent_id: "pi", version: "", status: "error", error: "Agent ID non consentito." })],
    ["an error for another destination without a version", answer({ target: SSH, version: "", status: "error", error: "Target SSH non valido." })],
  ])("refuses %s", (_, a) => expect(checkAnswer(a, WANT)).toEqual(incoherent));

  it("shows an error of its own with the suffix", () => {
    const v = checkAnswer(answer({ status: "error", error: "Docker locale non disponibile o comando fallito." }), WANT);
    expect(v).toMatchObject({ kind: "failed", message: `Docker locale non disponibile o comando fallito.${kFailureSuffix}` });
  });

  it("shows an error given before the manifest was read (no version yet) as itself, not as incoherent", () => {
    const v = checkAnswer(
      answer({ name: "agno", version: "", status: "error", error: "Bundle agent environments non disponibile; reinstallare Norva con le risorse incluse." }),
      WANT,
    );
    expect(v).toMatchObject({ kind: "failed", message: `Bundle agent environments non disponibile; reinstallare Norva con le risorse incluse.${kFailureSuffix}` });
  });

  it("adds the suffix to a refusal of the command itself", () => {
    expect(failureVerdict("Collegamento con l'applicazione non riuscito.")).toEqual({
      kind: "failed",
      message: `Collegamento con l'applicazione non riuscito.${kFailureSuffix}`,
      cause: "Collegamento con l'applicazione non riuscito.",
      status: null,
    });
  });

  it("compares SSH destinations member by member", () => {
    const want = { ...WANT, target: SSH };
    expect(checkAnswer(answer({ target: { ...SSH } }), want).kind).toBe("final");
    expect(checkAnswer(answer({ target: { ...SSH, port: 2222 } }), want).kind).toBe("failed");
    expect(checkAnswer(answer({ target: { ...SSH, user: "bob" } }), want).kind).toBe("failed");
    expect(checkAnswer(answer({ target: { kind: "local" } }), want).kind).toBe("failed");
  });
});

describe("preflight and confirmation", () => {
  const T0 = 1_700_000_000_000;
  const status = checkAnswer(answer(), WANT);
  const pf: Preflight = { agentId: "agno", target: LOCAL, at: T0, status: (status as { status: AgentEnvironmentStatus }).status };
  const inputs = (p: Partial<InstallInputs> = {}): InstallInputs => ({
    agentId: "agno",
    target: LOCAL,
    operating: false,
    status: pf.status,
    consent: true,
    preflight: pf,
    now: T0 + 10_000,
    ...p,
  });

  it.each([
    [0, true],
    [59_999, true],
    [60_000, false],
    [120_000, false],
    [-1, false], // a clock that went back proves nothing
  ])("a preflight %d ms old is fresh: %j", (age, want) => expect(preflightFresh(pf, "agno", LOCAL, T0 + age)).toBe(want));

  it("belongs to one environment and one destination", () => {
    expect(preflightFresh(pf, "pi", LOCAL, T0)).toBe(false);
    expect(preflightFresh(pf, "agno", SSH, T0)).toBe(false);
    expect(preflightFresh(pf, "agno", null, T0)).toBe(false);
    expect(preflightFresh(null, "agno", LOCAL, T0)).toBe(false);
  });

  it.each<[string, Partial<InstallInputs>, boolean]>([
    ["everything in place", {}, true],
    ["invalid destination", { target: null }, false],
    ["an operation runs", { operating: true }, false],
    ["no status", { status: null }, false],
    ["busy", { status: { ...pf.status, busy: true } }, false],
    ["installed", { status: { ...pf.status, installed: true, status: "installed" } }, false],
    ["no consent", { consent: false }, false],
    ["no preflight", { preflight: null }, false],
    ["preflight too old", { now: T0 + 60_000 }, false],
    ["preflight of another destination", { target: SSH }, false],
  ])("install button: %s → %j", (_, p, want) => expect(installEnabled(inputs(p))).toBe(want));

  it("confirms only what the panel was opened for, and only while the preflight is younger than 60 s", () => {
    const panel = { agentId: "agno", target: LOCAL, epoch: 3 };
    expect(confirmCheck(panel, { ...inputs({ now: T0 + 59_000 }), epoch: 3 })).toEqual({ ok: true });
    // The panel stayed open past the preflight's minute.
    expect(confirmCheck(panel, { ...inputs({ now: T0 + 61_000 }), epoch: 3 })).toEqual({ ok: false, message: kPreflightExpired });
    // Anything changed since it opened.
    expect(confirmCheck(panel, { ...inputs(), epoch: 4 })).toEqual({ ok: false, message: null });
    expect(confirmCheck(panel, { ...inputs({ consent: false }), epoch: 3 })).toEqual({ ok: false, message: null });
    expect(confirmCheck({ ...panel, target: SSH }, { ...inputs(), epoch: 3 })).toEqual({ ok: false, message: null });
  });
});
