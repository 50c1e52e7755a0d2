// System-wide shortcuts through the shell's global-shortcut plugin: each registered accelerator's
// presses and releases arrive as "global-shortcut" events to this window.
import { invokePlugin, listen, type Unlisten } from "../core/commands";

export type KeyState = "Pressed" | "Released";

// `description` names the shortcut where the desktop binds it (the Wayland portal).
export async function registerShortcut(accelerator: string, handler: (state: KeyState) => void, description?: string): Promise<void> {
  const off = await listen("global-shortcut", (e) => {
    if (e.payload?.shortcut === accelerator) handler(e.payload.state);
  });
  try {
    await invokePlugin("global-shortcut", "register", description ? { shortcuts: [accelerator], description } : { shortcuts: [accelerator] });
  } catch (e) {
    off();
    throw e;
  }
  handlers.set(accelerator, off);
}

export async function unregisterShortcut(accelerator: string): Promise<void> {
  handlers.get(accelerator)?.();
  handlers.delete(accelerator);
  await invokePlugin("global-shortcut", "unregister", { shortcuts: [accelerator] });
}

export function isShortcutRegistered(accelerator: string): Promise<boolean> {
  return invokePlugin("global-shortcut", "is_registered", { shortcut: accelerator });
}

const handlers = new Map<string, Unlisten>();
