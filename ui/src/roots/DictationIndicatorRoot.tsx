// The dictation indicator window's page.
import { useEffect } from "react";
import { getSetting } from "../core/settings/store";
import { resolveTheme, systemPrefersDark } from "../app/theme";
import { DictationIndicator } from "../indicator/DictationIndicator";
import { SettingKeys } from "../core/settings/keys";
import { identity } from "../core/identity";

export default function DictationIndicatorRoot() {
  useEffect(() => {
    document.title = identity.productName;
    const root = document.documentElement;
    root.classList.add("dictation-indicator-window");
    root.classList.toggle("dark", resolveTheme(getSetting(SettingKeys.theme, "auto"), systemPrefersDark()) === "dark");
  }, []);
  return <DictationIndicator />;
}
