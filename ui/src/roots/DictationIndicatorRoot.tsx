// The dictation indicator window's page.
import { useEffect } from "react";
import { getSetting } from "../app/settings/store";
import { resolveTheme, systemPrefersDark } from "../app/theme";
import { DictationIndicator } from "../indicator/DictationIndicator";
import { identity } from "../core/identity";

export default function DictationIndicatorRoot() {
  useEffect(() => {
    document.title = identity.productName;
    const root = document.documentElement;
    root.classList.add("dictation-indicator-window");
    root.classList.toggle("dark", resolveTheme(getSetting("general.theme", "auto"), systemPrefersDark()) === "dark");
  }, []);
  return <DictationIndicator />;
}
