// Saved transcripts: one folder per project with "transcript.json" and a copy of the audio.
// Every operation catches its own failure, logs it and answers nothing, false or an empty list.
import { notifyProjectsChanged } from "../pageEvents";
import type { TranscriptSegment } from "../types";
import { stepMark } from "./marks";
import { basename, defaultProjectsFolder, dirname, fsApi, joinPath } from "./fsClient";

export interface ThreadEntry {
  question: string;
  answer: string;
}
export interface ProjectRecord {
  version: number;
  name: string;
  sourcePath: string;
  createdAt: string;
  language?: string;
  modelPath: string | null;
  audioFile?: string;
  segments: TranscriptSegment[];
  speakerNames?: Record<string, string>;
  summary?: string;
  thread?: ThreadEntry[];
  // The transcription stopped before its end (the engine failed, or the user cancelled): the
  // segments are what arrived. Older readers ignore the key.
  incomplete?: boolean;
}
export interface ProjectEntry {
  path: string;
  name: string;
  createdAt: Date;
}
export interface ProjectSaveRequest {
  name: string;
  sourcePath: string;
  projectsPath: string | null;
  moveSourceMedia: boolean;
  segments: TranscriptSegment[];
  language?: string;
  modelPath: string | null;
  createdAt?: Date;
  incomplete?: boolean;
}
export interface ProjectRenameResult {
  path: string;
  name: string;
  createdAt: Date;
  mediaPath: string;
}

export const RECORD_FILE = "transcript.json";
export const LEGACY_SUFFIX = ".transcript.json";
const STAMP_SUFFIX = /-(\d{8})-(\d{6})$/;
const NAME_UTF16_MAX = 120;
// Linux limits a file name to 255 bytes; keep room for the counter, the stamp and the suffix.
const NAME_UTF8_MAX = 200;

const pad = (n: number, w = 2) => String(n).padStart(w, "0");

export function projectStamp(d: Date): string {
  return `${pad(d.getFullYear(), 4)}${pad(d.getMonth() + 1)}${pad(d.getDate())}-${pad(d.getHours())}${pad(d.getMinutes())}${pad(d.getSeconds())}`;
}

function utf8Length(s: string): number {
  return new TextEncoder().encode(s).length;
}

