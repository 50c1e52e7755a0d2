// The shell's page-side file access ("fs" plugin) and POSIX path helpers.
import { invoke, invokePlugin, readTextFileFetched, type DirEntry } from "../commands";

export type { DirEntry };

export const fsApi = {
  exists: (path: string) => invokePlugin("fs", "exists", { path }),
  mkdir: (path: string, recursive = false) => invokePlugin("fs", "mkdir", { path, options: { recursive } }),
  readDir: (path: string) => invokePlugin("fs", "read_dir", { path }),
  readTextFile: (path: string) => readTextFileFetched(path),
  writeTextFile: (path: string, contents: string) => invokePlugin("fs", "write_text_file", { path, contents }),
  writeTextFileAtomically: (path: string, contents: string) =>
    invokePlugin("fs", "write_text_file_atomically", { path, contents }),
  rename: (oldPath: string, newPath: string) => invokePlugin("fs", "rename", { oldPath, newPath }),
  remove: (path: string, recursive = false) => invokePlugin("fs", "remove", { path, options: { recursive } }),
  copyFile: (fromPath: string, toPath: string) => invokePlugin("fs", "copy_file", { fromPath, toPath }),
};

export function joinPath(...parts: string[]): string {
  const joined = parts.filter((p) => p !== "").join("/");
  return joined.replace(/\/{2,}/g, "/");
}

export function dirname(path: string): string {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, "") : path;
  const i = trimmed.lastIndexOf("/");
  if (i < 0) return "";
  if (i === 0) return "/";
  return trimmed.slice(0, i);
}

export function basename(path: string): string {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, "") : path;
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

let defaultFolder: Promise<string> | null = null;

// The user's Documents folder joined with "Dividavido Zavozaduzo", as the backend answers it.
export function defaultProjectsFolder(): Promise<string> {
  if (!defaultFolder) {
    defaultFolder = invoke("get_default_projects_path");
    defaultFolder.catch(() => {
      defaultFolder = null;
    });
  }
  return defaultFolder;
}

// Tests only.
export function resetDefaultProjectsFolderForTests(): void {
  defaultFolder = null;
}
