// Will this recipe run here? One verdict per recipe, from the recipe and the
// last resource snapshot only, with a line of explanation for every
// requirement it looked at. Everything the catalog shows or blocks about the
// local fit comes from here.

import { formatGiB, formatNumber, isStale, kGiB, type HostInventory, type Snapshot } from "./inventory";
import {
  deploymentKind,
  displayName,
  isAgentPlatform,
  isCodingTool,
  isLocalApplication,
  kDeploymentLabels,
  kPiperRuntime,
  kQwenTtsRuntime,
  serverPlatforms,
  speechRuntime,
  type DeploymentKind,
  type Recipe,
} from "./recipe";

export type FitState = "compatible" | "insufficient" | "unknown";
export type HardwareFit = "compatible" | "unsupported" | "unknown";

export interface FitVerdict {
  state: FitState;
  hardware: HardwareFit;
  hardwareNote: string;
  reasons: string[];
  blocked: boolean;
  /** The recipe actually judged (a local recipe for cloud ones), or null. */
  localRecipe: Recipe | null;
}

export interface FitContext {
  now: number;
  /** The local recipes (`launch` "local") of a model, for judging cloud and reference recipes. */
  locals?: (modelId: string) => readonly Recipe[];
  /** Verdicts already computed in this pass, by recipe id. */
  memo?: Map<string, FitVerdict>;
}

export const kSnapshotMissing = "Rilevazione assente o oltre 60 secondi: aggiornare prima di decidere.";
export const kDockerFreeRamUnknown = "RAM libera Docker non rilevata; RAM totale assegnata non equivale a RAM libera.";
export const kDockerDiskUnknown = "Disco virtuale Docker sconosciuto: il disco host libero non garantisce spazio nella VM.";
export const kDockerUnavailable = "Daemon Docker non disponibile o non verificato; controllo nel launcher.";
export const kRemoteTargetNote = "Le risorse di una destinazione remota non sono quelle di questo computer: la verifica avviene sulla destinazione scelta.";
export const kCodingToolNote = "Strumento di coding: i prerequisiti sono verificati dall'installazione.";
export const kCodingToolUnsupported = "Strumento nativo disponibile solo su macOS e Linux.";
export const kCloudOnly = "Requisiti riferiti al server cloud, non a questo computer.";
export const kReferenceOnly = "Recipe di sola documentazione: nessuna esecuzione locale da verificare.";

const kPiperMinRamGb = 2;
const kArm = new Set(["aarch64", "arm64"]);
const kKnownArch = new Set(["aarch64", "arm64", "x86_64", "amd64"]);

function declared(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v) && v >= 0;
}

function positive(v: unknown): boolean {
  return typeof v === "number" && Number.isFinite(v) && v > 0;
}

// What a recipe is does not change between two verdicts; recipes are not
// modified after they are read, so these facts are worked out once per recipe.
interface Facts {
  kind: DeploymentKind;
  platforms: string[];
  runtime: string;
  cuda: boolean;
}

const kFacts = new WeakMap<Recipe, Facts>();

function facts(r: Recipe): Facts {
  let f = kFacts.get(r);
  if (!f) {
    const platforms = serverPlatforms(r);
    const runtime = speechRuntime(r);
    const cuda = runtime === kQwenTtsRuntime || positive(r.cuda_min) || platforms.some((p) => p.includes("cuda"));
    f = { kind: deploymentKind(r), platforms, runtime, cuda };
    kFacts.set(r, f);
  }
  return f;
}

export function needsCuda(r: Recipe): boolean {
  return facts(r).cuda;
}

function platformFit(r: Recipe, f: Facts, host: HostInventory | null): { hardware: HardwareFit; note: string } {
  if (!host) return { hardware: "unknown", note: "Piattaforma da verificare: nessuna rilevazione." };
  const arch = host.arch ?? "";
  const knownArch = kKnownArch.has(arch);
  if (f.platforms.includes("metal")) {
    return host.os === "macos" && kArm.has(arch)
      ? { hardware: "compatible", note: "Metal su Apple silicon." }
      : { hardware: "unsupported", note: "Richiede Metal: solo Mac con Apple silicon." };
  }
  if (f.cuda) {
    if (host.os === null) return { hardware: "unknown", note: "Sistema operativo non rilevato: supporto CUDA da verificare." };
    if (host.os !== "linux") return { hardware: "unsupported", note: "Richiede CUDA: solo Linux con GPU NVIDIA." };
    if (!knownArch) return { hardware: "unsupported", note: "Richiede CUDA su un processore riconosciuto." };
    return host.gpus.length > 0
      ? { hardware: "compatible", note: "CUDA su Linux con GPU rilevata." }
      : { hardware: "unknown", note: "Linux senza GPU rilevata: supporto CUDA da verificare." };
  }
  if (f.runtime === kPiperRuntime || isLocalApplication(r) || r.engine === "ollama") {
    return ["macos", "linux", "windows"].includes(host.os ?? "") && knownArch
      ? { hardware: "compatible", note: "Piattaforma supportata." }
      : { hardware: "unknown", note: "Piattaforma da verificare." };
  }
  return { hardware: "unknown", note: "Piattaforma da verificare." };
}

