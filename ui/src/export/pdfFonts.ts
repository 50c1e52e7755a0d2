// Fonts embedded into PDF exports. Rubik is split by script into several files; the Droid Sans
// fallback covers what Rubik lacks (CJK ideographs, kana, Hangul). The renderer picks, per
// character, the first family in the list that has a glyph.

export const PDF_FONT = "Rubik";
const RUBIK_SUBSETS = ["latin-ext", "cyrillic", "cyrillic-ext", "hebrew", "arabic"] as const;
const FALLBACK = "Droid Sans Fallback";
export const PDF_FALLBACK_FAMILIES = [...RUBIK_SUBSETS.map((s) => `${PDF_FONT} ${s}`), FALLBACK];

export interface PdfFontFile {
  family: string;
  weight: 400 | 700;
  src: string;
}

// Static `new URL(..., import.meta.url)` forms: the bundler copies each file into the assets.
const RUBIK_URLS: Record<string, { 400: URL; 700: URL }> = {
  latin: {
    400: new URL("../../node_modules/@fontsource/rubik/files/rubik-latin-400-normal.woff", import.meta.url),
    700: new URL("../../node_modules/@fontsource/rubik/files/rubik-latin-700-normal.woff", import.meta.url),
  },
  "latin-ext": {
    400: new URL("../../node_modules/@fontsource/rubik/files/rubik-latin-ext-400-normal.woff", import.meta.url),
    700: new URL("../../node_modules/@fontsource/rubik/files/rubik-latin-ext-700-normal.woff", import.meta.url),
  },
  cyrillic: {
    400: new URL("../../node_modules/@fontsource/rubik/files/rubik-cyrillic-400-normal.woff", import.meta.url),
    700: new URL("../../node_modules/@fontsource/rubik/files/rubik-cyrillic-700-normal.woff", import.meta.url),
  },
  "cyrillic-ext": {
    400: new URL("../../node_modules/@fontsource/rubik/files/rubik-cyrillic-ext-400-normal.woff", import.meta.url),
    700: new URL("../../node_modules/@fontsource/rubik/files/rubik-cyrillic-ext-700-normal.woff", import.meta.url),
  },
  hebrew: {
    400: new URL("../../node_modules/@fontsource/rubik/files/rubik-hebrew-400-normal.woff", import.meta.url),
    700: new URL("../../node_modules/@fontsource/rubik/files/rubik-hebrew-700-normal.woff", import.meta.url),
  },
  arabic: {
    400: new URL("../../node_modules/@fontsource/rubik/files/rubik-arabic-400-normal.woff", import.meta.url),
    700: new URL("../../node_modules/@fontsource/rubik/files/rubik-arabic-700-normal.woff", import.meta.url),
  },
};
const FALLBACK_URL = new URL("./fonts/DroidSansFallbackFull.ttf", import.meta.url);

// The renderer fetches URLs and opens plain paths; Node's fetch cannot read file: URLs.
function source(url: URL): string {
  return url.protocol === "file:" ? decodeURIComponent(url.pathname) : url.href;
}

export function pdfFontFiles(): PdfFontFile[] {
  const files: PdfFontFile[] = [];
  for (const [subset, urls] of Object.entries(RUBIK_URLS)) {
    const family = subset === "latin" ? PDF_FONT : `${PDF_FONT} ${subset}`;
    files.push({ family, weight: 400, src: source(urls[400]) }, { family, weight: 700, src: source(urls[700]) });
  }
  // One file serves both weights: the fallback has no bold face.
  files.push(
    { family: FALLBACK, weight: 400, src: source(FALLBACK_URL) },
    { family: FALLBACK, weight: 700, src: source(FALLBACK_URL) },
  );
  return files;
}
