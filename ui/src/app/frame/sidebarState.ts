// The sidebar's width and collapsed flag in local storage.
export const SIDEBAR_COLLAPSED_KEY = "dividavido_sidebar_collapsed";
export const SIDEBAR_WIDTH_KEY = "dividavido_sidebar_width";
export const SIDEBAR_DEFAULT_WIDTH = 256;
export const SIDEBAR_MIN_WIDTH = 248;
export const SIDEBAR_MAX_WIDTH = 380;
export const SIDEBAR_MINI_WIDTH = 64;
// Dragging the handle closer than this to the window's left edge collapses the sidebar.
export const SIDEBAR_COLLAPSE_EDGE = 56;

export function clampSidebarWidth(w: number): number {
  return Math.min(SIDEBAR_MAX_WIDTH, Math.max(SIDEBAR_MIN_WIDTH, w));
}

export function readSidebarWidth(raw: string | null = localStorage.getItem(SIDEBAR_WIDTH_KEY)): number {
  const n = raw === null || raw.trim() === "" ? NaN : Number(raw);
  if (!Number.isFinite(n) || n <= 0) return SIDEBAR_DEFAULT_WIDTH;
  return clampSidebarWidth(n);
}

export function readSidebarExpanded(raw: string | null = localStorage.getItem(SIDEBAR_COLLAPSED_KEY)): boolean {
  return raw !== "collapsed";
}

export function storeSidebarExpanded(expanded: boolean): void {
  localStorage.setItem(SIDEBAR_COLLAPSED_KEY, expanded ? "expanded" : "collapsed");
}

export function storeSidebarWidth(width: number): void {
  localStorage.setItem(SIDEBAR_WIDTH_KEY, String(width));
}

// The automatic collapse: once, when the jobs grow from one or none to more than one.
export function shouldAutoCollapse(previousJobs: number, jobs: number, expanded: boolean): boolean {
  return expanded && previousJobs <= 1 && jobs > 1;
}

// The recents filter: the trimmed query inside the name, ignoring case.
export function filterRecents<T extends { name: string }>(entries: T[], query: string): T[] {
  const q = query.trim().toLowerCase();
  return q === "" ? entries : entries.filter((e) => e.name.toLowerCase().includes(q));
}