function result(insufficient: boolean, unknown: boolean, hardware: HardwareFit, note: string, reasons: string[], r: Recipe): FitVerdict {
  const state: FitState = insufficient ? "insufficient" : unknown || hardware === "unknown" ? "unknown" : "compatible";
  return { state, hardware, hardwareNote: note, reasons, blocked: state === "insufficient" || hardware === "unsupported", localRecipe: r };
}

function judgeLocal(r: Recipe, f: Facts, snapshot: Snapshot | null, now: number): FitVerdict {
  const reasons: string[] = [];
  let insufficient = false;
  let unknown = false;
  const inventory = snapshot?.inventory ?? null;
  // What the machine is (system, processor, GPUs present) does not change from
  // one minute to the next; how much of it is free does, so amounts come only
  // from a fresh snapshot.
  const stale = !snapshot || isStale(snapshot, now);
  const fresh = stale ? null : inventory;
  const host = inventory?.host ?? null;

  const check = (name: string, min: unknown, available: number | null) => {
    if (!declared(min)) {
      reasons.push(`${name}: minimo non dichiarato.`);
      unknown = true;
      return;
    }
    if (min === 0) return;
    reasons.push(`${name}: min ${formatNumber(min)} GiB / disponibile ${available === null ? "n/d" : formatGiB(available)}.`);
    if (available === null) unknown = true;
    else if (available < min * kGiB) insufficient = true;
  };

  const platform = platformFit(r, f, host);
  const ramMin = f.runtime === kPiperRuntime ? kPiperMinRamGb : r.min_ram_gb;
  check("RAM host", ramMin, fresh?.host.ram_available_bytes ?? null);
  check("Disco host", r.min_disk_gb, fresh?.host.disk_available_bytes ?? null);

  if (positive(r.min_vram_gb) || positive(r.num_gpus)) {
    if (host?.unified_memory && !f.cuda) {
      check("Memoria unificata (non si somma alla RAM)", r.min_vram_gb, fresh?.host.ram_available_bytes ?? null);
    } else if (!declared(r.min_vram_gb)) {
      reasons.push("VRAM: minimo non dichiarato.");
      unknown = true;
    } else {
      const min = r.min_vram_gb;
      const onlyFirst = f.runtime === kQwenTtsRuntime;
      const gpus = (host?.gpus ?? []).slice(0, onlyFirst ? 1 : undefined);
      const free = gpus.map((g) => (fresh ? g.free_bytes : null));
      const need = positive(r.num_gpus) ? Math.ceil(r.num_gpus as number) : 1;
      const fit = free.filter((f) => f !== null && f >= min * kGiB).length;
      const found = free.length === 0 ? "nessuna GPU rilevata" : free.map((f) => (f === null ? "n/d" : formatGiB(f))).join(", ");
      reasons.push(`VRAM: min ${formatNumber(min)} GiB per GPU, ${need} GPU${onlyFirst ? " (GPU 0)" : ""}; libere: ${found}`);
      if (gpus.length === 0) unknown = true;
      else if (fit < need) {
        if (free.some((f) => f === null)) unknown = true;
        else insufficient = true;
      }
    }
  }

  if (f.kind === "docker") {
    const assigned = fresh?.docker.ram_total_bytes ?? null;
    if (assigned !== null && positive(ramMin) && assigned < (ramMin as number) * kGiB) {
      insufficient = true;
      reasons.push(`RAM totale assegnata a Docker ${formatGiB(assigned)} inferiore al minimo ${formatNumber(ramMin as number)} GiB.`);
    }
    reasons.push(kDockerFreeRamUnknown);
    unknown = true;
    const disk = fresh?.docker.disk_available_bytes ?? null;
    if (disk !== null) check("Disco Docker", r.min_disk_gb, disk);
    else reasons.push(kDockerDiskUnknown);
    if (!fresh?.docker.available) reasons.push(kDockerUnavailable);
  }

  if (stale || !inventory) {
    if (snapshot?.error) reasons.push(snapshot.error);
    reasons.push(kSnapshotMissing);
    unknown = true;
  }
  return result(insufficient, unknown, platform.hardware, platform.note, reasons, r);
}

function rank(v: FitVerdict): number {
  if (v.hardware === "unsupported") return 4;
  return v.state === "compatible" ? 0 : v.state === "unknown" ? 1 : 2;
}

