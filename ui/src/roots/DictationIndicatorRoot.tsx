// The dictation indicator window's page. It may not read the settings store, so it starts from
// the system's colour scheme and follows the theme the main window publishes.
import { useEffect, useState } from "react";
import { resolveTheme, systemPrefersDark } from "../app/theme";
import { followPublishedTheme } from "../app/settings/windowTheme";
import { DictationIndicator } from "../indicator/DictationIndicator";
import { identity } from "../core/identity";
import { DesignProvider } from "../core/design/DesignProvider";
import { getLocale, textDirection } from "../core/i18n/locales";

export default function DictationIndicatorRoot() {
  const [scheme, setScheme] = useState<"light" | "dark">(() => resolveTheme("auto", systemPrefersDark()));
  const dir = textDirection(getLocale());
  useEffect(() => followPublishedTheme(setScheme), []);
  useEffect(() => {
    document.title = identity.productName;
    const root = document.documentElement;
    root.classList.add("dictation-indicator-window");
    root.classList.toggle("dark", scheme === "dark");
    for (const el of [root, document.body]) el.setAttribute("dir", dir);
  }, [scheme, dir]);
  return (
    <DesignProvider scheme={scheme} dir={dir}>
      <DictationIndicator />
    </DesignProvider>
  );
}
