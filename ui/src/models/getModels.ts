// The logic of the "Get models" page: its language, which models it offers and in what order.
import { isVersionNewer, type CatalogModel } from "./catalog";

const ALIASES: Record<string, string> = { iw: "he", nb: "no", nn: "no", in: "id", ji: "yi", jw: "jv" };
const ALIAS_CODES = new Set(Object.keys(ALIASES));

let englishNames: Map<string, string> | null = null;

// Every two-letter code's English name, lower-cased, back to its code.
function codeByEnglishName(name: string): string | undefined {
  if (!englishNames) {
    englishNames = new Map();
    try {
      const names = new Intl.DisplayNames(["en"], { type: "language", fallback: "none" });
      const letters = "abcdefghijklmnopqrstuvwxyz";
      for (const a of letters) {
        for (const b of letters) {
          const code = a + b;
          if (ALIAS_CODES.has(code)) continue;
          const english = names.of(code);
          if (english && !englishNames.has(english.toLowerCase())) englishNames.set(english.toLowerCase(), code);
        }
      }
    } catch {
      // No locale data: names are not recognised.
    }
  }
  return englishNames.get(name);
}

// A language code from a setting or a locale: "pt-BR" -> "pt", "iw" -> "he", "German" -> "de".
export function languageCode(value: unknown): string | undefined {
  if (typeof value !== "string") return undefined;
  let s = value.trim().toLowerCase();
  if (s === "" || s === "auto") return undefined;
  s = s.replace(/\s*\([^)]*\)\s*$/, "");
  const head = s.split(/[-_]/)[0];
  if (/^[a-z]{2}$/.test(head)) return ALIASES[head] ?? head;
  return codeByEnglishName(s);
}

export function initialLanguage(
  choice: string | null,
  transcriptionLang: unknown,
  displayLanguage: unknown,
  languages: string[],
): string {
  if (choice === "*" || (choice !== null && languages.includes(choice))) return choice;
  for (const candidate of [languageCode(transcriptionLang), languageCode(displayLanguage)]) {
    if (candidate && languages.includes(candidate)) return candidate;
  }
  return "*";
}

export function offeredModels(models: CatalogModel[], appVersion: string): CatalogModel[] {
  return models.filter((m) => !m.minAppVersion || !isVersionNewer(m.minAppVersion, appVersion));
}

export interface CatalogView {
  recommended: CatalogModel | undefined;
  own: CatalogModel[]; // after the recommended one
  everyLanguage: CatalogModel[]; // "Works in every language"
}

export function catalogView(models: CatalogModel[], language: string): CatalogView {
  const multilingual = models.filter((m) => m.languages.includes("*"));
  const own = language === "*" ? multilingual : models.filter((m) => m.languages.includes(language));
  const recommended =
    own.find((m) => m.tags.includes("recommended")) ??
    multilingual.find((m) => !own.includes(m) && m.tags.includes("recommended"));
  return {
    recommended,
    own: own.filter((m) => m !== recommended),
    everyLanguage: multilingual.filter((m) => !own.includes(m) && m !== recommended),
  };
}

// 10^9 bytes and more as gigabytes with at most one decimal, else whole megabytes (at least 1).
export function formatModelSize(bytes: number, locale: string): string {
  const unit = (value: number, u: "gigabyte" | "megabyte", digits: number) =>
    new Intl.NumberFormat(locale, { style: "unit", unit: u, maximumFractionDigits: digits }).format(value);
  if (bytes >= 1e9) return unit(bytes / 1e9, "gigabyte", 1);
  return unit(Math.max(1, Math.round(bytes / 1e6)), "megabyte", 0);
}

export function isRtlLanguage(locale: string): boolean {
  return ["he", "ar", "fa", "ur", "yi"].includes(locale.split("-")[0].toLowerCase());
}
