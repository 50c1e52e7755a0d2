// The toolbar's Language and Appearance dialogs.
import { getLocale, SUPPORTED_LOCALES, type Locale } from "../../core/i18n/locales";
import { languageName, m } from "../../core/i18n/messages";
import { LOCALES } from "../../core/i18n/locales";
import { usePreference } from "../settings/PreferenceProvider";
import { IconCheck, IconDeviceDesktop, IconMoon, IconSun } from "@tabler/icons-react";
import { Icon, type IconComponent } from "../../core/design/Icon";
import { Modal } from "../../core/design/Modal";

const THEME_ICON: Record<string, IconComponent> = { auto: IconDeviceDesktop, light: IconSun, dark: IconMoon };

// The current locale by its name in the current locale; the others by their own name.
export function localeLabel(code: Locale, current: Locale = getLocale()): string {
  const row = LOCALES.find((l) => l.code === code)!;
  if (code === current) return languageName(row.name);
  const lang = code.split("-")[0];
  try {
    return new Intl.DisplayNames([code], { type: "language" }).of(lang) ?? lang;
  } catch {
    return lang;
  }
}

export function localeChoices(current: Locale = getLocale()): { code: Locale; label: string }[] {
  const collator = new Intl.Collator(current);
  return SUPPORTED_LOCALES.map((code) => ({ code, label: localeLabel(code, current) })).sort((a, b) =>
    collator.compare(a.label, b.label),
  );
}

// The search of the "Display language" selector: label, code, English name word, own name or language part.
export function filterLocaleChoices(query: string, current: Locale = getLocale()): { code: Locale; label: string }[] {
  const q = query.toLowerCase();
  return localeChoices(current).filter(({ code, label }) => {
    const row = LOCALES.find((l) => l.code === code)!;
    const lang = code.split("-")[0];
    let own = lang;
    try {
      own = new Intl.DisplayNames([code], { type: "language" }).of(lang) ?? lang;
    } catch {
      // the bare language part stands in
    }
    return [label, code, row.name, own, lang].some((t) => t.toLowerCase().includes(q));
  });
}

// The locale the selector shows as chosen: the setting's, or en-US for anything else.
export function displayLanguageCode(setting: unknown): Locale {
  return SUPPORTED_LOCALES.find((c) => c === setting) ?? "en-US";
}

// The label the selector's button shows.
export function displayLanguageLabel(setting: unknown, current: Locale = getLocale()): string {
  return localeLabel(displayLanguageCode(setting), current);
}

export function LanguageDialog({ onClose }: { onClose: () => void }) {
  const preference = usePreference();
  return (
    <Modal title={m.language()} onClose={onClose} size="sm">
      <ul className="choice-list" role="listbox" aria-label={m.language()}>
        {localeChoices().map(({ code, label }) => (
          <li key={code}>
            <button
              type="button"
              role="option"
              aria-selected={preference.displayLanguage === code}
              data-locale={code}
              onClick={() => {
                onClose();
                preference.setDisplayLanguage(code);
              }}
            >
              <span lang={code}>{label}</span>
              {preference.displayLanguage === code && <Icon icon={IconCheck} size={16} />}
            </button>
          </li>
        ))}
      </ul>
    </Modal>
  );
}

export function AppearanceDialog({ onClose }: { onClose: () => void }) {
  const preference = usePreference();
  const setTheme = preference.setTheme as (t: string) => void;
  const options: [string, string][] = [
    ["auto", m.themeAuto()],
    ["light", m.themeLight()],
    ["dark", m.themeDark()],
  ];
  return (
    <Modal title={m.appearance()} onClose={onClose} size="sm">
      <ul className="choice-list" role="listbox" aria-label={m.appearance()}>
        {options.map(([value, label]) => (
          <li key={value}>
            <button
              type="button"
              role="option"
              aria-selected={preference.theme === value}
              onClick={() => setTheme(value)}
            >
              <span className="choice-label">
                <Icon icon={THEME_ICON[value]} size={16} />
                {label}
              </span>
              {preference.theme === value && <Icon icon={IconCheck} size={16} />}
            </button>
          </li>
        ))}
      </ul>
    </Modal>
  );
}
