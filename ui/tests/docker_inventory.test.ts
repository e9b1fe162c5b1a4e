import { describe, expect, it } from "vitest";
import {
  busyText,
  confirmationText,
  configureTarget,
  containerRow,
  dockerRows,
  formatMiB,
  imageRow,
  kDockerIncomplete,
  kInventoryReadFailed,
  kOperationDone,
  kPendingUpdate,
  kUpdateDone,
  operationCall,
  shortId,
  successText,
  type ContainerEntry,
  type ImageEntry,
} from "../src/logic/docker_inventory";
import { readInventory } from "../src/logic/inventory";

const hex = (c: string) => c.repeat(64);
const IMG_APP = `sha256:${hex("a")}`;
const IMG_APP_OLD = `sha256:${hex("b")}`;
const IMG_PIPER = `sha256:${hex("c")}`;
const IMG_FOREIGN = `sha256:${hex("d")}`;

const image = (p: Partial<ImageEntry>): ImageEntry => ({ id: IMG_FOREIGN, tags: [], size_bytes: null, in_use: false, managed: false, backend: null, ...p });
const container = (p: Partial<ContainerEntry>): ContainerEntry => ({
  id: hex("1"),
  name: "x",
  image_id: IMG_FOREIGN,
  image_ref: "x:latest",
  status: "running",
  running: true,
  managed: false,
  backend: null,
  ports: "",
  ...p,
});

const images = [
  image({ id: IMG_APP, tags: ["norva-video-sales-agent:local"], size_bytes: 1572864, managed: true, backend: "video-sales-agent" }),
  image({ id: IMG_APP_OLD, tags: [], size_bytes: 1048576 * 300.04, managed: true, backend: "video-sales-agent" }),
  image({ id: IMG_PIPER, tags: ["norva-speech:local"], managed: true, backend: "piper" }),
  image({ id: IMG_FOREIGN, tags: ["postgres:16", "db:prod"], size_bytes: 0 }),
];

describe("inventory answer", () => {
  it("keeps the Docker part only when Docker answered completely, and says why otherwise", () => {
    const host = { os: "linux", arch: "x86_64", gpus: [] };
    expect(dockerRows(null)).toEqual({ ok: false, message: kInventoryReadFailed, reason: null });
    const down = readInventory({ host, docker: { available: false, error: "Daemon Docker locale non disponibile.", containers: [], images: [] } });
    expect(dockerRows(down)).toEqual({ ok: false, message: kDockerIncomplete, reason: "Daemon Docker locale non disponibile." });
    const partial = readInventory({ host, docker: { available: true, error: "Timeout inventario Docker; dati incompleti non utilizzati.", containers: [], images: [] } });
    expect(dockerRows(partial)).toMatchObject({ ok: false, message: kDockerIncomplete });
    const ok = readInventory({ host, docker: { available: true, error: null, containers: [{ id: hex("e"), name: "n", running: true }, 7], images: [{ id: IMG_APP, tags: ["t", 3] }, null] } });
    const rows = dockerRows(ok);
    expect(rows.ok && rows.containers.map((c) => c.id)).toEqual([hex("e")]);
    expect(rows.ok && rows.images[0]!.tags).toEqual(["t"]);
  });
});

describe("container rows", () => {
  it("managed, expected name, running, on the tagged image", () => {
    const c = container({ name: "norva-video-sales-agent-local", image_id: IMG_APP, image_ref: "norva-video-sales-agent:local", managed: true, backend: "video-sales-agent", ports: "127.0.0.1:8765->8765/tcp" });
    expect(containerRow(c, images)).toMatchObject({
      name: "norva-video-sales-agent-local",
      state: "Attivo (running)",
      shortId: "111111111111",
      image: "norva-video-sales-agent:local (aaaaaaaaaaaa)",
      ports: "127.0.0.1:8765->8765/tcp",
      management: "Norva / video-sales-agent",
      pendingUpdate: null,
      actions: ["stop_remove", "configure"],
    });
  });

  it("a stopped managed container on an image the tag has left shows the pending update", () => {
    const c = container({ name: "norva-video-sales-agent-local", image_id: IMG_APP_OLD, status: "exited", running: false, managed: true, backend: "video-sales-agent" });
    expect(containerRow(c, images)).toMatchObject({ state: "Fermato (exited)", ports: "Nessuna porta pubblicata", pendingUpdate: kPendingUpdate, actions: ["remove_stopped", "configure"] });
  });

  it.each<[string, Partial<ContainerEntry>, string, string[]]>([
    ["foreign", { name: "db" }, "Esterna / sola lettura", []],
    ["managed under another name", { name: "my-speech", image_id: IMG_PIPER, managed: true, backend: "piper" }, "Norva / piper (nome non gestibile da questo launcher)", []],
    ["a backend without its tagged image", { name: "norva-qwen-tts-local", managed: true, backend: "qwen3_tts" }, "Norva / qwen3_tts", ["stop_remove"]],
    ["labelled but not managed", { name: "norva-speech-local", managed: false, backend: "piper" }, "Esterna / sola lettura", []],
    ["managed with an unknown backend", { name: "norva-speech-local", managed: true, backend: "other" }, "Esterna / sola lettura", []],
  ])("%s", (_, p, management, actions) => {
    const row = containerRow(container(p), images);
    expect(row.management).toBe(management);
    expect(row.actions).toEqual(actions);
    expect(row.pendingUpdate).toBeNull();
  });
});

