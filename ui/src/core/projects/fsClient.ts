// The shell's page-side file access ("fs" plugin) and POSIX path helpers.
import { invoke, invokePlugin } from "../bridge";

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export const fsApi = {
  exists: (path: string) => invokePlugin<boolean>("fs", "exists", { path }),
  mkdir: (path: string, recursive = false) => invokePlugin<void>("fs", "mkdir", { path, options: { recursive } }),
  readDir: (path: string) => invokePlugin<DirEntry[]>("fs", "read_dir", { path }),
  readTextFile: (path: string) => invokePlugin<string>("fs", "read_text_file", { path }),
  writeTextFile: (path: string, contents: string) => invokePlugin<void>("fs", "write_text_file", { path, contents }),
  rename: (oldPath: string, newPath: string) => invokePlugin<void>("fs", "rename", { oldPath, newPath }),
  remove: (path: string, recursive = false) => invokePlugin<void>("fs", "remove", { path, options: { recursive } }),
  copyFile: (fromPath: string, toPath: string) => invokePlugin<void>("fs", "copy_file", { fromPath, toPath }),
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
    defaultFolder = invoke<string>("get_default_projects_path");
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
