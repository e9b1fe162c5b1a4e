import { describe, expect, it } from "vitest";
import {
  installAnswer,
  installEnabled,
  installFailed,
  installLabel,
  keepPolling,
  readToolStatuses,
  statusLabel,
  versionMismatch,
  type CodingAppStatus,
  type GateInputs,
  type ToolId,
} from "../src/logic/coding_tools";

function tool(id: ToolId, p: Partial<CodingAppStatus> = {}): CodingAppStatus {
  const versions: Record<ToolId, string> = { opencode: "1.18.29", aider: "0.86.2", continue: "2.0.0", cline: "4.1.17" };
  return {
    id,
    name: id,
    target_version: versions[id],
    installed: false,
    installed_version: null,
    source: null,
    installable: true,
    reason: null,
    command: null,
    busy: false,
    status: "available",
    ...p,
  };
}

function statuses(aider: Partial<CodingAppStatus> = {}, others: Partial<CodingAppStatus> = {}): Map<ToolId, CodingAppStatus> {
  return new Map<ToolId, CodingAppStatus>([
    ["opencode", tool("opencode", others)],
    ["aider", tool("aider", aider)],
    ["continue", tool("continue", others)],
    ["cline", tool("cline", others)],
  ]);
}

function gate(p: Partial<GateInputs> = {}): GateInputs {
  return {
    desktop: true,
    installing: false,
    reading: false,
    readOk: true,
    failed: new Set(),
    statuses: statuses(),
    tool: "aider",
    catalogVersion: "0.86.2",
    termsAccepted: true,
    licenceAccepted: true,
    ...p,
  };
}

describe("coding-tool install gating", () => {
  it("is enabled when all ten conditions hold", () => expect(installEnabled(gate())).toBe(true));

  it.each<[string, Partial<GateInputs>]>([
    ["1 web mode", { desktop: false }],
    ["2a an installation runs", { installing: true }],
    ["2b a status read runs", { reading: true }],
    ["3 the last status read failed", { readOk: false }],
    ["4 an earlier install of this tool failed in this page", { failed: new Set<ToolId>(["aider"]) }],
    ["5 another tool reports busy", { statuses: statuses({}, { busy: true }) }],
    ["6 not installable", { statuses: statuses({ installable: false }) }],
    ["7 installed", { statuses: statuses({ installed: true }) }],
    ["8 status not available", { statuses: statuses({ status: "consent_required" }) }],
    ["9 installer version differs from the catalog", { catalogVersion: "0.86.3" }],
    ["10a terms not accepted", { termsAccepted: false }],
    ["10b licence not accepted", { licenceAccepted: false }],
    ["no row for the tool", { statuses: new Map() }],
  ])("is disabled when %s", (_, p) => expect(installEnabled(gate(p))).toBe(false));

  it("a failed install of another tool does not lock this one", () => {
    expect(installEnabled(gate({ failed: new Set<ToolId>(["opencode"]) }))).toBe(true);
  });

  it("flags a target version that differs from the catalog", () => {
    expect(versionMismatch(tool("aider"), "0.86.2")).toBe(false);
    expect(versionMismatch(tool("aider"), "0.86.3")).toBe(true);
    expect(versionMismatch(undefined, "0.86.2")).toBe(false);
  });
});

describe("coding-tool answers", () => {
  it("keeps the rows of the four tools only, first one per id", () => {
    const rows = readToolStatuses([tool("aider"), { id: "vim", status: "available" }, tool("aider", { status: "error" }), "x", tool("cline")]);
    expect([...rows!.keys()]).toEqual(["aider", "cline"]);
    expect(rows!.get("aider")!.status).toBe("available");
    expect(readToolStatuses({})).toBeNull();
  });

  it("counts an answer for another tool, a refusal or an error as an unconfirmed install", () => {
    expect(installFailed(installAnswer(tool("aider", { status: "installed", installed: true }), "aider"))).toBe(false);
    expect(installFailed(installAnswer(tool("opencode", { status: "installed" }), "aider"))).toBe(true);
    expect(installFailed(installAnswer(tool("aider", { status: "error" }), "aider"))).toBe(true);
    expect(installFailed(installAnswer(null, "aider"))).toBe(true);
    expect(installFailed(installAnswer(tool("aider", { status: "blocked" }), "aider"))).toBe(false);
  });

  it("polls while installing or while any tool is busy", () => {
    expect(keepPolling(false, statuses())).toBe(false);
    expect(keepPolling(true, statuses())).toBe(true);
    expect(keepPolling(false, statuses({ busy: true }))).toBe(true);
  });

  it("labels every status word", () => {
    expect(
      ["checking", "available", "discovered", "blocked", "error", "consent_required", "installing", "verifying", "installed", "other"].map(statusLabel),
    ).toEqual([
      "Verifica in corso",
      "Installazione richiedibile dopo consenso",
      "Eseguibile rilevato, non verificato: nessuna reinstallazione",
      "Prerequisiti mancanti o piattaforma non supportata",
      "Errore: verifica manuale richiesta",
      "Consenso richiesto",
      "Installazione in corso",
      "Verifica installazione",
      "Installata / rilevata",
      "other",
    ]);
    expect(installLabel("Aider", "0.86.2")).toBe("Installa Aider 0.86.2");
  });
});
