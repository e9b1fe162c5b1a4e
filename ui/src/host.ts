// Which host the page runs on, read once from the user agent: the window's
// web view and a browser opened by `serve` both run on this machine.

import { forHost, isMacHost } from "./logic/host";

interface UaData {
  platform?: string;
}

function detect(): boolean {
  if (typeof navigator === "undefined") return true;
  const uaData = (navigator as Navigator & { userAgentData?: UaData }).userAgentData;
  return isMacHost(navigator.userAgent ?? "", navigator.platform ?? "", uaData?.platform ?? "");
}

export const kMacHost: boolean = detect();

/** The text as this host should read it. */
export function onThisHost(text: string): string {
  return forHost(text, kMacHost);
}
