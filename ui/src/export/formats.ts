// The text export formats, the shared time and speaker formatting, and export file names.
// Builders are pure functions; DOCX and PDF live in their own modules.
import { flattenRows, type LineMode } from "../core/regroup";
import type { TranscriptSegment } from "../core/types";

export type ExportFormat = "normal" | "md" | "srt" | "vtt" | "html" | "json" | "csv" | "docx" | "pdf";
export type ExportContent = "transcript" | "summary" | "both";
export type ExportTheme = "light" | "dark";
export type Direction = "ltr" | "rtl";

export const EXPORT_FORMATS: {
  value: ExportFormat;
  extension: string;
  label: string;
  description: string;
  regrouped: boolean;
}[] = [
  {
    value: "normal",
    extension: ".txt",
    label: "Plain text",
    description: "Plain text without formatting.",
    regrouped: true,
  },
  {
    value: "md",
    extension: ".md",
    label: "Markdown",
    description: "Markdown with headings and formatting.",
    regrouped: true,
  },
  {
    value: "srt",
    extension: ".srt",
    label: "SRT",
    description: "Subtitles with numbered timestamps.",
    regrouped: false,
  },
  { value: "vtt", extension: ".vtt", label: "WebVTT", description: "Web subtitles with timestamps.", regrouped: false },
  { value: "html", extension: ".html", label: "HTML", description: "A styled web page.", regrouped: true },
  {
    value: "json",
    extension: ".json",
    label: "JSON",
    description: "Structured transcript and timing data.",
    regrouped: false,
  },
  {
    value: "csv",
    extension: ".csv",
    label: "CSV",
    description: "Spreadsheet-ready transcript data.",
    regrouped: false,
  },
  { value: "docx", extension: ".docx", label: "DOCX", description: "A formatted Word document.", regrouped: true },
  { value: "pdf", extension: ".pdf", label: "PDF", description: "A printable document.", regrouped: true },
];

export function formatExtension(format: ExportFormat): string {
  return EXPORT_FORMATS.find((f) => f.value === format)?.extension ?? ".txt";
}

export interface ExportOptions {
  format: ExportFormat;
  content: ExportContent;
  theme: ExportTheme;
  showTimestamps: boolean;
  showSpeakers: boolean;
}

export const DEFAULT_EXPORT_OPTIONS: ExportOptions = {
  format: "pdf",
  content: "transcript",
  theme: "light",
  showTimestamps: false,
  showSpeakers: true,
};

export function readExportOptions(stored: unknown): ExportOptions {
  const s = stored && typeof stored === "object" && !Array.isArray(stored) ? (stored as Partial<ExportOptions>) : {};
  return { ...DEFAULT_EXPORT_OPTIONS, ...s };
}

export type SpeakerNames = Record<string, string>;

export interface ExportContext {
  content: ExportContent;
  showTimestamps: boolean;
  showSpeakers: boolean;
  speakerLabel: string;
  speakerNames?: SpeakerNames;
  title: string;
  direction: Direction;
  theme: ExportTheme;
  labels: { transcript: string; summary: string };
}

export interface ExportPalette {
  background: string;
  foreground: string;
  muted: string;
  primary: string;
  border: string;
}

const PALETTES: Record<ExportTheme, ExportPalette> = {
  light: { background: "#ffffff", foreground: "#171717", muted: "#525252", primary: "#33785c", border: "#e5e5e5" },
  dark: { background: "#262626", foreground: "#f5f5f5", muted: "#a3a3a3", primary: "#89c8af", border: "#404040" },
};

export function exportPalette(theme: unknown): ExportPalette {
  return theme === "dark" ? PALETTES.dark : PALETTES.light;
}

export const includesTranscript = (ctx: { content: ExportContent }) => ctx.content !== "summary";
export const includesSummary = (ctx: { content: ExportContent }) => ctx.content !== "transcript";

