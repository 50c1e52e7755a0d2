// What every window does before its root renders: the interface font, guards, the right-to-left
// font preload, the settings copy, the migrations and the AI settings (main window only) and, in
// the main window, clearing the global shortcuts that an earlier page of this window registered.
// The main window's settings come in its entry page, so nothing here waits for the backend there:
// the clearing is sent before the root renders, and registering waits for it (globalShortcut.ts).
import { loadAiSettings } from "../ai/aiSettings";
import { loadSettings } from "../core/settings/store";
import { clearAllShortcuts } from "../shortcuts/globalShortcut";
import { runMigrations } from "./settings/migrations";
import { applyDrawnFont } from "../core/design/drawnFont";
import arabicFontUrl from "@fontsource-variable/noto-kufi-arabic/files/noto-kufi-arabic-arabic-wght-normal.woff2?url";

function isEditableTarget(target: EventTarget | null): boolean {
  const el = target instanceof Element ? target : null;
  if (!el) return false;
  return el.closest('input, textarea, [contenteditable="true"]') !== null;
}

// True when the key press must not reach the page: reloads and developer tools.
export function isBlockedKey(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "shiftKey">): boolean {
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const mod = e.ctrlKey || e.metaKey;
  if (key === "F5" || key === "F12") return true;
  if (mod && key === "r") return true;
  if (mod && e.shiftKey && (key === "i" || key === "c" || key === "j")) return true;
  return false;
}

export function installGuards(target: Window = window): () => void {
  const onContextMenu = (e: MouseEvent) => {
    if (!isEditableTarget(e.target)) e.preventDefault();
  };
  const onKey = (e: KeyboardEvent) => {
    if (!isBlockedKey(e)) return;
    e.preventDefault();
    // Not stopImmediatePropagation: the shortcut capture control listens on the window too and
    // must still see Ctrl+Shift+R and the like; the page below the window never does.
    e.stopPropagation();
  };
  target.addEventListener("contextmenu", onContextMenu, true);
  target.addEventListener("keydown", onKey, true);
  return () => {
    target.removeEventListener("contextmenu", onContextMenu, true);
    target.removeEventListener("keydown", onKey, true);
  };
}

function preloadArabicFont(): void {
  const link = document.createElement("link");
  link.rel = "preload";
  link.as = "font";
  link.type = "font/woff2";
  link.crossOrigin = "anonymous";
  link.href = arabicFontUrl;
  document.head.appendChild(link);
}

export type WindowKind = "main" | "dictation-indicator" | "meeting-prompt";

export async function startWindow(kind: WindowKind): Promise<void> {
  applyDrawnFont();
  installGuards();
  preloadArabicFont();
  // The indicator is refused the store; it learns the theme from the main window instead.
  if (kind !== "dictation-indicator") await loadSettings();
  if (kind !== "main") return;
  runMigrations();
  // The provider keys come from the credential store; nothing waits for them.
  void loadAiSettings().catch((e) => console.error("failed to load the AI settings:", e));
  void clearAllShortcuts();
}
