// The translated texts of the main road: every text the screens hand to `t` has an entry, in every
// locale, with the English placeholders.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { setLocale, SUPPORTED_LOCALES } from "./locales";
import { hasMessage } from "./messages";
import { EXPORT_FORMATS } from "../../export/formats";
import { t } from "./translate";
import { translations } from "./translations";

const SRC = join(__dirname, "..", "..");
const FOLDERS = ["home", "transcript", "export", "queue", "record", "indicator"];
const FILES = [
  ...FOLDERS.flatMap((d) =>
    readdirSync(join(SRC, d))
      .filter((f) => /\.tsx?$/.test(f) && !/\.test\.tsx?$/.test(f))
      .map((f) => `${d}/${f}`),
  ),
  "roots/DictationIndicatorRoot.tsx",
];

const LITERAL = /"((?:[^"\\]|\\.)*)"|`([^`$]*)`/g;
const unquote = (m: RegExpMatchArray) => (m[1] !== undefined ? (JSON.parse(`"${m[1]}"`) as string) : m[2]);

// The first argument of the call opening at `start`: up to the first comma or parenthesis at depth 0.
function firstArgument(src: string, start: number): string {
  let depth = 0;
  for (let i = start; i < src.length; i++) {
    const c = src[i];
    if (c === '"' || c === "`" || c === "'") {
      i = src.indexOf(c, i + 1);
      while (i > 0 && src[i - 1] === "\\") i = src.indexOf(c, i + 1);
      if (i < 0) return src.slice(start);
      continue;
    }
    if ("([{".includes(c)) depth++;
    else if (")]}".includes(c)) {
      if (depth === 0) return src.slice(start, i);
      depth--;
    } else if (c === "," && depth === 0) return src.slice(start, i);
  }
  return src.slice(start);
}

// Texts reaching `t` through a variable: the tables and helpers that hold them.
const INDIRECT: { file: string; block: RegExp; text: RegExp }[] = [
  { file: "home/HomePage.tsx", block: /const TABS[^=]*=\s*\[([\s\S]*?)\];/, text: /\blabel:\s*"([^"]*)"/g },
  { file: "transcript/stage.ts", block: /const STAGES[^=]*=\s*\{([\s\S]*?)\};/, text: /\w+:\s*"([^"]*)"/g },
];

function collect(): Map<string, string> {
  const found = new Map<string, string>();
  const add = (text: string, where: string) => found.has(text) || found.set(text, where);
  for (const file of FILES) {
    const src = readFileSync(join(SRC, file), "utf8");
    for (const call of src.matchAll(/(?<![\w$])t\(/g)) {
      // Literals of the argument itself (a ternary's branches), not of an index or a comparison.
      const arg = firstArgument(src, call.index! + 2)
        .replace(/\[[^\]]*\]/g, "")
        .replace(/[!=]==\s*"[^"]*"/g, "");
      for (const lit of arg.matchAll(LITERAL)) add(unquote(lit), file);
    }
    // The view options' helpers pass their label and choice texts to `t`.
    if (file !== "transcript/TranscriptPage.tsx") continue;
    // A call runs to its closing ")}", over several lines when the layout wraps it.
    for (const call of src.matchAll(/\b(?:choice|toggle)\(\s*"([^"]*)"[\s\S]*?\)\}/g)) {
      add(call[1], file);
      for (const pair of call[0].matchAll(/\[\s*"[^"]*",\s*"([^"]*)"\s*\]/g)) add(pair[1], file);
    }
  }
  for (const { file, block, text } of INDIRECT) {
    const body = readFileSync(join(SRC, file), "utf8").match(block)?.[1];
    expect(body, `${file}: ${block}`).toBeDefined();
    for (const m of body!.matchAll(text)) add(m[1], file);
  }
  for (const f of EXPORT_FORMATS) {
    add(f.label, "export/formats.ts");
    add(f.description, "export/formats.ts");
  }
  return found;
}

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("main road translations", () => {
  const texts = collect();

  it("has an entry for every text the screens translate", () => {
    // The scan itself must see the indirect texts, or a broken scan would pass silently.
    for (const known of [
      "Plain text",
      "Record",
      "Preparing audio...",
      "Paragraphs",
      "Show speakers",
      "The transcription engine stopped. Stopping batch.",
    ])
      expect(texts.has(known), known).toBe(true);
    const missing = [...texts].filter(([text]) => !(text in translations)).map(([text, file]) => `${file}: ${text}`);
    expect(missing).toEqual([]);
  });

  it("gives every entry every locale, with the English placeholders", () => {
    const faults: string[] = [];
    for (const [english, row] of Object.entries(translations)) {
      if (row["en-US"] !== english) faults.push(`${english}: en-US differs`);
      for (const locale of SUPPORTED_LOCALES) {
        const text = row[locale];
        if (typeof text !== "string" || text.trim() === "") faults.push(`${english}: no ${locale}`);
        else if (placeholders(text).join() !== placeholders(english).join())
          faults.push(`${english}: ${locale} placeholders ${text}`);
      }
    }
    expect(faults).toEqual([]);
  });

  it("is registered, so the screens' translator shows the locale's text", () => {
    expect(hasMessage("Batch finished")).toBe(true);
    setLocale("ar-SA");
    try {
      expect(t("{done} of {total}", { done: 2, total: 5 })).toBe("2 من 5");
      expect(t("Batch finished")).toBe(translations["Batch finished"]["ar-SA"]);
    } finally {
      setLocale("en-US");
    }
    expect(t("{count} files transcribed", { count: 3 })).toBe("3 files transcribed");
  });
});