export function sanitizeProjectName(name: string): string {
  let s = name.replace(/\.[^./\\]+$/, "");
  s = s.replace(/[/\\?%*:|<>"]/g, "-");
  // eslint-disable-next-line no-control-regex
  s = s.replace(/[\u0000-\u001f]/g, "");
  s = s.replace(/\s+/g, " ").trim();
  // Leading dots go, with any space between them: a name of dots and spaces is no name.
  s = s.replace(/^[.\s]+/, "");
  if (s === "") s = "transcript";
  // Cut on code points: a surrogate pair is never split.
  let out = "";
  let units = 0;
  let bytes = 0;
  for (const cp of s) {
    const b = utf8Length(cp);
    if (units + cp.length > NAME_UTF16_MAX || bytes + b > NAME_UTF8_MAX) break;
    out += cp;
    units += cp.length;
    bytes += b;
  }
  return out;
}

export function parseEntryName(entry: string): { name: string; createdAt: Date } {
  const match = STAMP_SUFFIX.exec(entry);
  if (!match) return { name: entry, createdAt: new Date(0) };
  const before = entry.slice(0, match.index);
  const [d, t] = [match[1], match[2]];
  const y = Number(d.slice(0, 4)),
    mo = Number(d.slice(4, 6)),
    day = Number(d.slice(6, 8));
  const h = Number(t.slice(0, 2)),
    mi = Number(t.slice(2, 4)),
    sec = Number(t.slice(4, 6));
  const date = new Date(y, mo - 1, day, h, mi, sec);
  const valid =
    date.getFullYear() === y &&
    date.getMonth() === mo - 1 &&
    date.getDate() === day &&
    date.getHours() === h &&
    date.getMinutes() === mi &&
    date.getSeconds() === sec;
  return { name: before === "" ? entry : before, createdAt: valid ? date : new Date(0) };
}

const TABLE_ORDER = [
  "version",
  "name",
  "sourcePath",
  "createdAt",
  "language",
  "modelPath",
  "audioFile",
  "segments",
  "speakerNames",
  "summary",
  "thread",
  "incomplete",
] as const;

// Tab-indented JSON without a trailing newline; only the record's own fields, in table order
// unless `order` is given.
export function serializeRecord(record: ProjectRecord, order: readonly string[] = TABLE_ORDER): string {
  const out: Record<string, unknown> = {};
  for (const key of order) {
    const v = (record as unknown as Record<string, unknown>)[key];
    if (v !== undefined) out[key] = v;
  }
  return JSON.stringify(out, null, "\t");
}

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

export function normalizeRecord(raw: unknown): ProjectRecord | null {
  if (!isObject(raw) || typeof raw.name !== "string" || !Array.isArray(raw.segments)) return null;
  const record: ProjectRecord = {
    version: typeof raw.version === "number" ? raw.version : 1,
    name: raw.name,
    sourcePath: typeof raw.sourcePath === "string" ? raw.sourcePath : "",
    createdAt: typeof raw.createdAt === "string" ? raw.createdAt : new Date(0).toISOString(),
    modelPath: typeof raw.modelPath === "string" ? raw.modelPath : null,
    // Kept as stored, other keys included (see TranscriptSegment).
    segments: raw.segments.filter((s): s is TranscriptSegment => isObject(s) && typeof s.text === "string"),
  };
  if (typeof raw.language === "string") record.language = raw.language;
  if (typeof raw.audioFile === "string" && raw.audioFile !== "") {
    const file = raw.audioFile.slice(Math.max(raw.audioFile.lastIndexOf("/"), raw.audioFile.lastIndexOf("\\")) + 1);
    if (file) record.audioFile = file;
  }
  if (isObject(raw.speakerNames)) {
    const names: Record<string, string> = {};
    for (const [k, v] of Object.entries(raw.speakerNames)) {
      if (/^\d+$/.test(k) && typeof v === "string" && v.trim() !== "") names[String(Number(k))] = v.trim();
    }
    if (Object.keys(names).length > 0) record.speakerNames = names;
  }
  if (typeof raw.summary === "string") record.summary = raw.summary;
  if (Array.isArray(raw.thread)) {
    const thread = raw.thread.filter(
      (e): e is ThreadEntry => isObject(e) && typeof e.question === "string" && typeof e.answer === "string",
    );
    if (thread.length > 0) record.thread = thread;
  }
  if (raw.incomplete === true) record.incomplete = true;
  return record;
}

// One chain per record path: a read-modify-write never interleaves with another on the same record.
const recordChains = new Map<string, Promise<unknown>>();

export function withRecordLock<T>(path: string, fn: () => Promise<T>): Promise<T> {
  const previous = recordChains.get(path) ?? Promise.resolve();
  const next = previous.then(fn, fn);
  const settled = next.then(
    () => undefined,
    () => undefined,
  );
  recordChains.set(path, settled);
  void settled.then(() => {
    if (recordChains.get(path) === settled) recordChains.delete(path);
  });
  return next;
}

// One call: the shell writes a temporary file beside the record, syncs it, renames it over the
// record and syncs the folder, so a crash leaves the old record or the new one, never a part.
async function writeRecordUnlocked(path: string, text: string): Promise<void> {
  await fsApi.writeTextFileAtomically(path, text);
}

export async function writeRecordAtomically(
  path: string,
  record: ProjectRecord,
  order?: readonly string[],
): Promise<void> {
  await withRecordLock(path, () => writeRecordUnlocked(path, serializeRecord(record, order)));
}

async function readRecordUnlocked(path: string): Promise<ProjectRecord | null> {
  let raw: unknown;
  // Marks of the open's steps, read back by the front end's bench.
  stepMark("project:read");
  try {
    const text = await fsApi.readTextFile(path);
    stepMark("project:text");
    raw = JSON.parse(text);
    stepMark("project:parsed");
  } catch (e) {
    console.error("failed to read transcript:", e);
    return null;
  }
  const record = normalizeRecord(raw);
  stepMark("project:record");
  if (!record) console.warn("skipping malformed transcript:", path);
  return record;
}

export async function readProject(path: string): Promise<ProjectRecord | null> {
  return readRecordUnlocked(path);
}

export async function resolveProjectsFolder(setting: string | null): Promise<string> {
  const folder = setting ?? (await defaultProjectsFolder());
  if (!(await fsApi.exists(folder))) await fsApi.mkdir(folder, true);
  return folder;
}

export async function createProjectFolder(projectsFolder: string, name: string, instant: Date): Promise<string> {
  const part = sanitizeProjectName(name);
  const stamp = projectStamp(instant);
  for (let n = 1; ; n++) {
    const candidate = joinPath(projectsFolder, n === 1 ? `${part}-${stamp}` : `${part}-${n}-${stamp}`);
    try {
      await fsApi.mkdir(candidate, false);
      return candidate;
    } catch (e) {
      if (!(await fsApi.exists(candidate))) throw e;
    }
  }
}

export function mediaExtension(sourcePath: string): string | null {
  const file = basename(sourcePath);
  const dot = file.lastIndexOf(".");
  if (dot <= 0) return null;
  const ext = file.slice(dot + 1);
  return /^[A-Za-z0-9]{1,10}$/.test(ext) ? ext : null;
}

export async function copyMediaIntoProject(sourcePath: string, folder: string): Promise<string | null> {
  if (!sourcePath) return null;
  const ext = mediaExtension(sourcePath);
  if (!ext) return null;
  const target = joinPath(folder, `audio.${ext}`);
  await fsApi.copyFile(sourcePath, target);
  return target;
}

export async function saveProject(req: ProjectSaveRequest): Promise<{ recordPath: string; mediaPath: string } | null> {
  let folder: string | null = null;
  try {
    const instant = req.createdAt ?? new Date();
    const projectsFolder = await resolveProjectsFolder(req.projectsPath);
    folder = await createProjectFolder(projectsFolder, req.name, instant);
    const record: ProjectRecord = {
      version: 1,
      name: req.name,
      sourcePath: req.sourcePath,
      createdAt: instant.toISOString(),
      language: req.language,
      modelPath: req.modelPath ?? null,
      segments: req.segments,
    };
    let copy: string | null = null;
    try {
      copy = await copyMediaIntoProject(req.sourcePath, folder);
    } catch (e) {
      if (req.moveSourceMedia) throw e;
      console.warn("failed to copy imported media; saving its external source path:", e);
    }
    if (req.moveSourceMedia && !copy)
      throw new Error(`Dividavido Zavozaduzo-created media has no usable extension: ${req.sourcePath}`);
    const order: string[] = ["version", "name", "sourcePath", "createdAt", "language", "modelPath", "segments"];
    if (copy) {
      record.audioFile = basename(copy);
      order.push("audioFile");
      if (req.moveSourceMedia) record.sourcePath = copy;
    }
    if (req.incomplete) {
      record.incomplete = true;
      order.push("incomplete");
    }
    const recordPath = joinPath(folder, RECORD_FILE);
    await writeRecordAtomically(recordPath, record, order);
    if (req.moveSourceMedia) {
      try {
        await fsApi.remove(req.sourcePath);
      } catch (e) {
        console.warn("failed to remove staged media after publishing its project:", e);
      }
    }
    return { recordPath, mediaPath: copy ?? req.sourcePath };
  } catch (e) {
    console.error("failed to save transcript:", e);
    if (folder) {
      try {
        await fsApi.remove(folder, true);
      } catch (err) {
        console.error("failed to clean incomplete transcript project:", err);
      }
    }
    return null;
  }
}

async function updateField(path: string, failure: string, change: (r: ProjectRecord) => void): Promise<boolean> {
  return withRecordLock(path, async () => {
    try {
      const record = await readRecordUnlocked(path);
      if (!record) return false;
      change(record);
      await writeRecordUnlocked(path, serializeRecord(record));
      return true;
    } catch (e) {
      console.error(failure, e);
      return false;
    }
  });
}

export const updateProjectSegments = (path: string, segments: TranscriptSegment[]) =>
  updateField(path, "failed to update transcript segments:", (r) => {
    r.segments = segments;
  });
export const updateProjectSpeakerNames = (path: string, names: Record<string, string>) =>
  updateField(path, "failed to update transcript speaker names:", (r) => {
    const kept = Object.fromEntries(
      Object.entries(names)
        .filter(([, v]) => typeof v === "string" && v.trim() !== "")
        .map(([k, v]) => [k, v.trim()]),
    );
    r.speakerNames = Object.keys(kept).length > 0 ? kept : undefined;
  });
export const updateProjectSummary = (path: string, summary: string) =>
  updateField(path, "failed to update transcript summary:", (r) => {
    r.summary = summary;
  });
export const updateProjectThread = (path: string, thread: ThreadEntry[]) =>
  updateField(path, "failed to update transcript thread:", (r) => {
    r.thread = thread.length > 0 ? thread : undefined;
  });

export async function listProjects(setting: string | null): Promise<ProjectEntry[]> {
  try {
    const folder = setting ?? (await defaultProjectsFolder());
    if (!(await fsApi.exists(folder))) return [];
    const out: ProjectEntry[] = [];
    for (const entry of await fsApi.readDir(folder)) {
      if (entry.isDirectory) {
        const record = joinPath(folder, entry.name, RECORD_FILE);
        if (!(await fsApi.exists(record))) continue;
        out.push({ path: record, ...parseEntryName(entry.name) });
      } else if (entry.name.endsWith(LEGACY_SUFFIX)) {
        out.push({ path: joinPath(folder, entry.name), ...parseEntryName(entry.name.slice(0, -LEGACY_SUFFIX.length)) });
      }
    }
    out.sort(
      (a, b) => b.createdAt.getTime() - a.createdAt.getTime() || (a.path < b.path ? 1 : a.path > b.path ? -1 : 0),
    );
    return out;
  } catch (e) {
    console.error("failed to list transcripts:", e);
    return [];
  }
}

function stampSuffix(entry: string): string {
  const match = STAMP_SUFFIX.exec(entry);
  return match ? entry.slice(match.index) : `-${projectStamp(new Date())}`;
}

export async function renameProject(path: string, newName: string): Promise<ProjectRenameResult | null> {
  try {
    const record = await readProject(path);
    if (!record) return null;
    const stored = sanitizeProjectName(newName);
    if (basename(path) === RECORD_FILE) {
      const folder = dirname(path);
      const oldName = basename(folder);
      const suffix = stampSuffix(oldName);
      const parent = dirname(folder) || (await defaultProjectsFolder());
      let newFolder = folder;
      if (stored + suffix !== oldName) {
        for (let n = 1; ; n++) {
          const candidate = joinPath(parent, n === 1 ? `${stored}${suffix}` : `${stored}-${n}${suffix}`);
          if (await fsApi.exists(candidate)) continue;
          try {
            await fsApi.rename(folder, candidate);
            newFolder = candidate;
            break;
          } catch (e) {
            if (!(await fsApi.exists(candidate))) throw e;
          }
        }
      }
      const oldCopy = record.audioFile ? joinPath(folder, record.audioFile) : null;
      const newCopy = record.audioFile ? joinPath(newFolder, record.audioFile) : null;
      const updated: ProjectRecord = { ...record, name: stored };
      if (oldCopy && newCopy && record.sourcePath === oldCopy) updated.sourcePath = newCopy;
      const newPath = joinPath(newFolder, RECORD_FILE);
      try {
        await writeRecordAtomically(newPath, updated);
      } catch (e) {
        if (newFolder !== folder) {
          try {
            await fsApi.rename(newFolder, folder);
          } catch (err) {
            console.error("failed to roll back transcript project rename:", err);
          }
        }
        throw e;
      }
      let mediaPath = updated.sourcePath;
      if (newCopy && (await fsApi.exists(newCopy))) mediaPath = newCopy;
      return { path: newPath, name: stored, createdAt: parseEntryName(basename(newFolder)).createdAt, mediaPath };
    }
    // A flat record file of older versions.
    const folder = dirname(path);
    const entry = basename(path).slice(0, -LEGACY_SUFFIX.length);
    const suffix = stampSuffix(entry);
    let newPath = path;
    if (`${stored}${suffix}${LEGACY_SUFFIX}` !== basename(path)) {
      for (let n = 1; ; n++) {
        const candidate = joinPath(
          folder,
          n === 1 ? `${stored}${suffix}${LEGACY_SUFFIX}` : `${stored}-${n}${suffix}${LEGACY_SUFFIX}`,
        );
        if (!(await fsApi.exists(candidate))) {
          newPath = candidate;
          break;
        }
      }
    }
    await writeRecordAtomically(newPath, { ...record, name: stored });
    if (newPath !== path) await fsApi.remove(path);
    const newEntry = basename(newPath).slice(0, -LEGACY_SUFFIX.length);
    return { path: newPath, name: stored, createdAt: parseEntryName(newEntry).createdAt, mediaPath: record.sourcePath };
  } catch (e) {
    console.error("failed to rename transcript:", e);
    return null;
  }
}

// Only a folder named like a project, whose record parses, is removed whole: never an unrelated
// folder that happens to hold a file of that name.
export async function deleteProject(path: string): Promise<boolean> {
  try {
    if (basename(path) === RECORD_FILE) {
      const folder = dirname(path);
      if (!STAMP_SUFFIX.test(basename(folder))) throw new Error(`not a project folder: ${folder}`);
      JSON.parse(await fsApi.readTextFile(path));
      await fsApi.remove(folder, true);
      return true;
    }
    if (!basename(path).endsWith(LEGACY_SUFFIX)) throw new Error(`not a transcript record: ${path}`);
    await fsApi.remove(path);
    return true;
  } catch (e) {
    console.error("failed to delete transcript:", e);
    return false;
  }
}

export async function deleteAllProjects(setting: string | null): Promise<{ deleted: number; failed: number }> {
  let deleted = 0;
  let failed = 0;
  for (const entry of await listProjects(setting)) {
    if (await deleteProject(entry.path)) deleted++;
    else failed++;
  }
  return { deleted, failed };
}

export async function resolveMediaCopy(path: string, record: ProjectRecord): Promise<string | null> {
  if (!record.audioFile) return null;
  try {
    const copy = joinPath(dirname(path), record.audioFile);
    const found = await fsApi.exists(copy);
    stepMark("project:media");
    return found ? copy : null;
  } catch (e) {
    console.error("failed to resolve the transcript media copy:", e);
    return null;
  }
}

export { notifyProjectsChanged };
