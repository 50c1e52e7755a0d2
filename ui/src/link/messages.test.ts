// Every text the link tab hands to its translator has an entry in every locale.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { SUPPORTED_LOCALES } from "../core/i18n/locales";
import { hasMessage } from "../core/i18n/messages";
import "../core/i18n/translate";
import { linkTexts } from "./messages";

const sources = readdirSync(__dirname)
  .filter((f) => /\.tsx?$/.test(f) && !/\.test\.tsx?$/.test(f))
  .map((f) => [f, readFileSync(join(__dirname, f), "utf8")] as const);

describe("link tab texts", () => {
  it("has an entry for every text passed to t", () => {
    const texts = sources.flatMap(([file, src]) =>
      [...src.matchAll(/\bt\(\s*"((?:[^"\\]|\\.)*)"/g)].map((m) => [file, m[1]] as const),
    );
    // The scan must see texts, or a broken scan would pass silently.
    expect(texts.map(([, text]) => text)).toContain("Downloading... {progress}%");
    expect(texts.map(([, text]) => text)).toContain("Install yt-dlp");
    expect(texts.filter(([, text]) => !hasMessage(text)).map(([file, text]) => `${file}: ${text}`)).toEqual([]);
  });

  it("gives every entry every locale with the English placeholders", () => {
    const holes = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const row of linkTexts) {
      for (const locale of SUPPORTED_LOCALES) {
        expect(row[locale], `${row["en-US"]} in ${locale}`).toBeTruthy();
        expect(holes(row[locale]!), `${row["en-US"]} in ${locale}`).toEqual(holes(row["en-US"]!));
      }
    }
  });
});