export function exportSegmentsFor(
  format: ExportFormat,
  segments: TranscriptSegment[],
  mode: LineMode | string | undefined,
): TranscriptSegment[] {
  const regrouped = EXPORT_FORMATS.find((f) => f.value === format)?.regrouped ?? false;
  return regrouped ? flattenRows(segments, mode ?? "original") : segments;
}

const pad = (n: number, width: number) => String(n).padStart(width, "0");

export function formatTimestamp(
  hundredths: number,
  forceHours = false,
  separator = ".",
  withMilliseconds = true,
): string {
  if (hundredths < 0) throw new Error("Non-negative timestamp expected");
  let ms = Math.round(hundredths * 10);
  const hours = Math.floor(ms / 3_600_000);
  ms -= hours * 3_600_000;
  const minutes = Math.floor(ms / 60_000);
  ms -= minutes * 60_000;
  const seconds = Math.floor(ms / 1000);
  ms -= seconds * 1000;
  let out = forceHours || hours !== 0 ? `${pad(hours, 2)}:` : "";
  out += `${pad(minutes, 2)}:${pad(seconds, 2)}`;
  if (withMilliseconds) out += `${separator}${pad(ms, 3)}`;
  return out;
}

export function formatTimeRange(start: number, stop: number, separator = ".", forceHours = false): string {
  return `${formatTimestamp(start, forceHours, separator)} --> ${formatTimestamp(stop, forceHours, separator)}`;
}

export function customSpeakerName(speaker: number, names?: SpeakerNames): string | undefined {
  const name = names?.[String(speaker)];
  return typeof name === "string" && name.trim() !== "" ? name.trim() : undefined;
}

export function speakerDisplayName(speaker: number, label: string, names?: SpeakerNames): string {
  return customSpeakerName(speaker, names) ?? `${label} ${speaker + 1}`;
}

const hasSpeaker = (seg: TranscriptSegment): seg is TranscriptSegment & { speaker: number } =>
  typeof seg.speaker === "number";

export function segmentMetadataLine(seg: TranscriptSegment, ctx: ExportContext): string {
  const parts: string[] = [];
  if (ctx.showTimestamps) {
    const range = formatTimeRange(seg.start, seg.stop);
    parts.push(ctx.direction === "rtl" ? `\u2066${range}\u2069` : range);
  }
  if (ctx.showSpeakers && hasSpeaker(seg))
    parts.push(speakerDisplayName(seg.speaker, ctx.speakerLabel, ctx.speakerNames));
  return parts.filter((p) => p !== "").join(" \u00b7 ");
}

function cueText(seg: TranscriptSegment, ctx: ExportContext): string {
  const who =
    ctx.showSpeakers && hasSpeaker(seg)
      ? `[${speakerDisplayName(seg.speaker, ctx.speakerLabel, ctx.speakerNames)}] `
      : "";
  return who + (seg.text ?? "").trim().replaceAll("-->", "->");
}

function wrapContent(
  body: string,
  summary: string,
  ctx: ExportContext,
  transcriptHeading: string,
  summaryHeading: string,
): string {
  if (ctx.content === "transcript") return body;
  if (ctx.content === "summary") return summary;
  return `${transcriptHeading}\n\n${body}\n\n${summaryHeading}\n\n${summary}`;
}

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);
}
const htmlLines = (text: string) => escapeHtml(text).replace(/\r?\n/g, "<br>");

function htmlStyle(ctx: ExportContext): string {
  const p = exportPalette(ctx.theme);
  const scheme = ctx.theme === "dark" ? "dark" : "light";
  return [
    `:root{color-scheme:${scheme}}`,
    `html,body{min-height:100%;margin:0;background:${p.background};color:${p.foreground}}`,
    `.html{box-sizing:border-box;min-height:100vh;font-family:'Noto Kufi Arabic',Roboto,Arial,sans-serif;max-width:1000px;margin:auto;padding:22px;line-height:1.5;background:${p.background};color:${p.foreground}}`,
    `.html h1{text-align:center;color:${p.primary}}`,
    `.html h2{border-bottom:1px solid ${p.border};padding-bottom:.35rem}`,
    `.html .segment{margin-top:18px}`,
    `.html .metadata{font-size:.8rem;font-weight:500;color:${p.muted}}`,
    `.html .segment p,.html .summary p{white-space:normal}`,
  ].join("");
}

