// The shell's page-side file access ("fs" plugin) and POSIX path helpers.
import { currentBridge } from "../bridge";
import { invoke, invokePlugin, type DirEntry } from "../commands";

export type { DirEntry };

export const fsApi = {
  exists: (path: string) => invokePlugin("fs", "exists", { path }),
  mkdir: (path: string, recursive = false) => invokePlugin("fs", "mkdir", { path, options: { recursive } }),
  readDir: (path: string) => invokePlugin("fs", "read_dir", { path }),
  readTextFile: (path: string) => invokePlugin("fs", "read_text_file", { path }),
  writeTextFile: (path: string, contents: string) => invokePlugin("fs", "write_text_file", { path, contents }),
  writeTextFileAtomically: (path: string, contents: string) => invokePlugin("fs", "write_text_file_atomically", { path, contents }),
  rename: (oldPath: string, newPath: string) => invokePlugin("fs", "rename", { oldPath, newPath }),
  remove: (path: string, recursive = false) => invokePlugin("fs", "remove", { path, options: { recursive } }),
  copyFile: (fromPath: string, toPath: string) => invokePlugin("fs", "copy_file", { fromPath, toPath }),
  readJsonFile,
};

// The shell's own page (not a test's fake bridge): it serves read_text_file as a fetch too.
const servedByShell = () => typeof window !== "undefined" && window.location.protocol === "app:" && currentBridge() === window.__DZ_BRIDGE__;

// A file of JSON read as a fetch of the shell's "/.fs/read_text_file" (the same command, grant and
// scope as the bridge call): a project record of 10,000 lines reaches the page as the file's
// bytes, not first as a reply string of the bridge. `onText` marks the step between read and parse.
async function readJsonFile(path: string, onText?: () => void): Promise<unknown> {
  if (!servedByShell()) {
    const text = await fsApi.readTextFile(path);
    onText?.();
    return JSON.parse(text);
  }
  const answer = await fetch(`/.fs/read_text_file?path=${encodeURIComponent(path)}`);
  const text = await answer.text();
  // The bridge's refusal text, as the bridge call would reject with it.
  if (!answer.ok) throw new Error(text);
  onText?.();
  return JSON.parse(text);
}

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
