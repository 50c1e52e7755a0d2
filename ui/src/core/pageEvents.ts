// Window events by which the screens of a page talk to each other.
export const PageEvents = {
  openSettings: "dividavido:open-settings",
  transcriptsChanged: "dividavido:transcripts-changed",
  toggleSidebar: "dividavido:toggle-sidebar",
  playerTime: "dividavido:player-time",
  playerSeek: "dividavido:player-seek",
  playerToggle: "dividavido:player-toggle",
} as const;

export function openSettings(scrollTo = ""): void {
  window.dispatchEvent(new CustomEvent(PageEvents.openSettings, { detail: { scrollTo } }));
}

export function notifyProjectsChanged(): void {
  window.dispatchEvent(new CustomEvent(PageEvents.transcriptsChanged));
}

export function toggleSidebar(): void {
  window.dispatchEvent(new CustomEvent(PageEvents.toggleSidebar));
}

export function onPageEvent<T = unknown>(name: string, handler: (detail: T) => void): () => void {
  const listener = (e: Event) => handler((e as CustomEvent<T>).detail);
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
}

function isEditable(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") return true;
  if (el.getAttribute("role") === "listbox") return true;
  return (el as HTMLElement).isContentEditable || el.closest('[contenteditable="true"]') !== null;
}

// Space (without Ctrl, Alt or Meta, outside text fields and list boxes) plays or pauses.
export function installPlayerToggleKey(): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== " " || e.ctrlKey || e.altKey || e.metaKey) return;
    if (isEditable(document.activeElement)) return;
    e.preventDefault();
    window.dispatchEvent(new CustomEvent(PageEvents.playerToggle));
  };
  window.addEventListener("keydown", onKey);
  return () => window.removeEventListener("keydown", onKey);
}
