// Settings as a screen's services offer them: a reader and a change notification. Screens that
// get their services handed in read settings through this, not through the store directly.
import { useEffect, useState } from "react";

export interface SettingsSource {
  getSetting<T = unknown>(key: string): T | undefined;
  onSettingsChange(fn: () => void): () => void;
}

// Re-renders on every settings change and answers the current value.
export function useSettingValue<T>(services: SettingsSource, key: string, fallback: T): T {
  const [, bump] = useState(0);
  useEffect(() => services.onSettingsChange(() => bump((n) => n + 1)), [services]);
  const v = services.getSetting<T>(key);
  return v === undefined || v === null ? fallback : v;
}
