// The dictation indicator window's page.
import { useEffect } from "react";
import { getSetting } from "../core/settings/store";
import { resolveTheme, systemPrefersDark } from "../app/theme";
import { DictationIndicator } from "../indicator/DictationIndicator";
import { SettingKeys } from "../core/settings/keys";
import { identity } from "../core/identity";
import { DesignProvider } from "../core/design/DesignProvider";
import { getLocale, textDirection } from "../core/i18n/locales";

export default function DictationIndicatorRoot() {
  const scheme = resolveTheme(getSetting(SettingKeys.theme, "auto"), systemPrefersDark());
  const dir = textDirection(getLocale());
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
