// "Istanze Docker locali": the rows of the Docker inventory, what each one
// offers, and the confirmation, busy and result texts of the three changing
// actions. Rows come from `local_inventory`; anything not provably ours is
// read-only.

import { isObj, str, strList } from "./recipe";
import type { LocalInventory } from "./inventory";

export type Backend = "video-sales-agent" | "piper" | "qwen3_tts";

export interface ManagedNames {
  tag: string;
  container: string;
}

/** The names this launcher manages, per backend. */
export const kManagedNames: Record<Backend, ManagedNames> = {
  "video-sales-agent": { tag: "norva-video-sales-agent:local", container: "norva-video-sales-agent-local" },
  piper: { tag: "norva-speech:local", container: "norva-speech-local" },
  qwen3_tts: { tag: "norva-qwen-tts:local", container: "norva-qwen-tts-local" },
};

export function isBackend(v: unknown): v is Backend {
  return typeof v === "string" && Object.prototype.hasOwnProperty.call(kManagedNames, v);
}

export interface ContainerEntry {
  id: string;
  name: string;
  image_id: string;
  image_ref: string;
  status: string;
  running: boolean;
  managed: boolean;
  backend: string | null;
  ports: string;
}

export interface ImageEntry {
  id: string;
  tags: string[];
  size_bytes: number | null;
  in_use: boolean;
  managed: boolean;
  backend: string | null;
}

function readContainer(raw: unknown): ContainerEntry | null {
  if (!isObj(raw) || typeof raw.id !== "string") return null;
  return {
    id: raw.id,
    name: str(raw.name) ?? "",
    image_id: str(raw.image_id) ?? "",
    image_ref: str(raw.image_ref) ?? "",
    status: str(raw.status) ?? "",
    running: raw.running === true,
    managed: raw.managed === true,
    backend: str(raw.backend) ?? null,
    ports: str(raw.ports) ?? "",
  };
}

function readImage(raw: unknown): ImageEntry | null {
  if (!isObj(raw) || typeof raw.id !== "string") return null;
  const size = raw.size_bytes;
  return {
    id: raw.id,
    tags: strList(raw.tags),
    size_bytes: typeof size === "number" && Number.isFinite(size) && size >= 0 ? size : null,
    in_use: raw.in_use === true,
    managed: raw.managed === true,
    backend: str(raw.backend) ?? null,
  };
}

export const kInventoryIdle = "Inventario locale aggiornato automaticamente ogni 10 secondi.";
export const kDockerIncomplete = "Inventario Docker non disponibile o incompleto. Verifica Docker Desktop, daemon locale e permessi, poi aggiorna.";
export const kInventoryReadFailed = "Lettura inventario non riuscita. Verifica Docker Desktop e riprova.";

export type DockerRows =
  | { ok: true; containers: ContainerEntry[]; images: ImageEntry[] }
  /** `reason` is the native side's own explanation, when it gave one. */
  | { ok: false; message: string; reason: string | null };

/** The Docker part of an inventory, kept only when Docker answered completely. */
export function dockerRows(inv: LocalInventory | null): DockerRows {
  if (!inv) return { ok: false, message: kInventoryReadFailed, reason: null };
  const d = inv.docker;
  if (!d.available || d.error !== null) return { ok: false, message: kDockerIncomplete, reason: d.error };
  const containers = d.containers.map(readContainer).filter((c): c is ContainerEntry => c !== null);
  const images = d.images.map(readImage).filter((i): i is ImageEntry => i !== null);
  return { ok: true, containers, images };
}

/** Without a leading "sha256:", the first 12 characters. */
export function shortId(id: string): string {
  return id.replace(/^sha256:/, "").slice(0, 12);
}

const kFullImageId = /^sha256:[0-9a-f]{64}$/;

export function isFullImageId(id: string): boolean {
  return kFullImageId.test(id);
}

/** The backend of a row that counts as managed here: `managed` and one of the three backends. */
export function managedBackend(row: { managed: boolean; backend: string | null }): Backend | null {
  return row.managed && isBackend(row.backend) ? row.backend : null;
}

/** The managed image that carries a backend's tag now, if any. */
export function taggedImage(images: readonly ImageEntry[], backend: Backend): ImageEntry | null {
  const tag = kManagedNames[backend].tag;
  return images.find((i) => managedBackend(i) === backend && i.tags.includes(tag)) ?? null;
}

export type ContainerAction = "stop_remove" | "remove_stopped" | "configure";

export interface ContainerRow {
  entry: ContainerEntry;
  name: string;
  state: string;
  shortId: string;
  image: string;
  ports: string;
  management: string;
  pendingUpdate: string | null;
  actions: ContainerAction[];
}

export const kPendingUpdate =
  "Aggiornamento in attesa: ID immagine diverso dal tag locale. Per applicarlo usa il configuratore; nessun riavvio automatico.";

