// Automatic export: writes a finished transcript in the chosen formats without a dialog, beside
// its media, into the projects folder or into a chosen folder.
import type { TranscriptSegment } from "../core/types";
import {
  buildTextExport,
  exportFileName,
  exportSegmentsFor,
  formatExtension,
  type Direction,
  type ExportContext,
  type ExportFormat,
  type ExportTheme,
  type SpeakerNames,
  type TextFormat,
} from "./formats";
import { buildPdfExport } from "./pdf";

export type AutoExportDestination = "beside" | "projects" | "folder";

export interface AutoExportSettings {
  enabled: boolean;
  formats: ExportFormat[];
  destination: AutoExportDestination;
  folder: string | null;
  replace: boolean;
}

export const DEFAULT_AUTO_EXPORT: AutoExportSettings = {
  enabled: false,
  formats: ["vtt"],
  destination: "beside",
  folder: null,
  replace: false,
};

export function readAutoExportSettings(stored: unknown): AutoExportSettings {
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) return { ...DEFAULT_AUTO_EXPORT };
  const s = { ...DEFAULT_AUTO_EXPORT, ...(stored as Partial<AutoExportSettings>) };
  if (!Array.isArray(s.formats) || s.formats.length === 0) s.formats = ["vtt"];
  return s;
}

export type AutoExportStatus = "exported" | "skipped" | "fallback" | "failed";

export interface AutoExportResult {
  status: AutoExportStatus;
  paths: string[];
  formats: ExportFormat[];
  folder: string;
  detail?: string;
}

export interface ExportItem {
  name: string;
  path: string;
  segments: TranscriptSegment[];
  summary?: string | null;
  speakerNames?: SpeakerNames;
}

export interface ExportLook {
  direction: Direction;
  theme: ExportTheme;
  showTimestamps: boolean;
  showSpeakers: boolean;
  lines: string;
  speakerLabel: string;
  labels: { transcript: string; summary: string };
}

export interface ExportFileAccess {
  besidePath(src: string, suffix: string): Promise<string>;
  projectsFolder(): Promise<string>;
  join(...parts: string[]): string;
  dirname(path: string): string;
  exists(path: string): Promise<boolean>;
  mkdir(path: string): Promise<void>;
  writeText(path: string, text: string): Promise<void>;
  writeBytes(path: string, bytes: Uint8Array): Promise<void>;
}

export interface AutoExportTexts {
  skipped: (names: string) => string; // "already had {names}"
  fallback: string; // "the recording's folder is read-only"
}

export async function autoExportTarget(
  item: ExportItem,
  format: ExportFormat,
  destination: AutoExportDestination,
  folder: string | null,
  files: ExportFileAccess,
): Promise<string> {
  const ext = formatExtension(format);
  if (destination === "beside") return files.besidePath(item.path, ext);
  const base = destination === "folder" && folder ? folder : await files.projectsFolder();
  return files.join(base, exportFileName(item.name, ext.slice(1)));
}

export async function buildExportFile(
  format: ExportFormat,
  item: ExportItem,
  look: ExportLook,
): Promise<string | Uint8Array> {
  const summary = item.summary ?? "";
  const ctx: ExportContext = {
    content: summary.trim() !== "" ? "both" : "transcript",
    showTimestamps: look.showTimestamps,
    showSpeakers: look.showSpeakers,
    speakerLabel: look.speakerLabel,
    speakerNames: item.speakerNames,
    title: item.name,
    direction: look.direction,
    theme: look.theme,
    labels: look.labels,
  };
  const segments = exportSegmentsFor(format, item.segments, look.lines);
  if (format === "docx") {
    // The document writer is loaded with the first DOCX export.
    const { buildDocxExport } = await import("./docx");
    return buildDocxExport(item.name, segments, look.direction, look.speakerLabel, {
      content: ctx.content,
      showTimestamps: ctx.showTimestamps,
      showSpeakers: ctx.showSpeakers,
      speakerNames: item.speakerNames,
      summary,
      transcriptLabel: look.labels.transcript,
      summaryLabel: look.labels.summary,
    });
  }
  if (format === "pdf") return buildPdfExport(segments, summary, ctx, look.labels);
  return buildTextExport(format as TextFormat, segments, summary, ctx);
}

const PERMISSION_WORDS = [
  "permission",
  "denied",
  "read-only",
  "readonly",
  "eacces",
  "eperm",
  "erofs",
  "access is denied",
];

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string")
    return (e as { message: string }).message;
  return String(e);
}

export function isPermissionError(e: unknown): boolean {
  const text = errorText(e).toLowerCase();
  return PERMISSION_WORDS.some((w) => text.includes(w));
}

const baseName = (p: string) => p.slice(Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\")) + 1);

async function runOnce(
  item: ExportItem,
  settings: AutoExportSettings,
  destination: AutoExportDestination,
  look: ExportLook,
  files: ExportFileAccess,
  texts: AutoExportTexts,
): Promise<AutoExportResult> {
  const formats = settings.formats.length ? settings.formats : (["vtt"] as ExportFormat[]);
  const paths: string[] = [];
  const written: ExportFormat[] = [];
  const skipped: string[] = [];
  let folder = "";
  for (const format of formats) {
    const target = await autoExportTarget(item, format, destination, settings.folder, files);
    folder = files.dirname(target);
    if (!settings.replace && (await files.exists(target))) {
      skipped.push(baseName(target));
      continue;
    }
    await files.mkdir(folder);
    const data = await buildExportFile(format, item, look);
    if (typeof data === "string") await files.writeText(target, data);
    else await files.writeBytes(target, data);
    paths.push(target);
    written.push(format);
  }
  const detail = skipped.length ? texts.skipped(skipped.join(", ")) : undefined;
  if (paths.length === 0 && skipped.length > 0) return { status: "skipped", paths: [], formats: [], folder, detail };
  return detail === undefined
    ? { status: "exported", paths, formats: written, folder }
    : { status: "exported", paths, formats: written, folder, detail };
}

export async function runAutoExport(
  item: ExportItem,
  settings: AutoExportSettings,
  look: ExportLook,
  files: ExportFileAccess,
  texts: AutoExportTexts,
  stagingFolder?: string | null,
): Promise<AutoExportResult> {
  // Staging is purged after a day: an export "beside" a link download there would vanish.
  const inStaging = !!stagingFolder && isInside(item.path, stagingFolder);
  const destination: AutoExportDestination =
    settings.destination === "beside" && inStaging ? "projects" : settings.destination;
  try {
    return await runOnce(item, settings, destination, look, files, texts);
  } catch (e) {
    if (destination === "beside" && isPermissionError(e)) {
      try {
        const again = await runOnce(item, settings, "projects", look, files, texts);
        return { ...again, status: again.status === "exported" ? "fallback" : again.status, detail: texts.fallback };
      } catch (e2) {
        return { status: "failed", paths: [], formats: [], folder: "", detail: errorText(e2) };
      }
    }
    return { status: "failed", paths: [], formats: [], folder: "", detail: errorText(e) };
  }
}

export function isInside(path: string, folder: string): boolean {
  const norm = (p: string) => p.replace(/\\/g, "/").replace(/\/+$/, "");
  const f = norm(folder);
  return f !== "" && norm(path).startsWith(`${f}/`);
}
