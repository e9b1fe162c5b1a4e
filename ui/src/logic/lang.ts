export type Lang = "it" | "en";
export const kLangKey = "norva.lang";

export function chooseLanguage(stored: string | null, browserLanguage: string | undefined): Lang {
  if (stored === "it" || stored === "en") return stored;
  return (browserLanguage ?? "").toLowerCase().startsWith("it") ? "it" : "en";
}
