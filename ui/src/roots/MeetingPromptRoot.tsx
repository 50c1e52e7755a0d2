// The meeting prompt window's page and its document: catalogue locale from the settings, theme,
// direction, the window class and the transparent backgrounds (the window itself is transparent).
import { useEffect, useState } from "react";
import { invokePlugin } from "../core/commands";
import { identity } from "../core/identity";
import { getLocale, matchLocale, setLocale, textDirection } from "../core/i18n/locales";
import { SettingKeys } from "../core/settings/keys";
import { useSetting } from "../core/settings/store";
import { resolveTheme, systemPrefersDark, watchSystemTheme } from "../app/theme";
import { MeetingPrompt } from "../meeting/MeetingPrompt";
import { DesignProvider } from "../core/design/DesignProvider";

function usePromptDocument(): { scheme: "light" | "dark"; dir: "ltr" | "rtl" } {
  const [language] = useSetting<string>(SettingKeys.displayLanguage, "en-US");
  const [themeSetting] = useSetting<string>(SettingKeys.theme, "auto");
  const [systemDark, setSystemDark] = useState(systemPrefersDark);
  useEffect(() => watchSystemTheme(setSystemDark), []);

  const wanted = matchLocale(language);
  if (wanted && wanted !== getLocale()) setLocale(wanted, { reload: false });
  const locale = getLocale();
  const dir = textDirection(locale);
  const theme = resolveTheme(themeSetting, systemDark);

  useEffect(() => {
    const root = document.documentElement;
    document.title = identity.productName;
    root.dir = dir;
    document.body.dir = dir;
    root.lang = locale;
    root.classList.toggle("dark", theme === "dark");
    root.classList.add("meeting-prompt-window");
    for (const el of [root, document.body, document.getElementById("root")])
      if (el) el.style.background = "transparent";
    invokePlugin("window", "set_theme", { theme }).catch(() => {});
  }, [dir, theme, locale]);
  return { scheme: theme, dir };
}

export default function MeetingPromptRoot() {
  const { scheme, dir } = usePromptDocument();
  return (
    <DesignProvider scheme={scheme} dir={dir}>
      <MeetingPrompt />
    </DesignProvider>
  );
}
