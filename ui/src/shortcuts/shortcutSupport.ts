// What the session lets the shortcuts use, asked of the backend once per page: on a Wayland
// desktop without the GlobalShortcuts portal, the desktop's own keyboard settings bind a command.
import { useEffect, useState } from "react";
import { invoke, type ShortcutSupport } from "../core/commands";

let asked: Promise<ShortcutSupport> | null = null;

// Where the backend cannot say, the shortcuts use their own keys, as they always did.
const OWN_KEYS: ShortcutSupport = { session: "x11", shortcuts: "keys", typing: "keys", program: "" };

export function shortcutSupport(): Promise<ShortcutSupport> {
  asked ??= invoke("get_shortcut_support").catch((e) => {
    console.error("failed to read what the session allows shortcuts:", e);
    return OWN_KEYS;
  });
  return asked;
}

// Undefined until known.
export function useShortcutSupport(): ShortcutSupport | undefined {
  const [support, setSupport] = useState<ShortcutSupport | undefined>(undefined);
  useEffect(() => {
    let alive = true;
    void shortcutSupport().then((s) => alive && setSupport(s));
    return () => {
      alive = false;
    };
  }, []);
  return support;
}

// The command a desktop binding runs for an action.
export function actionCommand(
  support: ShortcutSupport,
  target: "dictation" | "recording",
  action: "start" | "stop" | "toggle",
): string {
  return `${support.program} --${target} ${action}`;
}

// Tests start each page afresh.
export function forgetShortcutSupportForTests(): void {
  asked = null;
}