function buildHtml(segments: TranscriptSegment[], summary: string, ctx: ExportContext): string {
  const title = ctx.title.trim();
  const sections: string[] = [];
  if (includesTranscript(ctx)) {
    const articles = segments.map((seg) => {
      const meta = segmentMetadataLine(seg, ctx);
      const metaHtml = meta ? `<div class="metadata">${escapeHtml(meta)}</div>` : "";
      return `<article class="segment">${metaHtml}<p>${htmlLines((seg.text ?? "").trim())}</p></article>`;
    });
    const heading = ctx.content === "both" ? `<h2>${escapeHtml(ctx.labels.transcript)}</h2>` : "";
    sections.push(`<section class="transcript">${heading}${articles.join("\n")}</section>`);
  }
  if (includesSummary(ctx)) {
    const heading = ctx.content === "both" ? `<h2>${escapeHtml(ctx.labels.summary)}</h2>` : "";
    sections.push(`<section class="summary">${heading}<p>${htmlLines(summary)}</p></section>`);
  }
  const scheme = ctx.theme === "dark" ? "dark" : "light";
  return [
    "<!doctype html>",
    `<html dir="${ctx.direction}">`,
    "<head>",
    '<meta charset="utf-8">',
    `<meta name="color-scheme" content="${scheme}">`,
    `<title>${escapeHtml(title)}</title>`,
    `<style>${htmlStyle(ctx)}</style>`,
    "</head>",
    "<body>",
    `<main class="html printable" dir="${ctx.direction}">`,
    title ? `<h1>${escapeHtml(title)}</h1>` : "",
    ...sections,
    "</main>",
    "</body>",
    "</html>",
  ]
    .filter((l) => l !== "")
    .join("\n");
}

function buildJson(segments: TranscriptSegment[], summary: string, ctx: ExportContext): string {
  const out: Record<string, unknown> = { direction: ctx.direction };
  const title = ctx.title.trim();
  if (title) out.title = title;
  if (includesTranscript(ctx)) {
    out.transcript = segments.map((seg) => {
      const item: Record<string, unknown> = { text: (seg.text ?? "").trim() };
      if (ctx.showTimestamps) {
        if (seg.start < 0 || seg.stop < 0) throw new Error("Non-negative timestamp expected");
        item.start = seg.start / 100;
        item.stop = seg.stop / 100;
      }
      if (ctx.showSpeakers && hasSpeaker(seg)) {
        item.speaker = seg.speaker + 1;
        const name = customSpeakerName(seg.speaker, ctx.speakerNames);
        if (name !== undefined) item.speakerName = name;
      }
      return item;
    });
  }
  if (includesSummary(ctx)) out.summary = summary;
  return JSON.stringify(out, null, 2);
}

const csvField = (v: string) => `"${v.replaceAll('"', '""')}"`;

function buildCsv(segments: TranscriptSegment[], summary: string, ctx: ExportContext): string {
  const header = [
    "content",
    ...(ctx.showTimestamps ? ["start", "end"] : []),
    ...(ctx.showSpeakers ? ["speaker"] : []),
    "text",
  ];
  const lines = [header.join(",")];
  const row = (cells: string[]) => lines.push(cells.map(csvField).join(","));
  if (includesTranscript(ctx)) {
    for (const seg of segments) {
      const cells = ["transcript"];
      if (ctx.showTimestamps) cells.push(formatTimestamp(seg.start, true, "."), formatTimestamp(seg.stop, true, "."));
      if (ctx.showSpeakers)
        cells.push(
          hasSpeaker(seg) ? (customSpeakerName(seg.speaker, ctx.speakerNames) ?? String(seg.speaker + 1)) : "",
        );
      cells.push((seg.text ?? "").trim());
      row(cells);
    }
  }
  if (includesSummary(ctx)) {
    row(["summary", ...(ctx.showTimestamps ? ["", ""] : []), ...(ctx.showSpeakers ? [""] : []), summary]);
  }
  return lines.join("\n");
}

