// The message catalogue: one text per locale for each identifier, functions of (parameters,
// options) called at render time.
import { frameMessages, type FrameMessageId, type MessageTexts } from "./catalogue";
import { BASE_LOCALE, getLocale, type Locale } from "./locales";

export type MessageParams = Record<string, string | number>;
export type MessageOptions = { locale?: Locale };

const catalogue = new Map<string, MessageTexts>(Object.entries(frameMessages));

// Screens add their own messages; an identifier given twice keeps its first texts.
export function registerMessages(table: Record<string, MessageTexts>): void {
  for (const [id, texts] of Object.entries(table)) if (!catalogue.has(id)) catalogue.set(id, texts);
}

export function hasMessage(id: string): boolean {
  return catalogue.has(id);
}

function substitute(text: string, params: MessageParams | undefined): string {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in params ? String(params[name]) : whole));
}

// The text of `id` in the current locale (or `options.locale`); an unknown id is shown as itself.
export function t(id: string, params?: MessageParams, options: MessageOptions = {}): string {
  const texts = catalogue.get(id);
  if (!texts) return id;
  const locale = options.locale ?? getLocale();
  return substitute(texts[locale] ?? texts[BASE_LOCALE], params);
}

// One function per identifier of the frame's catalogue: m.crashedRecently(), m.minutesAgo({minutes}).
export const m = Object.fromEntries(
  Object.keys(frameMessages).map((id) => [
    id,
    (params?: MessageParams, options?: MessageOptions) => t(id, params, options),
  ]),
) as Record<FrameMessageId, (params?: MessageParams, options?: MessageOptions) => string>;

// Page-wide control texts: "ui:close" -> ui_close; a key without a message is shown as the key.
export function uiText(key: string): string {
  const id = key.replace(/^ui:/, "ui_").replace(/\./g, "_");
  return catalogue.has(id) ? t(id) : key;
}

// The message of a language name: "Haitian Creole" -> languagehaitiancreole; unknown names stay.
export function languageName(englishName: string, options?: MessageOptions): string {
  const id =
    "language" +
    englishName
      .replace(/\s*\([^)]*\)\s*$/, "")
      .toLowerCase()
      .replace(/[^\p{L}]/gu, "");
  return catalogue.has(id) ? t(id, undefined, options) : englishName;
}
