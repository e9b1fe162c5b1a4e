export const kInvalidUrl = "URL non valido: sono consentiti solo HTTP e HTTPS.";

// Only absolute http(s) addresses may leave the page; anything else (file:,
// javascript:, custom schemes, relative paths) is refused before it reaches
// the system's link handler or a new tab.
export function acceptExternalUrl(raw: string): string {
  let url: URL;
  try {
    url = new URL(raw.trim());
  } catch {
    throw new Error(kInvalidUrl);
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") throw new Error(kInvalidUrl);
  if (!url.hostname) throw new Error(kInvalidUrl);
  return url.href;
}
