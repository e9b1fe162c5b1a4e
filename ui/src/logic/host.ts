// The product was made for the Mac; elsewhere its texts speak of "this computer".

/** True when the browser (or the window's web view) runs on macOS. */
export function isMacHost(userAgent: string, platform = "", uaDataPlatform = ""): boolean {
  if (uaDataPlatform) return uaDataPlatform.toLowerCase() === "macos";
  if (platform) return /^mac/i.test(platform);
  return /\bMacintosh\b|\bMac OS X\b/.test(userAgent);
}

/** Every "questo Mac" (and, in the English manual, "this Mac") becomes "this computer" off the Mac. */
export function forHost(text: string, mac: boolean): string {
  if (mac) return text;
  return text.replace(/\bquesto Mac\b/g, "questo computer").replace(/\bthis Mac\b/g, "this computer");
}
