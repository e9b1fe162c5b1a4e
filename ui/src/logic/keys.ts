// Which key a request carries. The control-plane key opens the user's
// account and wallet: it goes only where the account is already trusted —
// the control plane, the session's own gateway and the session's proxy
// upstream (the local end of the control plane's tunnel). Servers found by
// probing this machine (Ollama, LM Studio, llama.cpp, ...) are anyone's
// programs: they get a placeholder word, which they ignore.

/** The same placeholder the native OpenCode writer uses. */
export const kPlaceholderApiKey = "local-no-key";

export type KeyDestination = "control-plane" | "session-gateway" | "proxy-upstream" | "local-server";

export function keyFor(destination: KeyDestination, apiKey: string): string {
  switch (destination) {
    case "control-plane":
      return apiKey;
    case "session-gateway":
    case "proxy-upstream":
      return apiKey || kPlaceholderApiKey;
    case "local-server":
      return kPlaceholderApiKey;
  }
}

export function bearerFor(destination: KeyDestination, apiKey: string): string {
  return `Bearer ${keyFor(destination, apiKey)}`;
}
