import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { FIXTURE, SUMMARY, baseContext } from "./fixture";
import {
  buildTextExport,
  exportFileName,
  exportSegmentsFor,
  formatTimeRange,
  formatTimestamp,
  speakerDisplayName,
  type ExportContext,
  type TextFormat,
} from "./formats";

const GOLDEN = join(process.cwd(), "src/export/__golden__");

function golden(name: string, actual: string) {
  const file = join(GOLDEN, name);
  if (process.env.DZ_UPDATE_GOLDEN || !existsSync(file)) {
    mkdirSync(GOLDEN, { recursive: true });
    writeFileSync(file, actual);
  }
  expect(actual).toBe(readFileSync(file, "utf8"));
}

describe("text exports against golden files", () => {
  const cases: { name: string; format: TextFormat; ctx: Partial<ExportContext>; mode: string }[] = [
    { name: "both.txt", format: "normal", ctx: {}, mode: "original" },
    { name: "paragraphs.txt", format: "normal", ctx: { content: "transcript" }, mode: "paragraphs" },
    { name: "rtl.txt", format: "normal", ctx: { content: "transcript", direction: "rtl" }, mode: "original" },
    { name: "both.md", format: "md", ctx: {}, mode: "sentences" },
    { name: "both.srt", format: "srt", ctx: { showTimestamps: false }, mode: "paragraphs" },
    { name: "both.vtt", format: "vtt", ctx: {}, mode: "original" },
    { name: "both.html", format: "html", ctx: {}, mode: "original" },
    {
      name: "dark-rtl.html",
      format: "html",
      ctx: { theme: "dark", direction: "rtl", content: "transcript", title: "" },
      mode: "sentences",
    },
    { name: "both.json", format: "json", ctx: {}, mode: "original" },
    {
      name: "plain.json",
      format: "json",
      ctx: { showTimestamps: false, showSpeakers: false, title: "  " },
      mode: "original",
    },
    { name: "both.csv", format: "csv", ctx: {}, mode: "original" },
  ];
  it.each(cases)("$name", ({ name, format, ctx, mode }) => {
    golden(name, buildTextExport(format, exportSegmentsFor(format, FIXTURE, mode), SUMMARY, baseContext(ctx)));
  });
});

describe("format rules", () => {
  it.each([
    [512, true, ",", true, "00:00:05,120"],
    [512, false, ".", true, "00:05.120"],
    [512, false, "", false, "00:05"],
    [372345, true, ",", true, "01:02:03,450"],
    [372345, false, ".", true, "01:02:03.450"],
    [0, false, ".", true, "00:00.000"],
  ])("formatTimestamp(%d, hours %s, '%s', ms %s) = %s", (t, hours, sep, ms, want) => {
    expect(formatTimestamp(t, hours, sep, ms)).toBe(want);
  });

  it("refuses negative times in every time-formatting format", () => {
    const bad = [{ start: -1, stop: 10, text: "x" }];
    for (const f of ["srt", "vtt", "csv", "json"] as TextFormat[]) {
      expect(() => buildTextExport(f, bad, "", baseContext())).toThrow("Non-negative timestamp expected");
    }
    expect(formatTimeRange(0, 100)).toBe("00:00.000 --> 00:01.000");
  });

  it("names speakers", () => {
    expect(speakerDisplayName(0, "Sprecher", {})).toBe("Sprecher 1");
    expect(speakerDisplayName(1, "Speaker", { "1": "  Ada " })).toBe("Ada");
    expect(speakerDisplayName(1, "Speaker", { "1": "   " })).toBe("Speaker 2");
  });

  it("edge outputs of empty content", () => {
    const ctx = baseContext({ content: "transcript" });
    expect(buildTextExport("srt", [], "", ctx)).toBe("");
    expect(buildTextExport("vtt", [], "", ctx)).toBe("WEBVTT\n\n");
    expect(buildTextExport("srt", [], "", baseContext({ content: "summary" }))).toBe("NOTE Summary\n");
    expect(
      buildTextExport(
        "normal",
        FIXTURE.slice(0, 1),
        "",
        baseContext({ content: "transcript", showTimestamps: false, showSpeakers: false }),
      ),
    ).toBe("Hello there. How are");
    // An empty summary still gives the summary section in HTML.
    expect(buildTextExport("html", [], "", baseContext())).toContain(
      '<section class="summary"><h2>Summary</h2><p></p></section>',
    );
  });

  it.each([
    ["interview.mp4", "txt", "interview.txt"],
    ["con", "txt", "_con.txt"],
    ["LPT3.backup", ".PDF", "_LPT3.backup.pdf"],
    ["...", "vtt", "transcript.vtt"],
    ['a/b\\c?d%e*f:g|h<i>j"k', "md", "a-b-c-d-e-f-g-h-i-j-k.md"],
    ["  two   spaces\u0007 .", "", "two spaces.txt"],
    ["notes.docx", "d.o-c!x", "notes.docx.docx"],
    ["x".repeat(130), "srt", `${"x".repeat(120)}.srt`],
  ])("exportFileName(%j, %j) = %j", (name, ext, want) => {
    expect(exportFileName(name, ext)).toBe(want);
  });
});
