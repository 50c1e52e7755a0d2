// The six display locales, the current locale of the catalogue and text direction.

export const LOCALES = [
  { code: "ar-SA", name: "arabic", desktop: true, website: true },
  { code: "en-US", name: "english", desktop: true, website: true },
  { code: "es-ES", name: "spanish", desktop: true, website: true },
  { code: "fr-FR", name: "french", desktop: true, website: true },
  { code: "it-IT", name: "italian", desktop: true, website: true },
  { code: "tr-TR", name: "turkish", desktop: true, website: true },
] as const;

export type Locale = (typeof LOCALES)[number]["code"];
export const BASE_LOCALE: Locale = "en-US";
export const SUPPORTED_LOCALES: Locale[] = LOCALES.filter((l) => l.desktop).map((l) => l.code);

// The catalogue keeps its locale in local storage, shared by every window of the app.
export const LOCALE_STORAGE_KEY = "dividavido:locale";

// The supported code equal to `value` ignoring case, in its canonical case; else undefined.
export function toLocale(value: unknown): Locale | undefined {
  if (typeof value !== "string") return undefined;
  const lower = value.toLowerCase();
  return SUPPORTED_LOCALES.find((c) => c.toLowerCase() === lower);
}

// The supported locale a code names: the same code in any letter case, else the first (in table
// order) whose language part is the code's, so "ar" and "ar-EG" give "ar-SA"; else undefined.
export function matchLocale(value: unknown): Locale | undefined {
  const exact = toLocale(value);
  if (exact || typeof value !== "string") return exact;
  const lang = value.trim().split(/[-_]/)[0].toLowerCase();
  if (!lang) return undefined;
  return SUPPORTED_LOCALES.find((c) => c.split("-")[0].toLowerCase() === lang);
}

export function isLocale(value: unknown): value is Locale {
  return typeof value === "string" && (SUPPORTED_LOCALES as string[]).includes(value);
}

let pageLocale: Locale | undefined;
let determined = false;
const localeListeners = new Set<() => void>();

function readStored(): Locale | undefined {
  try {
    return toLocale(localStorage.getItem(LOCALE_STORAGE_KEY));
  } catch {
    return undefined;
  }
}

export function storedLocale(): string | null {
  try {
    return localStorage.getItem(LOCALE_STORAGE_KEY);
  } catch {
    return null;
  }
}

export function getLocale(): Locale {
  const result = readStored() ?? pageLocale ?? BASE_LOCALE;
  if (!determined) {
    determined = true;
    setLocale(result, { reload: false });
  }
  return result;
}

export function setLocale(locale: Locale, options: { reload?: boolean } = {}): void {
  const previous = readStored() ?? pageLocale;
  pageLocale = locale;
  determined = true;
  try {
    localStorage.setItem(LOCALE_STORAGE_KEY, locale);
  } catch {
    // storage unavailable: the page-global value still holds
  }
  if (options.reload && previous !== locale) {
    window.location.reload();
    return;
  }
  for (const l of [...localeListeners]) l();
}

export function onLocaleChange(listener: () => void): () => void {
  localeListeners.add(listener);
  return () => localeListeners.delete(listener);
}

// Tests only.
export function resetLocaleForTests(): void {
  pageLocale = undefined;
  determined = false;
}

const RTL_LANGUAGES = ["ar", "dv", "fa", "he", "ks", "ku", "ps", "sd", "ug", "ur", "yi"];

export function textDirection(locale: string = getLocale()): "ltr" | "rtl" {
  try {
    const loc = new Intl.Locale(locale) as Intl.Locale & {
      textInfo?: { direction?: string };
      getTextInfo?: () => { direction?: string };
    };
    const info = loc.getTextInfo?.() ?? loc.textInfo;
    if (info?.direction === "ltr" || info?.direction === "rtl") return info.direction;
  } catch {
    // not a well-formed tag: use the language list
  }
  const lang = locale.split("-")[0].toLowerCase();
  return RTL_LANGUAGES.includes(lang) ? "rtl" : "ltr";
}

// The supported locale that best matches the web view's preferred languages.
export function detectOsLocale(
  preferred: readonly string[] | undefined = typeof navigator !== "undefined"
    ? navigator.languages?.length
      ? navigator.languages
      : [navigator.language]
    : [],
): Locale {
  for (const raw of preferred ?? []) {
    const match = raw ? matchLocale(raw) : undefined;
    if (match) return match;
  }
  return BASE_LOCALE;
}
