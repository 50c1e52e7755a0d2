import { frameMessages } from "./catalogue";
import {
  detectOsLocale,
  getLocale,
  LOCALE_STORAGE_KEY,
  matchLocale,
  resetLocaleForTests,
  setLocale,
  SUPPORTED_LOCALES,
  textDirection,
} from "./locales";
import { languageName, m, t, uiText } from "./messages";
import { relativeTime } from "./relativeTime";

beforeEach(() => {
  localStorage.clear();
  resetLocaleForTests();
});

describe("detectOsLocale", () => {
  it.each([
    [["fr-CA", "en-GB"], "fr-FR", "language part matches"],
    [["pt-BR"], "en-US", "nothing matches"],
    [["EN-us"], "en-US", "case ignored"],
    [["", "tr"], "tr-TR", "empty entries skipped"],
    [["ar-EG", "fr-FR"], "ar-SA", "earlier preference wins"],
  ])("%j -> %s (%s)", (preferred, expected) => {
    expect(detectOsLocale(preferred)).toBe(expected);
  });
});

describe("matchLocale", () => {
  it.each<[unknown, string | undefined, string]>([
    ["ar", "ar-SA", "a bare language"],
    ["AR", "ar-SA", "a bare language in capitals"],
    ["tr", "tr-TR", "another bare language"],
    ["ar-EG", "ar-SA", "another region of a supported language"],
    ["fr_CA", "fr-FR", "written with an underscore"],
    ["it-it", "it-IT", "a supported code in another case"],
    ["es-ES", "es-ES", "a supported code"],
    ["de", undefined, "an unsupported language"],
    ["de-DE", undefined, "an unsupported code"],
    ["", undefined, "empty"],
    ["-SA", undefined, "a region alone"],
    [42, undefined, "not a text"],
  ])("%j -> %s (%s)", (value, expected) => {
    expect(matchLocale(value)).toBe(expected);
  });
});

describe("current locale", () => {
  it.each([
    ["FR-fr", "fr-FR", "stored in another case"],
    ["de-DE", "en-US", "unsupported value"],
    [null, "en-US", "nothing stored"],
  ])("stored %s -> %s (%s)", (stored, expected, _why) => {
    if (stored !== null) localStorage.setItem(LOCALE_STORAGE_KEY, stored);
    expect(getLocale()).toBe(expected);
    expect(localStorage.getItem(LOCALE_STORAGE_KEY)).toBe(expected);
  });

  it("follows a switch made by another window through the shared storage", () => {
    setLocale("it-IT");
    localStorage.setItem(LOCALE_STORAGE_KEY, "tr-TR");
    expect(getLocale()).toBe("tr-TR");
    expect(m.close()).toBe("Kapat");
  });
});

describe("text direction", () => {
  it.each([
    ["ar-SA", "rtl"],
    ["he", "rtl"],
    ["fa-IR", "rtl"],
    ["en-US", "ltr"],
    ["tr-TR", "ltr"],
  ])("%s -> %s", (locale, dir) => {
    expect(textDirection(locale)).toBe(dir);
  });
  it("only Arabic of the six is right to left", () => {
    expect(SUPPORTED_LOCALES.filter((l) => textDirection(l) === "rtl")).toEqual(["ar-SA"]);
  });
});

describe("catalogue", () => {
  const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((x) => x[1]).sort();
  it("has a real text in every locale with the same placeholders as English", () => {
    for (const [id, texts] of Object.entries(frameMessages)) {
      for (const locale of SUPPORTED_LOCALES) {
        expect(texts[locale]?.trim(), `${id} ${locale}`).toBeTruthy();
        expect(placeholders(texts[locale]), `${id} ${locale}`).toEqual(placeholders(texts["en-US"]));
      }
      // Identical texts are fine for names and short words; long ones would be untranslated.
      if (texts["en-US"].length > 24 && !texts["en-US"].startsWith("Dividavido"))
        expect(texts["ar-SA"], id).not.toBe(texts["en-US"]);
    }
  });
  it("substitutes parameters and honours the locale option", () => {
    expect(m.minutesAgo({ minutes: 5 })).toBe("5m ago");
    expect(t("deleteTranscriptBody", { name: "Q3" }, { locale: "fr-FR" })).toContain("« Q3 »");
  });
  it.each([
    ["ui:close", "Close"],
    ["ui:no.such", "ui:no.such"],
  ])("page-wide control key %s -> %s", (key, text) => {
    expect(uiText(key)).toBe(text);
  });
  it.each([
    ["English", "English"],
    ["Haitian Creole", "Haitian Creole"],
    ["Turkish (Türkiye)", "Turkish"],
  ])("language name %s -> %s", (name, text) => {
    expect(languageName(name)).toBe(text);
  });
});

describe("relativeTime", () => {
  const now = new Date(2026, 5, 15, 12, 0, 0);
  const ago = (ms: number) => new Date(now.getTime() - ms);
  it.each([
    [ago(59_000), "just now"],
    [ago(-60_000), "just now"],
    [ago(61 * 60_000), "1h ago"],
    [ago((6 * 24 + 23) * 3600_000), "6d ago"],
    [ago(5 * 60_000), "5m ago"],
    [new Date(0), ""],
    [new Date(NaN), ""],
  ])("%s -> %j", (when, text) => {
    expect(relativeTime(when, now)).toBe(text);
  });
  it("shows the year only for another year", () => {
    expect(relativeTime(new Date(2026, 0, 3), now)).not.toMatch(/2026/);
    expect(relativeTime(new Date(2024, 0, 3), now)).toMatch(/2024/);
  });
  it("writes an older date in the display language, whatever the web view's own locale", () => {
    setLocale("ar-SA", { reload: false });
    expect(relativeTime(new Date(2026, 0, 3), now)).toBe(
      new Date(2026, 0, 3).toLocaleDateString("ar-SA", { month: "short", day: "numeric" }),
    );
    expect(relativeTime(new Date(2026, 0, 3), now)).not.toMatch(/Jan/);
    setLocale("fr-FR", { reload: false });
    expect(relativeTime(new Date(2026, 0, 3), now)).toMatch(/janv/);
  });
});
