// @vitest-environment node
// DOCX unzipped and PDF read back through poppler: the document structure that users open.
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildDocxExport } from "./docx";
import { exportSegmentsFor } from "./formats";
import { FIXTURE, SUMMARY, baseContext } from "./fixture";
import { buildPdfExport } from "./pdf";
import { stripBidiControls } from "./TranscriptDocument";

const dir = mkdtempSync(join(tmpdir(), "dz-export-"));
function save(name: string, bytes: Uint8Array): string {
  const file = join(dir, name);
  writeFileSync(file, bytes);
  return file;
}
const unzip = (file: string, member: string) => execFileSync("unzip", ["-p", file, member], { encoding: "utf8" });
const paragraphs = (xml: string) => xml.match(/<w:p>[\s\S]*?<\/w:p>|<w:p [^>]*>[\s\S]*?<\/w:p>/g) ?? [];
const decode = (t: string) =>
  t.replace(/&(lt|gt|quot|apos|amp);/g, (_m, e: string) => ({ lt: "<", gt: ">", quot: '"', apos: "'", amp: "&" })[e]!);
const textOf = (p: string) => decode([...p.matchAll(/<w:t[^>]*>([^<]*)<\/w:t>/g)].map((m) => m[1]).join(""));

describe("DOCX", () => {
  const docxOpts = (over = {}) => ({
    content: "both" as const,
    showTimestamps: true,
    showSpeakers: true,
    speakerNames: { "1": "Ada" },
    summary: SUMMARY,
    transcriptLabel: "Transkript",
    summaryLabel: "Zusammenfassung",
    ...over,
  });

  it("holds title, headings, metadata and body paragraphs in order", async () => {
    const file = save("both.docx", await buildDocxExport("Team call", FIXTURE, "ltr", "Speaker", docxOpts()));
    const xml = unzip(file, "word/document.xml");
    const ps = paragraphs(xml);
    expect(ps.map(textOf)).toEqual([
      "Team call",
      "Transkript",
      "00:00 --> 00:05   Speaker 1",
      "Hello there. How are",
      "00:05 --> 00:08   Speaker 1",
      "you today? Fine --> thanks.",
      "00:09 --> 00:12   Ada",
      'Good & "quoted" <b>.',
      "01:02:03 --> 01:02:06   Ada",
      "Late line,\nsecond line.",
      "Zusammenfassung",
      "Two people greet.",
      "They part.",
    ]);
    expect(ps[0]).toMatch(/<w:jc w:val="center"\/>/);
    expect(ps[0]).toMatch(/<w:sz w:val="44"\/>/);
    expect(ps[0]).toMatch(/<w:color w:val="1D4ED8"\/>/);
    expect(ps[1]).toMatch(/<w:pStyle w:val="Heading1"\/>/);
    expect(ps[2]).toMatch(/<w:keepNext\/>/);
    expect(ps[2]).toMatch(/<w:color w:val="6E6E6E"\/>/);
    expect(ps[3]).toMatch(/<w:spacing w:after="200" w:line="276"\/>|<w:spacing w:line="276" w:after="200"\/>/);
    expect(xml).not.toMatch(/<w:bidi\/>/);
    const core = unzip(file, "docProps/core.xml");
    expect(core).toContain("<dc:title>Team call</dc:title>");
    expect(core).toContain("<dc:description>Transcript exported from Dividavido Zavozaduzo</dc:description>");
    const styles = unzip(file, "word/styles.xml");
    expect(styles).toMatch(/<w:rFonts w:ascii="Arial" w:cs="Arial" w:hAnsi="Arial"\/>|w:ascii="Arial"/);
    expect(unzip(file, "\\[Content_Types\\].xml")).toContain("wordprocessingml.document.main+xml");
  });

  it("right to left: bidirectional body paragraphs, left-to-right metadata, no summary heading when blank", async () => {
    const file = save(
      "rtl.docx",
      await buildDocxExport("שיחה", FIXTURE.slice(0, 1), "rtl", "Speaker", docxOpts({ summary: "  " })),
    );
    const ps = paragraphs(unzip(file, "word/document.xml"));
    expect(ps.map(textOf)).toEqual(["שיחה", "Transkript", "00:00 --> 00:05   Speaker 1", "Hello there. How are"]);
    expect(ps[3]).toMatch(/<w:bidi\/>/);
    expect(ps[3]).toMatch(/<w:rtl\/>/);
    expect(ps[2]).not.toMatch(/<w:bidi\/>/);
    // docx writes the right side of a bidirectional paragraph as its start: "left" in the file.
    expect(ps[3]).toMatch(/<w:jc w:val="(left|start)"\/>/);
    expect(textOf(ps[2])).not.toMatch(/[\u2066\u2069]/);
  });
});

