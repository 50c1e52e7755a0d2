// The resolved theme: the setting, or the system's colour scheme for "auto".
import { invokePlugin } from "../core/commands";

export type Theme = "auto" | "light" | "dark";

export function resolveTheme(setting: Theme | unknown, systemDark: boolean): "light" | "dark" {
  if (setting === "light" || setting === "dark") return setting;
  return systemDark ? "dark" : "light";
}

function darkQuery(): MediaQueryList | null {
  return typeof window !== "undefined" && typeof window.matchMedia === "function"
    ? window.matchMedia("(prefers-color-scheme: dark)")
    : null;
}

export function systemPrefersDark(): boolean {
  return darkQuery()?.matches ?? false;
}

export function watchSystemTheme(onChange: (dark: boolean) => void): () => void {
  const q = darkQuery();
  if (!q) return () => {};
  const handler = (e: MediaQueryListEvent) => onChange(e.matches);
  q.addEventListener("change", handler);
  return () => q.removeEventListener("change", handler);
}

export function applyTheme(theme: "light" | "dark"): void {
  document.documentElement.classList.toggle("dark", theme === "dark");
  invokePlugin("window", "set_theme", { theme }).catch(() => {});
}
