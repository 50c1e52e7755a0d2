// The main road's texts go through one translator: the app's message catalogue when it holds the
// English text as an identifier, else the English text itself with {name} placeholders filled in.
import { getLocale } from "./locales";
import { hasMessage, registerMessages, t as catalogueText } from "./messages";
import { pluralTranslations, translations } from "./translations";

registerMessages(translations);

export type Vars = Record<string, string | number>;
export type Translator = (english: string, vars?: Vars) => string;

export function interpolate(text: string, vars?: Vars): string {
  return vars ? text.replace(/\{(\w+)\}/g, (m, k: string) => (k in vars ? String(vars[k]) : m)) : text;
}

const fromCatalogue: Translator = (english, vars) =>
  hasMessage(english) ? catalogueText(english, vars) : interpolate(english, vars);
let translator: Translator = fromCatalogue;

export function setTranslator(fn: Translator | null): void {
  translator = fn ?? fromCatalogue;
}

export function t(english: string, vars?: Vars): string {
  return translator(english, vars);
}

// A length of time as people say it: seconds under a minute, whole minutes after.
export function tDuration(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  return s < 60 ? tCount("{count} seconds", s) : tCount("{count} minutes", Math.round(s / 60));
}

// A text with a count in it, in the plural form the current locale uses for that count (Arabic has
// six, English two); {count} is filled in. A key without a table reads as the English text.
export function tCount(english: string, count: number, vars?: Vars): string {
  const forms = pluralTranslations[english];
  const locale = getLocale();
  const all = { ...vars, count };
  if (!forms) return interpolate(english, all);
  const byLocale = forms[locale] ?? forms["en-US"];
  const form = byLocale[new Intl.PluralRules(locale).select(count)] ?? byLocale.other;
  return interpolate(form, all);
}
