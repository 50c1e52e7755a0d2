// Turns picked or dropped paths into queue entries: media files as they are, folders listed.
import { invoke } from "../core/commands";
import { MEDIA_EXTENSIONS, baseName } from "../core/media";
import type { EnqueueEntry } from "./queue";
import type { JobSource } from "../core/media";

const FILE_RE = new RegExp(`\\.(${MEDIA_EXTENSIONS.join("|")})$`, "i");

export async function collectPaths(
  paths: string[],
  source: JobSource,
  includeSubFolders: boolean,
  setCollecting: (on: boolean) => void,
): Promise<EnqueueEntry[]> {
  const entries: EnqueueEntry[] = [];
  for (const path of paths) {
    if (FILE_RE.test(path)) {
      entries.push({ name: baseName(path), path, source });
      continue;
    }
    setCollecting(true);
    try {
      const found = await invoke("glob_files", {
        folder: path,
        patterns: MEDIA_EXTENSIONS,
        recursive: includeSubFolders,
      });
      for (const p of found) entries.push({ name: baseName(p), path: p, source });
    } catch {
      // An unreadable folder is handed on as a file; the queue's extension test drops it.
      entries.push({ name: baseName(path), path, source });
    } finally {
      setCollecting(false);
    }
  }
  return entries;
}
