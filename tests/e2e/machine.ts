// A machine for the local runtime views: `serve` started with the fakes of
// tests/fakes first on PATH (docker, ssh, uv, python3.12), a scenario the
// fakes answer from, and the log of how they were called.
import type { ChildProcess } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { homedir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { launchServe, repoRoot, stopChild, type ServeHandle } from "./fixtures";

const fakes = join(repoRoot, "tests/fakes");

export interface FakeCall {
  program: string;
  argv: string[];
  env: Record<string, string>;
}

export type Rule = Record<string, unknown>;

// The coding-tool installer trusts a program only when no directory above it
// is writable by others; a checkout under /tmp fails that, so machines then
// live under HOME.
function everyAncestorPrivate(dir: string): boolean {
  for (let p = resolve(dir); ; p = dirname(p)) {
    if (existsSync(p) && (statSync(p).mode & 0o022) !== 0) return false;
    if (dirname(p) === p) return true;
  }
}

function machinesParent(): string {
  const inBuild = join(repoRoot, "build");
  if (everyAncestorPrivate(inBuild)) return join(inBuild, "e2e-machines");
  return join(homedir(), ".cache", "norva-desktop-e2e");
}

export class Machine {
  readonly base: string;
  readonly bin: string;
  readonly home: string;
  readonly data: string;
  readonly log: string;
  readonly scenarioFile: string;
  private child: ChildProcess | null = null;

  constructor(programs: string[] = ["docker", "ssh", "uv", "python3.12"]) {
    const parent = machinesParent();
    mkdirSync(parent, { recursive: true, mode: 0o755 });
    chmodSync(parent, 0o755);
    this.base = mkdtempSync(join(parent, "m-"));
    chmodSync(this.base, 0o755);
    this.bin = join(this.base, "bin");
    this.home = join(this.base, "home");
    this.data = join(this.base, "data");
    this.log = join(this.base, "calls.jsonl");
    this.scenarioFile = join(this.base, "scenario.json");
    for (const d of [this.bin, this.home, this.data]) mkdirSync(d, { recursive: true, mode: 0o755 });
    copyFileSync(join(fakes, "fakelib.py"), join(this.bin, "fakelib.py"));
    // Programs started with a cleared environment find the log and scenario here.
    writeFileSync(join(this.bin, "norva-fake.json"), JSON.stringify({ log: this.log, scenario: this.scenarioFile }));
    for (const p of programs) {
      copyFileSync(join(fakes, p), join(this.bin, p));
      chmodSync(join(this.bin, p), 0o755);
    }
    this.scenario([]);
  }

  /** Replaces the scenario and forgets its counters and flags. */
  scenario(rules: Rule[], fallback: Rule = { exit: 1 }): void {
    writeFileSync(this.scenarioFile, JSON.stringify({ rules, default: fallback }));
    for (const suffix of [".count.json", ".state.json"]) rmSync(this.scenarioFile + suffix, { force: true });
  }

  /** The scenario's flags as the fakes left them. */
  flags(): string[] {
    const f = this.scenarioFile + ".state.json";
    return existsSync(f) ? (JSON.parse(readFileSync(f, "utf8")) as string[]) : [];
  }

  calls(): FakeCall[] {
    if (!existsSync(this.log)) return [];
    return readFileSync(this.log, "utf8")
      .split("\n")
      .filter((l) => l.trim() !== "")
      .map((l) => JSON.parse(l) as FakeCall);
  }

  /** Docker calls through the verified endpoint, without "--host <host>". */
  dockerCalls(): string[][] {
    return this.calls()
      .filter((c) => c.program === "docker" && c.argv[0] === "--host")
      .map((c) => c.argv.slice(2));
  }

  /** `serve` on a free port, with this machine's fakes first on PATH. */
  async serve(): Promise<ServeHandle> {
    const { handle, child } = await launchServe({
      PATH: `${this.bin}:/usr/bin:/bin`,
      HOME: this.home,
      XDG_DATA_HOME: this.data,
      NORVA_FAKE_LOG: this.log,
      NORVA_FAKE_SCENARIO: this.scenarioFile,
    });
    this.child = child;
    return handle;
  }

  async dispose(): Promise<void> {
    if (this.child) await stopChild(this.child);
    // NORVA_E2E_KEEP leaves the machine (scenario, call log) for a look after a failure.
    if (process.env.NORVA_E2E_KEEP) return;
    // A fake started just before serve ended may still be writing its log.
    for (let i = 0; ; i++) {
      try {
        rmSync(this.base, { recursive: true, force: true });
        return;
      } catch (e) {
        if (i >= 20) throw e;
        await new Promise((ok) => setTimeout(ok, 250));
      }
    }
  }
}
