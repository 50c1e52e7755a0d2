// Every text the assistant's screens hand to `t` is translated in every locale, with the English
// placeholders; the texts that reach `t` through a table (presets, placeholder hints, the
// failure notices) are checked as well.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { SUPPORTED_LOCALES } from "../core/i18n/locales";
import { translations } from "../core/i18n/translations";
import { PLACEHOLDER_HINTS } from "./AiPromptPage";
import { aiTranslations } from "./messages";
import { ANSWER_FAILED, SUMMARY_FAILED } from "./summaryService";
import { CUSTOM_PRESET_LABEL, PROMPT_PRESETS } from "./tasks";

function screenTexts(): string[] {
  const found = new Set<string>();
  for (const file of readdirSync(__dirname).filter((f) => f.endsWith(".tsx") && !f.endsWith(".test.tsx"))) {
    const src = readFileSync(join(__dirname, file), "utf8");
    for (const m of src.matchAll(/(?<![\w$])t\(\s*"((?:[^"\\]|\\.)*)"/g)) found.add(JSON.parse(`"${m[1]}"`) as string);
  }
  for (const p of PROMPT_PRESETS) found.add(p.label);
  for (const hints of Object.values(PLACEHOLDER_HINTS)) for (const [, hint] of hints) found.add(hint);
  return [...found, CUSTOM_PRESET_LABEL, SUMMARY_FAILED, ANSWER_FAILED];
}

const placeholders = (text: string) =>
  [...text.matchAll(/\{(\w+)\}/g)]
    .map((m) => m[1])
    .sort()
    .join();

describe("assistant translations", () => {
  it("has every locale of every text the screens translate", () => {
    const texts = screenTexts();
    expect(texts).toContain("Run check"); // the scan itself works
    const faults: string[] = [];
    for (const text of texts) {
      const row = aiTranslations[text] ?? translations[text];
      if (!row) {
        faults.push(`missing: ${text}`);
        continue;
      }
      for (const locale of SUPPORTED_LOCALES) {
        const shown = row[locale];
        if (!shown?.trim()) faults.push(`${text}: no ${locale}`);
        else if (placeholders(shown) !== placeholders(text)) faults.push(`${text}: ${locale} has ${shown}`);
      }
    }
    expect(faults).toEqual([]);
  });
});
