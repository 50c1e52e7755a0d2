// System-wide shortcuts through the shell's global-shortcut plugin: each registered accelerator's
// presses and releases arrive as "global-shortcut" events to this window.
import { invokePlugin, listen, type Unlisten } from "../core/commands";

export type KeyState = "Pressed" | "Released";

// The main window clears what an earlier page of it registered before anything registers again;
// the page renders meanwhile, and the calls below wait for the clearing instead.
let cleared: Promise<void> = Promise.resolve();

export function clearAllShortcuts(): Promise<void> {
  cleared = invokePlugin("global-shortcut", "unregister_all").then(
    () => undefined,
    (e) => console.error("Failed to clear shortcuts from the previous webview:", e),
  );
  return cleared;
}

// `description` names the shortcut where the desktop binds it (the Wayland portal).
export async function registerShortcut(
  accelerator: string,
  handler: (state: KeyState) => void,
  description?: string,
): Promise<void> {
  await cleared;
  const off = await listen("global-shortcut", (e) => {
    if (e.payload?.shortcut === accelerator) handler(e.payload.state);
  });
  try {
    await invokePlugin(
      "global-shortcut",
      "register",
      description ? { shortcuts: [accelerator], description } : { shortcuts: [accelerator] },
    );
  } catch (e) {
    off();
    throw e;
  }
  handlers.set(accelerator, off);
}

export async function unregisterShortcut(accelerator: string): Promise<void> {
  await cleared;
  handlers.get(accelerator)?.();
  handlers.delete(accelerator);
  await invokePlugin("global-shortcut", "unregister", { shortcuts: [accelerator] });
}

export async function isShortcutRegistered(accelerator: string): Promise<boolean> {
  await cleared;
  return invokePlugin("global-shortcut", "is_registered", { shortcut: accelerator });
}

const handlers = new Map<string, Unlisten>();