const pdftotext = (file: string, ...args: string[]) =>
  execFileSync("pdftotext", [...args, file, "-"], { encoding: "utf8" });

describe("PDF", () => {
  it("lays out a long transcript over pages with a centred counter and embedded fonts", async () => {
    const many = Array.from({ length: 120 }, (_, i) => ({
      start: i * 300,
      stop: i * 300 + 250,
      text: `Line number ${i} of the meeting.`,
      speaker: i % 2,
    }));
    const ctx = baseContext({ content: "transcript", title: "Team call" });
    const bytes = await buildPdfExport(exportSegmentsFor("pdf", many, "original"), "", ctx, ctx.labels);
    const file = save("long.pdf", bytes);
    const text = pdftotext(file, "-raw");
    const pages = text.split("\f").filter((p) => p.trim());
    expect(pages.length).toBeGreaterThan(1);
    pages.forEach((page, i) => expect(page).toContain(`${i + 1} / ${pages.length}`));
    expect(pages[0]).toContain("Team call");
    expect(text).toContain("Line number 119 of the meeting.");
    expect(text).toContain("Ada");
    const fonts = execFileSync("pdffonts", [file], { encoding: "utf8" });
    expect(fonts).toMatch(/Rubik/);
    expect(
      fonts
        .split("\n")
        .filter((l) => /Rubik|Droid/.test(l))
        .every((l) => / yes +yes /.test(l)),
    ).toBe(true);
    const info = execFileSync("pdfinfo", [file], { encoding: "utf8" });
    expect(info).toMatch(/Title: +Team call/);
    expect(info).toMatch(/Page size: +595\.\d+ x 841\.\d+ pts \(A4\)/);
  }, 60_000);

  it("falls back to the second font for CJK, drops bidi marks, and titles an untitled document", async () => {
    const ctx = baseContext({ content: "both", title: "  ", direction: "rtl", theme: "dark" });
    const segs = [{ start: 0, stop: 100, text: "你好世界 \u200fשלום", speaker: 0 }];
    const file = save("cjk.pdf", await buildPdfExport(segs, "Sum one.\n\n\nSum two.", ctx, ctx.labels));
    const text = pdftotext(file, "-raw");
    expect(text).toContain("你好世界");
    expect(text).not.toMatch(/[\u200f\u2066\u2069]/);
    // Right-to-left paragraphs come back in visual order; the words are what matter here.
    expect(text).toContain("Sum two");
    const fonts = execFileSync("pdffonts", [file], { encoding: "utf8" });
    expect(fonts).toMatch(/DroidSansFallback/);
    expect(execFileSync("pdfinfo", [file], { encoding: "utf8" })).toMatch(/Title: +Transcript/);
  }, 60_000);

  it("content summary with a blank summary holds only the counter", async () => {
    const ctx = baseContext({ content: "summary", title: "" });
    const file = save("empty.pdf", await buildPdfExport(FIXTURE, "   ", ctx, ctx.labels));
    expect(pdftotext(file, "-raw").replace(/\f/g, "").trim()).toBe("1 / 1");
    expect(stripBidiControls("a\u061cb\u200ec\u202ad\u2069e")).toBe("abcde");
  }, 60_000);
});
