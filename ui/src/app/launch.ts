// Reading the launch arguments and a second launch's arguments: media files and model-download links.
import type { FileEntry } from "../core/launch";
import { AUDIO_EXTENSIONS, VIDEO_EXTENSIONS } from "../core/media";

const MEDIA = [...AUDIO_EXTENSIONS, ...VIDEO_EXTENSIONS];

export function fileEntry(path: string): FileEntry {
  const trimmed = path.replace(/[/\\]+$/, "");
  return { name: trimmed.slice(Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\")) + 1), path };
}

// A plain, case-sensitive suffix test.
export function hasMediaExtension(arg: string): boolean {
  return MEDIA.some((ext) => arg.endsWith("." + ext));
}

export function isModelDownloadLink(arg: string): boolean {
  const s = arg.trim().toLowerCase();
  return s.startsWith("dividavido://download/?") || s.startsWith("dividavido://download?");
}

function decodePath(arg: string): string {
  const path = arg.startsWith("file://") ? arg.slice("file://".length) : arg;
  try {
    return decodeURIComponent(path);
  } catch {
    return path;
  }
}

export interface LaunchResult {
  files: FileEntry[];
  downloadLink: string | null;
}

// The launch arguments (program path first): the walk stops at a model-download link.
export function parseLaunchArgs(argv: string[]): LaunchResult {
  const files: FileEntry[] = [];
  for (const arg of argv) {
    if (isModelDownloadLink(arg)) return { files, downloadLink: arg };
    if (hasMediaExtension(arg)) files.push(fileEntry(decodePath(arg)));
  }
  return { files, downloadLink: null };
}

// A second launch: a link at position 1, then every media path as given (not decoded).
export function parseSecondLaunch(argv: string[], isMac = false): LaunchResult {
  const link = !isMac && argv.length > 1 && isModelDownloadLink(argv[1]) ? argv[1] : null;
  return { files: argv.filter(hasMediaExtension).map(fileEntry), downloadLink: link };
}