function judgeThroughLocal(r: Recipe, kind: DeploymentKind, snapshot: Snapshot | null, ctx: FitContext): FitVerdict {
  let best: FitVerdict | null = null;
  for (const local of r.model_id && ctx.locals ? ctx.locals(r.model_id) : []) {
    if (local.id === r.id || local.launch !== "local") continue;
    const v = fitVerdict(local, snapshot, ctx);
    if (!best || rank(v) < rank(best)) best = v;
  }
  if (!best) {
    return { state: "unknown", hardware: "unknown", hardwareNote: "", reasons: [kind === "cloud" ? kCloudOnly : kReferenceOnly], blocked: false, localRecipe: null };
  }
  const local = best.localRecipe!;
  const via = `Giudizio tramite la recipe locale ${displayName(local)} (${kDeploymentLabels[facts(local).kind]}).`;
  return { ...best, hardwareNote: best.hardwareNote ? `${via} ${best.hardwareNote}` : via, reasons: [...best.reasons] };
}

export function fitVerdict(r: Recipe, snapshot: Snapshot | null, ctx: FitContext): FitVerdict {
  const known = ctx.memo?.get(r.id);
  if (known) return known;
  let v: FitVerdict;
  const f = facts(r);
  const kind = f.kind;
  if (isAgentPlatform(r)) {
    v = { state: "unknown", hardware: "unknown", hardwareNote: kRemoteTargetNote, reasons: [], blocked: false, localRecipe: kind === "docker" ? r : null };
  } else if (isCodingTool(r)) {
    const os = snapshot?.inventory?.host.os ?? null;
    const unsupported = kind === "native" && os !== null && os !== "macos" && os !== "linux";
    v = {
      state: "unknown",
      hardware: unsupported ? "unsupported" : "unknown",
      hardwareNote: unsupported ? kCodingToolUnsupported : kCodingToolNote,
      reasons: [],
      blocked: false,
      localRecipe: r,
    };
  } else if (kind === "cloud" || kind === "reference") {
    v = judgeThroughLocal(r, kind, snapshot, ctx);
  } else {
    v = judgeLocal(r, f, snapshot, ctx.now);
  }
  ctx.memo?.set(r.id, v);
  return v;
}

/** Local recipes by model, for judging cloud and reference recipes through them. */
export function localsByModel(list: readonly Recipe[]): (modelId: string) => readonly Recipe[] {
  const index = new Map<string, Recipe[]>();
  for (const r of list) {
    if (r.launch !== "local" || !r.model_id) continue;
    const bucket = index.get(r.model_id);
    if (bucket) bucket.push(r);
    else index.set(r.model_id, [r]);
  }
  return (modelId) => index.get(modelId) ?? [];
}

/**
 * Verdicts against one snapshot at one moment, worked out when first asked
 * for: a view that shows a page of cards judges only those (and the local
 * recipes their cloud siblings are judged through).
 */
export class FitJudge {
  private readonly ctx: FitContext;

  constructor(list: readonly Recipe[], private readonly snapshot: Snapshot | null, now: number, locals = localsByModel(list)) {
    this.ctx = { now, locals, memo: new Map() };
  }

  verdict(r: Recipe): FitVerdict {
    return fitVerdict(r, this.snapshot, this.ctx);
  }
}

/** Every recipe's verdict in one pass (each local recipe judged once). */
export function judgeAll(list: readonly Recipe[], snapshot: Snapshot | null, now: number): Map<string, FitVerdict> {
  const ctx: FitContext = { now, locals: localsByModel(list), memo: new Map() };
  for (const r of list) fitVerdict(r, snapshot, ctx);
  return ctx.memo!;
}

// What the card shows.

const kStateWords: Record<FitState, string> = { compatible: "compatibile", insufficient: "insufficiente", unknown: "da verificare" };
const kHardwareWords: Record<HardwareFit, string> = { compatible: "compatibile", unsupported: "non supportato", unknown: "da verificare" };

export function resourceBadge(v: FitVerdict): string {
  return `Risorse locali: ${kStateWords[v.state]}`;
}

export function hardwareBadge(v: FitVerdict): string {
  return `Hardware: ${kHardwareWords[v.hardware]}`;
}

export const kBlockedNotice = "Azioni locali bloccate dalla rilevazione. Aggiorna le risorse o scegli un deployment diverso.";
export const kBlockedActionTitle = "Hardware non supportato o risorse libere insufficienti. Aggiorna la rilevazione.";
export const kValidateFirst = "Configurazione consentita, ma prima dell'avvio serve una verifica: alcuni requisiti restano da verificare.";

/** The gating line under a card's verdict, if any. */
export function gatingNotice(r: Recipe, v: FitVerdict): string | null {
  if (v.blocked) return kBlockedNotice;
  const kind = deploymentKind(r);
  if (v.state === "unknown" && (kind === "docker" || kind === "native") && !isAgentPlatform(r) && !isCodingTool(r)) return kValidateFirst;
  return null;
}
