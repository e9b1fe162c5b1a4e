// The only door to servers on this machine's loopback: gateway health probes
// and the `/models` probes of local inference servers. These requests never
// carry the control-plane key (see logic/keys.ts).

import { readHealth, type GatewayHealth } from "./logic/gateway";
import { kProbeTimeoutMs, modelsUrl, readModelIds } from "./logic/local";

export const kHealthTimeoutMs = 1500;

type Fetch = typeof fetch;

export class Loopback {
  constructor(private readonly fetchImpl: Fetch = (input, init) => fetch(input, init)) {}

  private async getJson(url: string, timeoutMs: number, signal?: AbortSignal): Promise<unknown> {
    // One controller for the deadline and the caller's signal (older web
    // views lack AbortSignal.any).
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), timeoutMs);
    const onAbort = () => ctl.abort();
    signal?.addEventListener("abort", onAbort);
    if (signal?.aborted) ctl.abort();
    try {
      const res = await this.fetchImpl(url, { method: "GET", cache: "no-store", credentials: "omit", signal: ctl.signal });
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return await res.json();
    } finally {
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
    }
  }

  /** The gateway's `/health`, or null when nothing healthy answers within 1.5 s. */
  async health(port: number, signal?: AbortSignal): Promise<GatewayHealth | null> {
    try {
      return readHealth(await this.getJson(`http://127.0.0.1:${port}/health`, kHealthTimeoutMs, signal));
    } catch {
      return null;
    }
  }

  /** Model ids served on the port, or null when no OpenAI `/models` answers within 2 s. */
  async models(port: number, signal?: AbortSignal): Promise<string[] | null> {
    try {
      return readModelIds(await this.getJson(modelsUrl(port), kProbeTimeoutMs, signal));
    } catch {
      return null;
    }
  }
}
