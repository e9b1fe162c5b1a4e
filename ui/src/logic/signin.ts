// Reading the control plane's answers to the sign-in alternatives: the
// public configuration, the Google start and poll answers, the demo key.

import { record } from "./read";

export const kGoogleExpired = "Sessione Google scaduta — riprova";
export const kGoogleTimeout = "Timeout attesa Google";
export const kGoogleFailed = "Accesso con Google non riuscito.";
export const kGoogleUnexpected = "Accesso con Google non riuscito: risposta del control plane non riconosciuta.";
export const kVerifyEmail = "Controlla la posta per confermare l'indirizzo email, poi accedi.";
export const kNoKey = "Il control plane non ha restituito una chiave: accesso non completato.";

/** Polls every two seconds, at most ninety times (three minutes). */
export const kGooglePollMs = 2000;
export const kGooglePollLimit = 90;

export interface PublicConfig {
  allowBootstrap: boolean;
  /** Google sign-in is configured on the server (selects the hint under the button). */
  googleConfigured: boolean;
}

function text(v: unknown): string {
  return typeof v === "string" ? v.trim() : "";
}

export function readPublicConfig(answer: unknown): PublicConfig {
  const r = record(answer);
  const g = r.google_oauth;
  // A boolean, or an object describing the configured client; an empty or disabled one counts as absent.
  const googleConfigured =
    g === true || (typeof g === "object" && g !== null && Object.keys(g).length > 0 && record(g).enabled !== false);
  return { allowBootstrap: r.allow_bootstrap === true, googleConfigured };
}

/** The key an answer carries, or "" (the login, registration, bootstrap and Google answers all use `api_key`). */
export function answeredKey(answer: unknown): string {
  return text(record(answer).api_key);
}

/** The explanation an answer without a key carries (e.g. "confirm your e-mail first"). */
export function answeredMessage(answer: unknown): string {
  const r = record(answer);
  return text(r.message) || text(r.detail) || text(r.error);
}

export interface GoogleStart {
  authUrl: string;
  state: string;
}

export function readGoogleStart(answer: unknown): GoogleStart {
  const r = record(answer);
  const authUrl = text(r.auth_url);
  const state = text(r.state);
  if (!authUrl || !state) throw new Error(kGoogleUnexpected);
  return { authUrl, state };
}

export type GoogleStep =
  | { kind: "pending" }
  | { kind: "login"; apiKey: string }
  | { kind: "profile"; pendingToken: string; suggestedName: string }
  | { kind: "info"; message: string }
  | { kind: "failed"; message: string };

/** One poll (or profile completion) answer, as the next step of the sign-in. */
export function readGoogleStep(answer: unknown): GoogleStep {
  const r = record(answer);
  const apiKey = answeredKey(r);
  if (apiKey) return { kind: "login", apiKey };
  const status = text(r.status);
  switch (status) {
    case "pending":
      return { kind: "pending" };
    case "ok":
      return { kind: "failed", message: kNoKey };
    case "needs_profile": {
      const pendingToken = text(r.pending_token);
      if (!pendingToken) return { kind: "failed", message: kGoogleUnexpected };
      return { kind: "profile", pendingToken, suggestedName: text(r.suggested_name) };
    }
    case "needs_verification":
      return { kind: "info", message: answeredMessage(r) || kVerifyEmail };
    case "expired":
    case "unknown":
      return { kind: "failed", message: kGoogleExpired };
    case "error":
      return { kind: "failed", message: answeredMessage(r) || kGoogleFailed };
    default:
      return { kind: "failed", message: kGoogleUnexpected };
  }
}