export type TextFormat = Exclude<ExportFormat, "docx" | "pdf">;

export function buildTextExport(
  format: TextFormat,
  segments: TranscriptSegment[],
  summaryIn: string | undefined | null,
  ctx: ExportContext,
): string {
  const summary = (summaryIn ?? "").trim();
  switch (format) {
    case "normal": {
      const body = segments
        .map((seg) => {
          const meta = segmentMetadataLine(seg, ctx);
          return (meta ? `${meta}\n` : "") + (seg.text ?? "").trim();
        })
        .join("\n\n");
      return wrapContent(body, summary, ctx, "Transcript", "Summary");
    }
    case "md": {
      const body = segments
        .map((seg) => {
          const meta = segmentMetadataLine(seg, ctx);
          return (meta ? `**${meta}**\n\n` : "") + (seg.text ?? "").trim();
        })
        .join("\n\n");
      const text = wrapContent(body, summary, ctx, "## Transcript", "## Summary");
      const title = ctx.title.trim();
      return title ? `# ${title}\n\n${text}` : text;
    }
    case "srt":
    case "vtt": {
      const parts: string[] = [];
      if (includesTranscript(ctx)) {
        segments.forEach((seg, i) => {
          const times =
            format === "srt" ? formatTimeRange(seg.start, seg.stop, ",", true) : formatTimeRange(seg.start, seg.stop);
          parts.push(format === "srt" ? `${i + 1}\n${times}\n${cueText(seg, ctx)}` : `${times}\n${cueText(seg, ctx)}`);
        });
      }
      if (includesSummary(ctx)) parts.push(`NOTE Summary\n${summary}`);
      const body = parts.join("\n\n");
      return format === "srt" ? body : `WEBVTT\n\n${body}`;
    }
    case "html":
      return buildHtml(segments, summary, ctx);
    case "json":
      return buildJson(segments, summary, ctx);
    case "csv":
      return buildCsv(segments, summary, ctx);
  }
}

const MEDIA_EXTENSIONS = new Set([
  "mp3",
  "wav",
  "aac",
  "flac",
  "oga",
  "ogg",
  "opic",
  "opus",
  "m4a",
  "m4b",
  "wma",
  "mp4",
  "mkv",
  "avi",
  "mov",
  "wmv",
  "webm",
  "mxf",
]);

export function stripMediaExtension(name: string): string {
  const dot = name.lastIndexOf(".");
  if (dot > 0 && MEDIA_EXTENSIONS.has(name.slice(dot + 1).toLowerCase())) return name.slice(0, dot);
  return name;
}

const DEVICE_NAME_RE = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\..*)?$/i;

export function exportFileName(name: string, extension: string): string {
  let base = stripMediaExtension(name)
    .replace(/[/\\?%*:|<>"]/g, "-")
    // eslint-disable-next-line no-control-regex -- control characters are what this strips
    .replace(/[\u0000-\u001f]/g, "")
    .replace(/\s+/g, " ")
    .trim()
    .replace(/^[. ]+|[. ]+$/g, "")
    .slice(0, 120);
  if (DEVICE_NAME_RE.test(base)) base = `_${base}`;
  if (base === "") base = "transcript";
  const ext =
    extension
      .replace(/^\.+/, "")
      .replace(/[^A-Za-z0-9]/g, "")
      .toLowerCase() || "txt";
  return `${base}.${ext}`;
}
