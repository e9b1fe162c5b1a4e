// The development control plane (build/norva-dev-cp) on a free port, for the
// window's sign-in. Its first line on standard output is its address.

import { spawn } from "node:child_process";
import { join } from "node:path";
import { repoRoot, waitFor } from "./driver.mjs";

export const devCpExecutable = process.env.NORVA_DEV_CP ?? join(repoRoot, "build/norva-dev-cp");

/** Starts it; `log()` gives the request lines it wrote ("GET /v1/me 200"), `stop()` ends it. */
export async function startDevControlPlane() {
  const child = spawn(devCpExecutable, ["--port", "0"], {
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const lines = [];
  let out = "";
  let err = "";
  let exited = null;
  child.once("exit", (code, signal) => (exited = { code, signal }));
  child.stdout.on("data", (c) => (out += c.toString()));
  child.stderr.on("data", (c) => {
    err += c.toString();
    let nl;
    while ((nl = err.indexOf("\n")) >= 0) {
      lines.push(err.slice(0, nl).replace(/^norva-dev-cp: /, ""));
      err = err.slice(nl + 1);
    }
  });
  const url = await waitFor(
    "norva-dev-cp to print its address",
    () => {
      if (exited) throw new Error(`norva-dev-cp ended (${JSON.stringify(exited)}): ${lines.join(" | ")}`);
      const nl = out.indexOf("\n");
      return nl >= 0 ? out.slice(0, nl).trim() : null;
    },
    { timeoutMs: 30_000 },
  );
  if (!/^http:\/\/127\.0\.0\.1:\d+$/.test(url)) {
    child.kill("SIGKILL");
    throw new Error(`unexpected norva-dev-cp address: ${url}`);
  }
  const stop = async () => {
    if (exited) return;
    child.kill("SIGTERM");
    await waitFor("norva-dev-cp to end", () => exited, { timeoutMs: 10_000 }).catch(() => child.kill("SIGKILL"));
  };
  return { url, log: () => [...lines], stop };
}
