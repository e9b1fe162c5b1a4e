// The only door to model servers: a session's gateway, its proxy upstream, or
// a server found on this machine. Which key a request carries is decided by
// logic/keys.ts; answers are handed back raw (a chat answer is read as it
// streams).

import { bearerFor } from "./logic/keys";
import type { Route } from "./logic/chat";

type Fetch = typeof fetch;

export class ModelServers {
  constructor(private readonly fetchImpl: Fetch = (input, init) => fetch(input, init)) {}

  /** POSTs JSON to `url`; rejects only when nothing answered (or the signal aborted). */
  post(url: string, route: Pick<Route, "destination">, apiKey: string, body: unknown, signal?: AbortSignal): Promise<Response> {
    const init: RequestInit = {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: bearerFor(route.destination, apiKey) },
      body: JSON.stringify(body),
      cache: "no-store",
      credentials: "omit",
    };
    if (signal) init.signal = signal;
    return this.fetchImpl(url, init);
  }
}

export const modelServers = new ModelServers();
