// What the fake docker answers in the local runtime tests: a small Docker
// daemon described as rules of tests/fakes/fakelib.py, with flags for what
// changes (an image removed, a container started, a voice installed).
import type { Rule } from "./machine";

export const hex = (c: string) => c.repeat(64);
export const iid = (c: string) => `sha256:${hex(c)}`;
const GiB = 1024 ** 3;

const socket = "unix:///var/run/docker.sock";

function docker(match: string[], answer: Rule = {}): Rule {
  return { program: "docker", match, ...answer };
}

/** A call through the verified endpoint: `--host <any> <args>`. */
export function onHost(args: string[], answer: Rule = {}): Rule {
  return docker(["--host", "*", ...args], answer);
}

/** Matches ' '.join(argv) of a call through the endpoint. */
function onHostRegex(regex: string, answer: Rule): Rule {
  return { program: "docker", regex: `^--host \\S+ ${regex}`, ...answer };
}

const out = (stdout: string, when: string[] = []): Rule => (when.length ? { stdout, when } : { stdout });
const esc = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

/** Endpoint selection: a local current context and a live daemon. */
export function endpoint(): Rule[] {
  return [
    docker(["context", "show"], out("default\n")),
    docker(["context", "inspect", "--format", "{{json .Endpoints.docker.Host}}", "--", "*"], out(`${JSON.stringify(socket)}\n`)),
    onHost(["info", "--format", "{{.ServerVersion}}"], out("24.0.7\n")),
  ];
}

/** The daemon's memory (inventory) and its OS, memory and runtimes (speech hardware probe). */
export function daemonInfo(ramGiB = 8): Rule[] {
  return [
    onHost(["info", "--format", "{{json .MemTotal}}"], out(`${ramGiB * GiB}\n`)),
    onHost(["info", "--format", "{{.OSType}}/{{.Architecture}}"], out("linux/x86_64\n")),
    onHostRegex(`info --format \\{"os":`, out(`${JSON.stringify({ os: "linux", ram: ramGiB * GiB, runtimes: { runc: {} } })}\n`)),
  ];
}

export interface ContainerSpec {
  id: string;
  name: string;
  image: string;
  imageRef: string;
  running: boolean;
  app?: string | null;
  speech?: string | null;
  ports?: string;
  /** Listed while these flags hold. */
  when?: string[];
}

export interface ImageSpec {
  id: string;
  tags: string[];
  owner?: string | null;
  app?: string | null;
  speech?: string | null;
  size?: number;
  when?: string[];
}

/**
 * The inventory's view of the daemon: the container rows, one inspection
 * per container and image, and the id listings. Objects with `when` appear
 * only while their flags hold; a listing is generated for every combination
 * of the flags used.
 */
export function inventory(containers: ContainerSpec[], images: ImageSpec[]): Rule[] {
  const flags = [...new Set([...containers, ...images].flatMap((o) => o.when ?? []).map((f) => f.replace(/^!/, "")))];
  const combos: string[][] = [[]];
  for (const f of flags) for (const c of combos.splice(0)) combos.push([...c, f], [...c, `!${f}`]);
  const holds = (when: string[] | undefined, combo: string[]) => (when ?? []).every((w) => combo.includes(w));
  const rules: Rule[] = [];
  for (const combo of combos) {
    const cs = containers.filter((c) => holds(c.when, combo));
    const is = images.filter((i) => holds(i.when, combo));
    const rows = cs.map((c) => `${JSON.stringify({ id: c.id, ports: c.ports ?? "" })}\n`).join("");
    rules.push(
      onHost(["container", "ls", "--all", "--no-trunc", "--format", "*"], out(rows, combo)),
      onHost(["container", "ls", "--all", "--quiet", "--no-trunc"], out(cs.map((c) => `${c.id}\n`).join(""), combo)),
      onHost(["image", "ls", "--all", "--quiet", "--no-trunc"], out(is.map((i) => `${i.id}\n`).join(""), combo)),
    );
  }
  for (const c of containers) {
    const meta = {
      id: c.id,
      name: `/${c.name}`,
      image_id: c.image,
      image_ref: c.imageRef,
      status: c.running ? "running" : "exited",
      running: c.running,
      app: c.app ?? null,
      speech: c.speech ?? null,
    };
    rules.push(onHostRegex(`container inspect --format \\{"id":\\{\\{json \\.Id\\}\\},"name":.* ${c.id}$`, out(`${JSON.stringify(meta)}\n`)));
    rules.push(onHost(["container", "inspect", "--format", "{{json .Image}}", c.id], out(`${JSON.stringify(c.image)}\n`)));
  }
  for (const i of images) rules.push(...imageInspect(i));
  return rules;
}