export function containerRow(c: ContainerEntry, images: readonly ImageEntry[]): ContainerRow {
  const backend = managedBackend(c);
  const expectedName = backend !== null && c.name === kManagedNames[backend].container;
  let management = "Esterna / sola lettura";
  if (backend) management = `Norva / ${backend}${expectedName ? "" : " (nome non gestibile da questo launcher)"}`;
  const tagged = backend ? taggedImage(images, backend) : null;
  const actions: ContainerAction[] = [];
  if (backend && expectedName) {
    actions.push(c.running ? "stop_remove" : "remove_stopped");
    if (tagged) actions.push("configure");
  }
  return {
    entry: c,
    name: c.name,
    state: `${c.running ? "Attivo" : "Fermato"} (${c.status})`,
    shortId: shortId(c.id),
    image: `${c.image_ref} (${shortId(c.image_id)})`,
    ports: c.ports.trim() === "" ? "Nessuna porta pubblicata" : c.ports,
    management,
    pendingUpdate: tagged && tagged.id !== c.image_id ? kPendingUpdate : null,
    actions,
  };
}

export type ImageAction = "configure" | "update" | "remove";

export interface ImageRow {
  entry: ImageEntry;
  tags: string;
  shortId: string;
  size: string;
  inUse: string;
  owner: string;
  actions: ImageAction[];
  /** "Elimina immagine..." is offered but disabled (in use, or an id that is not a full one). */
  removeDisabled: boolean;
}

/** Bytes as MiB with one decimal, the Italian way. */
export function formatMiB(bytes: number | null): string {
  if (bytes === null) return "Non disponibile";
  return `${(bytes / (1024 * 1024)).toFixed(1).replace(".", ",")} MiB`;
}

export function imageInUse(i: ImageEntry, containers: readonly ContainerEntry[]): boolean {
  return i.in_use || containers.some((c) => c.image_id === i.id);
}

export function imageRow(i: ImageEntry, containers: readonly ContainerEntry[]): ImageRow {
  const backend = managedBackend(i);
  const inUse = imageInUse(i, containers);
  const actions: ImageAction[] = [];
  if (backend && i.tags.includes(kManagedNames[backend].tag)) actions.push("configure", "update");
  if (backend) actions.push("remove");
  return {
    entry: i,
    tags: i.tags.length ? i.tags.join(", ") : "Senza tag",
    shortId: shortId(i.id),
    size: formatMiB(i.size_bytes),
    inUse: inUse ? "Si, anche i container fermati contano" : "No",
    owner: backend ?? "Sola lettura",
    actions,
    removeDisabled: inUse || !isFullImageId(i.id),
  };
}

/** Where "Configura / Riavvia" leads; it starts nothing. */
export function configureTarget(backend: Backend): "docker-config" | "speech" {
  return backend === "video-sales-agent" ? "docker-config" : "speech";
}

// The three changing actions.

export type Operation =
  | { kind: "stop"; backend: Backend; containerId: string; name: string }
  | { kind: "remove"; imageId: string; tags: string[] }
  | { kind: "update"; backend: Backend };

export interface NativeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export function operationCall(op: Operation): NativeCall {
  switch (op.kind) {
    case "stop":
      return op.backend === "video-sales-agent"
        ? { cmd: "local_application_stop", args: { expectedContainerId: op.containerId } }
        : { cmd: "speech_stop", args: { backend: op.backend, expectedContainerId: op.containerId } };
    case "remove":
      return { cmd: "docker_image_remove", args: { imageId: op.imageId } };
    case "update":
      return { cmd: "docker_image_update", args: { backend: op.backend } };
  }
}

export function busyText(op: Operation): string {
  switch (op.kind) {
    case "stop":
      return "Arresto e rimozione container...";
    case "remove":
      return "Rimozione immagine...";
    case "update":
      return "Build --pull in corso: puo richiedere diversi minuti...";
  }
}

export function confirmationText(op: Operation): string {
  switch (op.kind) {
    case "stop":
      return `Fermare e rimuovere ${op.name} (${shortId(op.containerId)})? Eventuali lavori locali saranno interrotti. Volumi e dati vengono conservati.`;
    case "remove":
      return `Eliminare esattamente l'immagine ${op.imageId} (${op.tags.length ? op.tags.join(", ") : "senza tag"})? Nessun force, prune o volume rimosso. Rifiutata se usata anche da un container fermato.`;
    case "update":
      return `Aggiornare ${op.backend}, tag ${kManagedNames[op.backend].tag}, dal bundle con build --pull? Richiede rete: cache/download software, non pesi. Upstream in sola lettura. Nessun riavvio: i container attivi continuano con la vecchia immagine.`;
  }
}

export const kUpdateDone = "Immagine aggiornata. Nessun container riavviato; confronta gli ID e passa al configuratore per applicarla.";
export const kOperationDone = "Operazione completata. Volumi e dati conservati.";
export const kOperationFailed =
  "Operazione non riuscita o rifiutata. Verifica ownership, riferimenti ai container e operazioni in corso; per la build verifica anche rete e spazio disco.";
export const kFinalStateUnknown = "Stato finale non verificabile. Aggiorna l'inventario prima di altre operazioni.";

export function successText(op: Operation): string {
  return op.kind === "update" ? kUpdateDone : kOperationDone;
}
