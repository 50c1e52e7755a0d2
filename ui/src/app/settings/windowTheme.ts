// The dictation indicator may not read the settings store, so the main window tells it the
// resolved theme over page events: on every change, and again when a small window asks.
import { emit, listen } from "../../core/commands";

export function publishTheme(theme: "light" | "dark"): void {
  emit("app-theme", theme).catch((e) => console.error("failed to publish the theme:", e));
}

// Main window: answer each request with the current theme.
export function answerThemeRequests(current: () => "light" | "dark"): () => void {
  const off = listen("app-theme-request", () => publishTheme(current()));
  return () => void off.then((u) => u()).catch(() => {});
}

// Small window: follow the published theme; ask once the listener is in place.
export function followPublishedTheme(apply: (theme: "light" | "dark") => void): () => void {
  let active = true;
  const off = listen("app-theme", (e) => {
    if (active && (e.payload === "light" || e.payload === "dark")) apply(e.payload);
  });
  off
    .then(() => (active ? emit("app-theme-request") : undefined))
    .catch((e) => console.error("failed to ask for the theme:", e));
  return () => {
    active = false;
    void off.then((u) => u()).catch(() => {});
  };
}