export function imageInspect(i: ImageSpec): Rule[] {
  const meta = { id: i.id, tags: i.tags, size_bytes: i.size ?? 157286400, owner: i.owner ?? null, app: i.app ?? null, speech: i.speech ?? null };
  return [onHostRegex(`image inspect --format \\{"id":\\{\\{json \\.Id\\}\\},"tags":.* ${esc(i.id)}$`, out(`${JSON.stringify(meta)}\n`, i.when ?? []))];
}

/** Owned-image resolution for a reference: the id while `when` holds, none otherwise. */
export function reference(ref: string, id: string, when: string[] = []): Rule[] {
  return [
    onHost(["image", "ls", "--no-trunc", "--quiet", "--filter", `reference=${ref}`], out(`${id}\n`, when)),
    onHost(["image", "ls", "--filter", `reference=${ref}`, "--format", "{{.ID}}"], out(`${id}\n`, when)),
  ];
}

export function noReference(ref: string): Rule[] {
  return [
    onHost(["image", "ls", "--no-trunc", "--quiet", "--filter", `reference=${ref}`], out("")),
    onHost(["image", "ls", "--filter", `reference=${ref}`, "--format", "{{.ID}}"], out("")),
  ];
}

const byName = (name: string) => ["container", "ls", "--all", "--no-trunc", "--filter", `name=^/${name}$`, "--format", "{{.ID}}"];

/** A container found by name while `when` holds, and nothing otherwise. */
export function named(name: string, id: string, when: string[] = []): Rule[] {
  return [onHost(byName(name), out(`${id}\n`, when)), onHost(byName(name), out(""))];
}

export function noneNamed(name: string): Rule[] {
  return [onHost(byName(name), out(""))];
}

// The local application.

export const kAppImage = iid("a");
export const kAppContainer = hex("1");

/** The application's image in place; its container appears once `run` is called and goes with `rm`. */
export function localApplication(): Rule[] {
  const record = {
    id: kAppContainer,
    owner: "video-sales-agent",
    other_owner: null,
    running: true,
    status: "running",
    exit_code: 0,
    ports: { "8765/tcp": [{ HostIp: "127.0.0.1", HostPort: "8765" }] },
    image_id: kAppImage,
    env: ["VSA_DATA_DIR=/data"],
  };
  return [
    ...reference("norva-video-sales-agent:local", kAppImage),
    ...imageInspect({ id: kAppImage, tags: ["norva-video-sales-agent:local"], owner: "video-sales-agent", app: "video-sales-agent" }),
    ...named("norva-video-sales-agent-local", kAppContainer, ["app_running"]),
    onHostRegex(`container inspect --format \\{.*"exit_code".* ${kAppContainer}$`, out(`${JSON.stringify(record)}\n`)),
    onHostRegex("run --detach ", { set: ["app_running"] }),
    onHost(["container", "stop", "--time", "20", kAppContainer], {}),
    onHost(["container", "rm", kAppContainer], { unset: ["app_running"] }),
  ];
}

// Speech.

export const kPiperImage = iid("b");
export const kPiperService = hex("2");
export const kPiperVoices = ["en_GB-alan-medium", "it_IT-paola-medium", "fr_FR-siwis-medium", "en_US-lessac-medium", "it_IT-riccardo-x_low"];

/**
 * Piper's image in place and Qwen's absent. `install-voice` installs the
 * voice (flag "voice"); a service run starts the container (flag "piper_running").
 */
