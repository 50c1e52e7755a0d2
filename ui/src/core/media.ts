// Supported media extensions and the names derived from media paths.

export const AUDIO_EXTENSIONS = ["mp3", "wav", "aac", "flac", "oga", "ogg", "opic", "opus", "m4a", "m4b", "wma"];
export const VIDEO_EXTENSIONS = ["mp4", "mkv", "avi", "mov", "wmv", "webm", "mxf"];
// The picker and the folder search list audio first.
export const MEDIA_EXTENSIONS = [...AUDIO_EXTENSIONS, ...VIDEO_EXTENSIONS];
const SUPPORTED = new Set(MEDIA_EXTENSIONS);

export function baseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

export function dirName(path: string): string {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return i < 0 ? "" : path.slice(0, i);
}

// The extension after the last dot of the file name, lower-cased; none for a leading dot.
export function fileExtension(path: string): string | null {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : null;
}

export function isSupportedMedia(path: string): boolean {
  const ext = fileExtension(path);
  return ext !== null && SUPPORTED.has(ext);
}

export function stripSupportedExtension(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 && SUPPORTED.has(name.slice(dot + 1).toLowerCase()) ? name.slice(0, dot) : name;
}

export type JobSource = "file" | "record" | "url";

// A job is called what the user knows it as: the file's own name without its extension (a
// recording is named by `recordingTitle` before it gets here). The source stays in the job itself.
export function jobName(fileName: string, _source?: JobSource, projectName?: string): string {
  if (projectName !== undefined) return projectName;
  return stripSupportedExtension(fileName);
}

// The analytics form of an extension: known media, "none" or "other".
export function analyticsFileExt(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return "none";
  const ext = name.slice(dot + 1);
  if (ext === "") return "none";
  const lower = ext.toLowerCase();
  return /^[a-z0-9]{1,8}$/.test(lower) && SUPPORTED.has(lower) ? lower : "other";
}
