// The dictation indicator window's page. It may not read the settings store, so it starts from
// the system's colour scheme and follows the theme the main window publishes.
import { useEffect, useReducer, useState } from "react";
import { resolveTheme, systemPrefersDark } from "../app/theme";
import { followPublishedTheme } from "../app/settings/windowTheme";
import { DictationIndicator, useIndicatorState } from "../indicator/DictationIndicator";
import { identity } from "../core/identity";
import { DesignProvider } from "../core/design/DesignProvider";
import { getLocale, LOCALE_STORAGE_KEY, textDirection } from "../core/i18n/locales";

export default function DictationIndicatorRoot() {
  const [scheme, setScheme] = useState<"light" | "dark">(() => resolveTheme("auto", systemPrefersDark()));
  const state = useIndicatorState();
  // This window may load before the main window has stored the language, and the label reads the
  // stored locale on every state: the direction is read with it, and again when another window
  // changes it.
  const [, reread] = useReducer((n: number) => n + 1, 0);
  const locale = getLocale();
  const dir = textDirection(locale);
  useEffect(() => followPublishedTheme(setScheme), []);
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || e.key === LOCALE_STORAGE_KEY) reread();
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, []);
  useEffect(() => {
    document.title = identity.productName;
    const root = document.documentElement;
    root.classList.add("dictation-indicator-window");
    root.classList.toggle("dark", scheme === "dark");
    root.lang = locale;
    for (const el of [root, document.body]) el.setAttribute("dir", dir);
  }, [scheme, dir, locale]);
  return (
    <DesignProvider scheme={scheme} dir={dir}>
      <DictationIndicator state={state} />
    </DesignProvider>
  );
}
