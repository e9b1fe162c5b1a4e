// "Continua con Google": the control plane hands out an address to open in
// the browser and a state to poll with until the user has approved there.

import type { ControlPlane } from "../cp";
import { acceptExternalUrl } from "../logic/links";
import { kGooglePollLimit, kGooglePollMs, kGoogleTimeout, kGoogleUnexpected, readGoogleStart, readGoogleStep } from "../logic/signin";

export type GoogleOutcome =
  | { kind: "login"; apiKey: string }
  | { kind: "profile"; state: string; pendingToken: string; suggestedName: string }
  | { kind: "info"; message: string };

export interface GoogleDeps {
  cp: Pick<ControlPlane, "get" | "post">;
  /** The chosen server (the login page has not stored it yet). */
  base: string;
  /** Aborted by "Annulla" or when the page closes. */
  signal: AbortSignal;
  /** Opens the approval page (the link rule applies). */
  open: (url: string) => Promise<void>;
  /** The approval page's address, once known: the page offers it as a link too. */
  started?: (authUrl: string) => void;
  /** Opening failed (no browser, a blocked pop-up): the link is still there. */
  openFailed?: (error: unknown) => void;
  sleep?: (ms: number, signal: AbortSignal) => Promise<void>;
}

export function sleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(signal.reason);
    const id = setTimeout(() => {
      signal.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(id);
      reject(signal.reason);
    };
    signal.addEventListener("abort", onAbort, { once: true });
  });
}

/** Runs the sign-in up to the first answer that is not "pending"; failures reject with the text to show. */
export async function googleSignIn(d: GoogleDeps): Promise<GoogleOutcome> {
  const opts = { baseUrl: d.base, anonymous: true, signal: d.signal };
  const start = readGoogleStart(await d.cp.get<unknown>("/v1/auth/google/start", opts));
  const authUrl = acceptExternalUrl(start.authUrl);
  d.started?.(authUrl);
  try {
    await d.open(authUrl);
  } catch (e) {
    d.openFailed?.(e);
  }
  const wait = d.sleep ?? sleep;
  const path = `/v1/auth/google/poll?state=${encodeURIComponent(start.state)}`;
  for (let i = 0; i < kGooglePollLimit; i++) {
    await wait(kGooglePollMs, d.signal);
    const step = readGoogleStep(await d.cp.get<unknown>(path, opts));
    switch (step.kind) {
      case "pending":
        continue;
      case "login":
      case "info":
        return step;
      case "profile":
        return { ...step, state: start.state };
      case "failed":
        throw new Error(step.message);
    }
  }
  throw new Error(kGoogleTimeout);
}

/** "Crea profilo": the name the user chose completes a first Google sign-in. */
export async function completeGoogleProfile(
  d: Pick<GoogleDeps, "cp" | "base" | "signal">,
  state: string,
  pendingToken: string,
  displayName: string,
): Promise<GoogleOutcome> {
  const answer = await d.cp.post<unknown>(
    "/v1/auth/google/complete",
    { state, pending_token: pendingToken, display_name: displayName },
    { baseUrl: d.base, anonymous: true, signal: d.signal },
  );
  const step = readGoogleStep(answer);
  switch (step.kind) {
    case "login":
    case "info":
      return step;
    case "failed":
      throw new Error(step.message);
    default:
      throw new Error(kGoogleUnexpected);
  }
}
