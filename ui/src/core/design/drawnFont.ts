// The interface font from the first family this machine draws with, as the app scheme found it
// (the "uiFont" of the entry page's block): the web view looks up each family it refuses again for
// every size and weight of text, which made the first frame tens of milliseconds later.
const KEYWORDS = new Set([
  "serif",
  "sans-serif",
  "monospace",
  "cursive",
  "fantasy",
  "system-ui",
  "-apple-system",
  "ui-serif",
  "ui-sans-serif",
  "ui-monospace",
  "ui-rounded",
  "math",
  "emoji",
  "fangsong",
]);

// A family as CSS names it: a generic family bare, any other quoted.
export function cssFamily(family: string): string {
  if (KEYWORDS.has(family.toLowerCase())) return family;
  return `"${family.replace(/["\\]/g, "\\$&").replace(/[\n\r\f]/g, " ")}"`;
}

// Sets the families where the style sheet takes them (--dz-drawn-ui-font); the block stays for the
// settings' reader. Without a block, or with one the page cannot read, the sheet's own list holds.
export function applyDrawnFont(doc: Document = document): void {
  const el = doc.getElementById("dz-boot");
  if (!el) return;
  let families: unknown;
  try {
    families = (JSON.parse(el.textContent ?? "") as { uiFont?: unknown } | null)?.uiFont;
  } catch {
    return;
  }
  if (!Array.isArray(families) || families.length === 0) return;
  if (!families.every((f): f is string => typeof f === "string" && f.trim() !== "")) return;
  doc.documentElement.style.setProperty("--dz-drawn-ui-font", families.map(cssFamily).join(", "));
}
