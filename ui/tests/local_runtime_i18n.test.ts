import { describe, expect, it } from "vitest";
import { english } from "../src/i18n/phrases";
import { translatePhrase } from "../src/i18n/translate";
import * as inventory from "../src/logic/docker_inventory";
import * as app from "../src/logic/local_app";
import * as speech from "../src/logic/speech";
import * as tools from "../src/logic/coding_tools";
import * as agents from "../src/logic/agent_env";
import { kGuardHead, kGuardSuffix } from "../src/logic/resource_guard";

const hex = (c: string) => c.repeat(64);

/** Every text the local runtime rules can produce, with sample values where they carry one. */
function texts(): string[] {
  const out: string[] = [];
  const constants = [inventory, app, speech, tools, agents].flatMap((m) => Object.entries(m).filter(([k, v]) => /^k[A-Z]/.test(k) && typeof v === "string").map(([, v]) => v as string));
  // Suffixes are shown as their own text node after the message they follow.
  out.push(...constants.map((t) => t.trim()), kGuardHead, kGuardSuffix);
  out.push(...Object.values(app.kHealthTexts));
  for (const role of app.kRoles) out.push(`${app.kRoleLabels[role]}${app.kEndpointSuffix}`);
  const images: inventory.ImageEntry[] = [
    { id: `sha256:${hex("a")}`, tags: ["norva-speech:local"], size_bytes: 1234567, in_use: true, managed: true, backend: "piper" },
    { id: `sha256:${hex("b")}`, tags: [], size_bytes: null, in_use: false, managed: false, backend: null },
  ];
  const containers: inventory.ContainerEntry[] = [
    { id: hex("1"), name: "norva-speech-local", image_id: `sha256:${hex("c")}`, image_ref: "x", status: "running", running: true, managed: true, backend: "piper", ports: "" },
    { id: hex("2"), name: "other", image_id: `sha256:${hex("b")}`, image_ref: "y", status: "exited", running: false, managed: true, backend: "qwen3_tts", ports: "" },
  ];
  for (const c of containers) {
    const row = inventory.containerRow(c, images);
    out.push(row.state, row.ports, row.management);
    if (row.pendingUpdate) out.push(row.pendingUpdate);
  }
  for (const i of images) {
    const row = inventory.imageRow(i, containers);
    out.push(row.tags, row.size, row.inUse, row.owner);
  }
  const ops: inventory.Operation[] = [
    { kind: "stop", backend: "piper", containerId: hex("1"), name: "norva-speech-local" },
    { kind: "remove", imageId: `sha256:${hex("a")}`, tags: [] },
    { kind: "remove", imageId: `sha256:${hex("a")}`, tags: ["a:b", "c:d"] },
    { kind: "update", backend: "video-sales-agent" },
  ];
  for (const op of ops) out.push(inventory.confirmationText(op), inventory.busyText(op), inventory.successText(op));
  for (const w of ["checking", "available", "discovered", "blocked", "error", "consent_required", "installing", "verifying", "installed"]) out.push(tools.statusLabel(w));
  out.push(tools.installLabel("Continue", "2.0.0"), agents.destinationText({ kind: "local" }), agents.destinationText({ kind: "ssh", host: "h.example.org", user: "ada", port: 22 }));
  // Identifiers (tags, backend names) are shown as they are.
  return out.filter((t) => !/^[\w.:/-]+$/.test(t) && t !== app.kEndpointSuffix);
}

describe("local runtime texts in English", () => {
  it("has an English rendering for every text the rules produce", () => {
    const missing = texts().filter((t) => translatePhrase(t, english) === null);
    expect(missing).toEqual([]);
  });

  it.each([
    ["Fermare e rimuovere norva-speech-local (111111111111)? Eventuali lavori locali saranno interrotti. Volumi e dati vengono conservati.", "Stop and remove norva-speech-local (111111111111)? Any local work will be interrupted. Volumes and data are kept."],
    ["Norva / piper (nome non gestibile da questo launcher)", "Norva / piper (name not manageable by this launcher)"],
    ["12,5 MiB", "12.5 MiB"],
    ["Video: specifica modello e URL base HTTPS (HTTP solo locale), senza credenziali, query o fragment.", "Video: give the model and an HTTPS base URL (HTTP only locally), without credentials, query or fragment."],
    [
      "Rimozione immagine rifiutata da Docker: verificare riferimenti/tag concorrenti; nessun force, prune o volume rimosso. Timeout di 30 secondi: client Docker interrotto; verificare lo stato prima di riprovare (il daemon potrebbe completare l'operazione).",
      "Docker refused the image removal: check for competing references/tags; no force, prune or volume removed. Timed out after 30 seconds: Docker client stopped; check the state before trying again (the daemon may complete the operation).",
    ],
  ])("%s", (it_, en) => expect(translatePhrase(it_, english)).toBe(en));
});
