// The shortcut capture control's logic: accelerator texts shown as key caps, and key presses
// turned into accelerators.

export const RECORDING_SHORTCUT_DEFAULT = "CmdOrCtrl+Shift+R";
export const POPULAR_SHORTCUTS = ["CmdOrCtrl+Shift+Space", "Alt+Space", "CmdOrCtrl+Shift+D", "CmdOrCtrl+Shift+V"];

const SHOWN: Record<string, string> = {
  CmdOrCtrl: "Ctrl",
  CommandOrControl: "Ctrl",
  Control: "Ctrl",
  Ctrl: "Ctrl",
  Super: "Win",
  Cmd: "⌘",
  Command: "⌘",
  Option: "⌥",
  Up: "↑",
  Down: "↓",
  Left: "←",
  Right: "→",
};

export function keyCaps(accelerator: string): string[] {
  if (!accelerator) return [];
  return accelerator.split("+").map((part) => SHOWN[part] ?? part);
}

const NAMED_CODES: Record<string, string> = {
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
  Space: "Space",
  Enter: "Enter",
  NumpadEnter: "Enter",
  Tab: "Tab",
  Backspace: "Backspace",
  Delete: "Delete",
  Home: "Home",
  End: "End",
  PageUp: "PageUp",
  PageDown: "PageDown",
  Insert: "Insert",
  Minus: "Minus",
  Equal: "Equal",
  BracketLeft: "BracketLeft",
  BracketRight: "BracketRight",
  Backslash: "Backslash",
  Semicolon: "Semicolon",
  Quote: "Quote",
  Comma: "Comma",
  Period: "Period",
  Slash: "Slash",
  Backquote: "Backquote",
};

// The accelerator name of a physical key; none for keys without one (modifiers, Escape, ...).
export function keyName(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return `Num${m[1]}`;
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return `F${m[1]}`;
  return NAMED_CODES[code] ?? null;
}

export interface KeyLike {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

// Held modifiers in accelerator order; "Control" is a Mac name and never held here.
export function heldModifiers(e: Omit<KeyLike, "key" | "code">): string[] {
  const out: string[] = [];
  if (e.ctrlKey) out.push("CmdOrCtrl");
  if (e.metaKey) out.push("Super");
  if (e.altKey) out.push("Alt");
  if (e.shiftKey) out.push("Shift");
  return out;
}

export type CaptureStep = { kind: "close" } | { kind: "set"; accelerator: string } | { kind: "show"; parts: string[] };

export function captureKeyDown(e: KeyLike): CaptureStep {
  if (e.key === "Escape") return { kind: "close" };
  const mods = heldModifiers(e);
  const name = keyName(e.code);
  if (!name) return { kind: "show", parts: mods };
  if (mods.length === 0) return { kind: "show", parts: [name] };
  return { kind: "set", accelerator: [...mods, name].join("+") };
}

export function captureKeyUp(e: KeyLike): CaptureStep {
  return { kind: "show", parts: heldModifiers(e) };
}
