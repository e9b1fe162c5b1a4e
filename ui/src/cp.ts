// The only door to the control plane.

import { normaliseApiUrl } from "./logic/settings";

export interface CpRequest {
  method?: string;
  body?: unknown;
  /** Another server than the configured one (the login page probes before saving). */
  baseUrl?: string;
  /** Send no key, even when one is configured. */
  anonymous?: boolean;
  signal?: AbortSignal;
  /** Give up after this many milliseconds (also when `signal` aborts first). */
  timeoutMs?: number;
}

type Fetch = typeof fetch;

/** One signal for a deadline and the caller's own (older web views lack AbortSignal.any). */
function deadline(ms: number | undefined, signal: AbortSignal | undefined): { signal?: AbortSignal; done(): void } {
  if (ms === undefined) return signal ? { signal, done() {} } : { done() {} };
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(new DOMException("timeout", "TimeoutError")), ms);
  const onAbort = () => ctl.abort(signal?.reason);
  if (signal?.aborted) ctl.abort(signal.reason);
  else signal?.addEventListener("abort", onAbort, { once: true });
  return {
    signal: ctl.signal,
    done() {
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
    },
  };
}

export class ControlPlane {
  constructor(
    private readonly config: () => { apiUrl: string; apiKey: string },
    private readonly fetchImpl: Fetch = (input, init) => fetch(input, init),
  ) {}

  url(path: string, baseUrl?: string): string {
    return normaliseApiUrl(baseUrl ?? this.config().apiUrl) + path;
  }

  private async send(path: string, opts: CpRequest): Promise<{ ok: boolean; status: number; bodyText: string }> {
    const { apiKey } = this.config();
    const headers: Record<string, string> = {};
    const init: RequestInit = { method: opts.method ?? (opts.body === undefined ? "GET" : "POST"), headers };
    if (opts.body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(opts.body);
    }
    if (apiKey && !opts.anonymous) headers["Authorization"] = `Bearer ${apiKey}`;
    const limit = deadline(opts.timeoutMs, opts.signal);
    if (limit.signal) init.signal = limit.signal;
    try {
      const res = await this.fetchImpl(this.url(path, opts.baseUrl), init);
      return { ok: res.ok, status: res.status, bodyText: await res.text() };
    } finally {
      limit.done();
    }
  }

  /** Fails with "<status>: <body>" for any answer that is not a success. */
  async request<T>(path: string, opts: CpRequest = {}): Promise<T> {
    const res = await this.send(path, opts);
    const text = res.bodyText;
    if (!res.ok) throw new Error(`${res.status}: ${text}`);
    if (text.trim() === "") return null as T;
    return JSON.parse(text) as T;
  }

  /** A document exactly as served (a signed bundle must reach its check byte for byte); fails with "HTTP <status>". */
  async getText(path: string, opts: CpRequest = {}): Promise<string> {
    const res = await this.send(path, { ...opts, method: "GET" });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    return res.bodyText;
  }

  get<T>(path: string, opts: CpRequest = {}): Promise<T> {
    return this.request<T>(path, { ...opts, method: "GET" });
  }

  post<T>(path: string, body: unknown, opts: CpRequest = {}): Promise<T> {
    return this.request<T>(path, { ...opts, method: "POST", body });
  }
}
