// The DOCX export: one section of title, optional headings, metadata and body paragraphs.
import { AlignmentType, Document, HeadingLevel, Packer, Paragraph, TextRun } from "docx";
import type { TranscriptSegment } from "../core/types";
import { formatTimestamp, speakerDisplayName, type Direction, type ExportContent, type SpeakerNames } from "./formats";

export const DOCX_MIME = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

export interface DocxOptions {
  content: ExportContent;
  showTimestamps: boolean;
  showSpeakers: boolean;
  speakerNames?: SpeakerNames;
  summary?: string | null;
  transcriptLabel: string;
  summaryLabel: string;
}

const INK = "1A1C1F";

function metadataLine(seg: TranscriptSegment, speakerLabel: string, opts: DocxOptions): string {
  const parts: string[] = [];
  if (opts.showTimestamps) {
    parts.push(`${formatTimestamp(seg.start, false, "", false)} --> ${formatTimestamp(seg.stop, false, "", false)}`);
  }
  if (opts.showSpeakers && typeof seg.speaker === "number")
    parts.push(speakerDisplayName(seg.speaker, speakerLabel, opts.speakerNames));
  return parts.join("   ");
}

export function buildDocxDocument(
  title: string,
  segments: TranscriptSegment[],
  direction: Direction,
  speakerLabel: string,
  opts: DocxOptions,
): Document {
  const rtl = direction === "rtl";
  const side = rtl ? AlignmentType.RIGHT : AlignmentType.LEFT;
  const heading = (text: string) =>
    new Paragraph({
      heading: HeadingLevel.HEADING_1,
      alignment: side,
      bidirectional: rtl,
      spacing: { before: 360, after: 120 },
      children: [new TextRun({ text, bold: true, size: 26, color: INK, rightToLeft: rtl })],
    });
  const body = (text: string) =>
    new Paragraph({
      alignment: side,
      bidirectional: rtl,
      spacing: { line: 276, after: 200 },
      children: [new TextRun({ text, size: 22, color: INK, rightToLeft: rtl })],
    });

  const children: Paragraph[] = [
    new Paragraph({
      alignment: AlignmentType.CENTER,
      bidirectional: rtl,
      spacing: { after: 360 },
      children: [new TextRun({ text: title, bold: true, size: 44, color: "1D4ED8", rightToLeft: rtl })],
    }),
  ];
  if (opts.content !== "summary") {
    if (opts.content === "both") children.push(heading(opts.transcriptLabel));
    for (const seg of segments) {
      const text = (seg.text ?? "").trim();
      if (!text) continue;
      const meta = metadataLine(seg, speakerLabel, opts);
      if (meta) {
        children.push(
          new Paragraph({
            alignment: side,
            bidirectional: false,
            keepNext: true,
            spacing: { before: 200, after: 40 },
            children: [new TextRun({ text: meta, bold: true, size: 18, color: "6E6E6E" })],
          }),
        );
      }
      children.push(body(text));
    }
  }
  const summary = opts.summary ?? "";
  if (opts.content !== "transcript" && summary.trim() !== "") {
    if (opts.content === "both") children.push(heading(opts.summaryLabel));
    for (const part of summary.split(/(?:\r?\n){2,}/)) {
      const t = part.trim();
      if (t) children.push(body(t));
    }
  }
  return new Document({
    title,
    description: "Transcript exported from Dividavido Zavozaduzo",
    styles: {
      default: {
        document: {
          run: { font: { ascii: "Arial", hAnsi: "Arial", cs: "Arial" }, size: 22, color: INK },
          paragraph: { spacing: { line: 276 } },
        },
      },
    },
    sections: [{ children }],
  });
}

export async function buildDocxExport(
  title: string,
  segments: TranscriptSegment[],
  direction: Direction,
  speakerLabel: string,
  opts: DocxOptions,
): Promise<Uint8Array> {
  const blob = await Packer.toBlob(buildDocxDocument(title, segments, direction, speakerLabel, opts));
  return new Uint8Array(await blob.arrayBuffer());
}
