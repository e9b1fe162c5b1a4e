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
}

type Fetch = typeof fetch;

export class ControlPlane {
  constructor(
    private readonly config: () => { apiUrl: string; apiKey: string },
    private readonly fetchImpl: Fetch = (input, init) => fetch(input, init),
  ) {}

  url(path: string, baseUrl?: string): string {
    return normaliseApiUrl(baseUrl ?? this.config().apiUrl) + path;
  }

  /** Fails with "<status>: <body>" for any answer that is not a success. */
  async request<T>(path: string, opts: CpRequest = {}): Promise<T> {
    const { apiKey } = this.config();
    const headers: Record<string, string> = {};
    const init: RequestInit = { method: opts.method ?? (opts.body === undefined ? "GET" : "POST"), headers };
    if (opts.body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(opts.body);
    }
    if (apiKey && !opts.anonymous) headers["Authorization"] = `Bearer ${apiKey}`;
    if (opts.signal) init.signal = opts.signal;
    const res = await this.fetchImpl(this.url(path, opts.baseUrl), init);
    const text = await res.text();
    if (!res.ok) throw new Error(`${res.status}: ${text}`);
    if (text.trim() === "") return null as T;
    return JSON.parse(text) as T;
  }

  get<T>(path: string, opts: CpRequest = {}): Promise<T> {
    return this.request<T>(path, { ...opts, method: "GET" });
  }

  post<T>(path: string, body: unknown, opts: CpRequest = {}): Promise<T> {
    return this.request<T>(path, { ...opts, method: "POST", body });
  }
}