describe("image rows", () => {
  const stopped = container({ image_id: IMG_APP_OLD, running: false, status: "exited" });

  it.each<[string, ImageEntry, ContainerEntry[], Partial<ReturnType<typeof imageRow>>]>([
    [
      "managed tagged image in use by a running container",
      images[0]!,
      [container({ image_id: IMG_APP })],
      { tags: "norva-video-sales-agent:local", shortId: "aaaaaaaaaaaa", size: "1,5 MiB", inUse: "Si, anche i container fermati contano", owner: "video-sales-agent", actions: ["configure", "update", "remove"], removeDisabled: true },
    ],
    [
      "an image used only by a stopped container cannot be removed",
      images[1]!,
      [stopped],
      { tags: "Senza tag", size: "300,0 MiB", inUse: "Si, anche i container fermati contano", actions: ["remove"], removeDisabled: true },
    ],
    ["an unused old managed image can be removed", images[1]!, [], { inUse: "No", actions: ["remove"], removeDisabled: false }],
    ["the row's own in-use flag counts", { ...images[2]!, in_use: true }, [], { inUse: "Si, anche i container fermati contano", removeDisabled: true }],
    ["foreign image is read-only", images[3]!, [], { tags: "postgres:16, db:prod", size: "0,0 MiB", owner: "Sola lettura", actions: [] }],
    ["size unknown", image({ size_bytes: null }), [], { size: "Non disponibile" }],
    ["a managed image with an id that is not a full one", image({ id: "sha256:ABC", managed: true, backend: "piper" }), [], { actions: ["remove"], removeDisabled: true }],
  ])("%s", (_, i, cs, want) => expect(imageRow(i, cs)).toMatchObject(want));

  it("formats MiB with one decimal", () => {
    expect([formatMiB(0), formatMiB(1024 * 1024 * 12.25), formatMiB(null)]).toEqual(["0,0 MiB", "12,3 MiB", "Non disponibile"]);
  });
});

describe("actions", () => {
  const id = hex("f");

  it("sends each action with its exact arguments", () => {
    expect(operationCall({ kind: "stop", backend: "video-sales-agent", containerId: id, name: "n" })).toEqual({ cmd: "local_application_stop", args: { expectedContainerId: id } });
    expect(operationCall({ kind: "stop", backend: "qwen3_tts", containerId: id, name: "n" })).toEqual({ cmd: "speech_stop", args: { backend: "qwen3_tts", expectedContainerId: id } });
    expect(operationCall({ kind: "remove", imageId: IMG_APP, tags: [] })).toEqual({ cmd: "docker_image_remove", args: { imageId: IMG_APP } });
    expect(operationCall({ kind: "update", backend: "piper" })).toEqual({ cmd: "docker_image_update", args: { backend: "piper" } });
  });

  it("confirms, shows busy and reports with the view's texts", () => {
    const stop = { kind: "stop", backend: "piper", containerId: id, name: "norva-speech-local" } as const;
    expect(confirmationText(stop)).toBe("Fermare e rimuovere norva-speech-local (ffffffffffff)? Eventuali lavori locali saranno interrotti. Volumi e dati vengono conservati.");
    expect(confirmationText({ kind: "remove", imageId: IMG_APP, tags: [] })).toBe(
      `Eliminare esattamente l'immagine ${IMG_APP} (senza tag)? Nessun force, prune o volume rimosso. Rifiutata se usata anche da un container fermato.`,
    );
    expect(confirmationText({ kind: "update", backend: "qwen3_tts" })).toBe(
      "Aggiornare qwen3_tts, tag norva-qwen-tts:local, dal bundle con build --pull? Richiede rete: cache/download software, non pesi. Upstream in sola lettura. Nessun riavvio: i container attivi continuano con la vecchia immagine.",
    );
    expect(busyText(stop)).toBe("Arresto e rimozione container...");
    expect(busyText({ kind: "update", backend: "piper" })).toBe("Build --pull in corso: puo richiedere diversi minuti...");
    expect(successText({ kind: "update", backend: "piper" })).toBe(kUpdateDone);
    expect(successText(stop)).toBe(kOperationDone);
  });

  it("configures the application in the configurator and the speech runtimes in the speech view", () => {
    expect([configureTarget("video-sales-agent"), configureTarget("piper"), configureTarget("qwen3_tts")]).toEqual(["docker-config", "speech", "speech"]);
    expect(shortId("sha256:0123456789abcdef")).toBe("0123456789ab");
  });
});
