// The dictation indicator window's page. It may not read the settings store, so it starts from
// the system's colour scheme and follows the theme the main window publishes.
import { useEffect } from "react";
import { resolveTheme, systemPrefersDark } from "../app/theme";
import { followPublishedTheme } from "../app/settings/windowTheme";
import { DictationIndicator } from "../indicator/DictationIndicator";
import { identity } from "../core/identity";

export default function DictationIndicatorRoot() {
  useEffect(() => {
    document.title = identity.productName;
    const root = document.documentElement;
    root.classList.add("dictation-indicator-window");
    root.classList.toggle("dark", resolveTheme("auto", systemPrefersDark()) === "dark");
    return followPublishedTheme((theme) => root.classList.toggle("dark", theme === "dark"));
  }, []);
  return <DictationIndicator />;
}
