// Server choices of the login page.

export interface ServerChoice {
  label: string;
  url: string;
}

/** Reads the `servers` member of a public configuration; entries it cannot use are skipped. */
export function announcedServers(config: unknown): ServerChoice[] | null {
  if (typeof config !== "object" || config === null) return null;
  const list = (config as { servers?: unknown }).servers;
  if (!Array.isArray(list)) return null;
  const out: ServerChoice[] = [];
  for (const item of list) {
    let url = "";
    let label = "";
    if (typeof item === "string") {
      url = item;
    } else if (typeof item === "object" && item !== null) {
      const o = item as Record<string, unknown>;
      url = typeof o.url === "string" ? o.url : typeof o.api_url === "string" ? o.api_url : "";
      label = typeof o.label === "string" ? o.label : typeof o.name === "string" ? o.name : "";
    }
    const checked = checkServerUrl(url);
    if (checked === null || signInRefusal(checked) !== null) continue;
    if (out.some((s) => s.url === checked)) continue;
    out.push({ label: label.trim() || checked, url: checked });
  }
  return out.length > 0 ? out : null;
}

/** An http(s) base address without trailing slashes, or null. */
export function checkServerUrl(raw: string): string | null {
  const trimmed = raw.trim().replace(/\/+$/, "");
  if (!trimmed) return null;
  try {
    const u = new URL(trimmed);
    if ((u.protocol !== "http:" && u.protocol !== "https:") || !u.hostname) return null;
    if (u.username || u.password) return null;
  } catch {
    return null;
  }
  return trimmed;
}

export const kPlainHttpRefused =
  "Accesso rifiutato: un server http senza cifratura è ammesso solo su questo computer o in una rete privata. Usa un indirizzo https. Password non inviata.";

/**
 * Hosts that plain http may reach: the name localhost, IPv4 loopback and the
 * private ranges, and IPv6 loopback. `hostname` is as the URL parser gives
 * it, so other spellings of an IPv4 address are already in dotted form.
 */
export function isLocalHttpHost(hostname: string): boolean {
  if (hostname === "localhost" || hostname === "[::1]") return true;
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(hostname);
  if (!m) return false;
  const [a, b] = [Number(m[1]), Number(m[2])];
  if ([a, b, Number(m[3]), Number(m[4])].some((n) => n > 255)) return false;
  return a === 10 || a === 127 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168);
}

/** Why a sign-in to this address is refused before any password leaves the page, or null. */
export function signInRefusal(url: string): string | null {
  let u: URL;
  try {
    u = new URL(url.trim());
  } catch {
    return kPlainHttpRefused;
  }
  if (u.protocol === "https:") return null;
  if (u.protocol === "http:" && isLocalHttpHost(u.hostname)) return null;
  return kPlainHttpRefused;
}
