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
    if (checked === null) continue;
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