export function speech(): Rule[] {
  const voices = (installed: boolean) => kPiperVoices.map((id) => ({ id, name: id, language: id.slice(0, 5), installed: installed && id === "it_IT-paola-medium" }));
  const service = {
    id: kPiperService,
    owner: "piper",
    other_owner: null,
    model: null,
    running: true,
    status: "running",
    ports: { "8789/tcp": [{ HostIp: "127.0.0.1", HostPort: "8789" }] },
    image_id: kPiperImage,
    runtime_hash: "0000000000000000",
    env: ["SPEECH_DATA_DIR=/data", "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1"],
  };
  return [
    ...reference("norva-speech:local", kPiperImage),
    ...imageInspect({ id: kPiperImage, tags: ["norva-speech:local"], owner: "piper", speech: "piper" }),
    ...noReference("norva-qwen-tts:local"),
    ...named("norva-speech-local", kPiperService, ["piper_running"]),
    ...noneNamed("norva-speech-local-manage"),
    ...noneNamed("norva-qwen-tts-local"),
    ...noneNamed("norva-qwen-tts-local-manage"),
    onHostRegex(`container inspect --format \\{.*"runtime_hash".* ${kPiperService}$`, out(`${JSON.stringify(service)}\n`)),
    onHost(["volume", "ls", "--format", "{{.Name}}"], out("norva-speech-data\n", ["volume"])),
    onHost(["volume", "ls", "--format", "{{.Name}}"], out("")),
    onHost(["volume", "inspect", "--format", "*", "norva-speech-data"], out('"piper"\n')),
    onHost(["volume", "create", "--label", "ai.norva.local-speech=piper", "norva-speech-data"], { set: ["volume"] }),
    onHostRegex("run .*-m speech\\.manage install-voice it_IT-paola-medium --accept-license$", { stdout: `${JSON.stringify({ installed: true, voice: "it_IT-paola-medium" })}\n`, set: ["voice"] }),
    onHostRegex("run .*-m speech\\.manage status$", out(`${JSON.stringify({ model: "piper", voices: voices(true) })}\n`, ["voice"])),
    onHostRegex("run .*-m speech\\.manage status$", out(`${JSON.stringify({ model: "piper", voices: voices(false) })}\n`)),
    onHostRegex("run .*--detach --publish 127\\.0\\.0\\.1:8789:8789 ", { set: ["piper_running"] }),
    onHostRegex(`exec ${kPiperService} python -c `, out(`${JSON.stringify({ model: "piper", voices: [{ id: "it_IT-paola-medium", name: "Paola", language: "it_IT", installed: true }] })}\n`)),
  ];
}

// Agent environments.

export const kOpenclawRef = "gh.test/openclaw/openclaw@sha256:e59e1e096ef8addad30183b2e99bf4dcf60aa1705997c9729230e20bf4bd39e7";
export const kOpenclawImage = iid("9");

/** OpenClaw absent until pulled (flag "pulled"), then present and verified. */
export function openclaw(): Rule[] {
  const [repo, digest] = kOpenclawRef.split("@") as [string, string];
  const row = { Repository: repo, Tag: "<none>", Digest: digest, ID: kOpenclawImage };
  const meta = { id: kOpenclawImage, os: "linux", architecture: "amd64", labels: null, digests: [kOpenclawRef] };
  return [
    onHost(["image", "ls", "--no-trunc", "--digests", "--format", "{{json .}}"], out(`${JSON.stringify(row)}\n`, ["pulled"])),
    onHost(["image", "ls", "--no-trunc", "--digests", "--format", "{{json .}}"], out("")),
    onHost(["image", "inspect", "--format", "*", kOpenclawRef], out(`${JSON.stringify(meta)}\n`)),
    onHost(["image", "inspect", "--format", "*", kOpenclawImage], out(`${JSON.stringify(meta)}\n`)),
    onHost(["pull", "--platform", "linux/amd64", kOpenclawRef], { set: ["pulled"] }),
  ];
}

// Coding tools: uv and Python 3.12 answer; `uv tool install` leaves an aider that reports its version.

export function aider(): Rule[] {
  return [
    { program: "uv", match: ["--version"], stdout: "uv 0.5.11\n" },
    { program: "python3.12", match: ["-I", "--version"], stdout: "Python 3.12.3\n" },
    {
      program: "uv",
      match: ["--no-config", "--no-python-downloads", "tool", "install", "aider-chat==0.86.2", "--with", "pip", "--python", "*"],
      // uv runs in the tool's runtime directory, two levels below the tool root.
      write_file: { path: "../../aider/bin/aider", content: "#!/bin/sh\necho 'aider 0.86.2'\n", mode: "755" },
    },
  ];
}
