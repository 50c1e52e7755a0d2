// What the frame hands to the screens from the launch arguments and from second launches: media
// files to open, and model-download links for the models screens.
import { createContext, useContext } from "react";

export interface FileEntry {
  name: string;
  path: string;
}

export interface LaunchFiles {
  files: FileEntry[];
  setFiles: (files: FileEntry[]) => void;
}

export const LaunchFilesContext = createContext<LaunchFiles>({ files: [], setFiles: () => {} });

export function useLaunchFiles(): LaunchFiles {
  return useContext(LaunchFilesContext);
}

// The path to queue for a launch file: a second launch hands over "file://" addresses as given.
export function launchFilePath(entry: FileEntry): string {
  if (!entry.path.startsWith("file://")) return entry.path;
  const path = entry.path.slice("file://".length);
  try {
    return decodeURIComponent(path);
  } catch {
    return path;
  }
}

// The model-download flow of the models screens registers here.
type DownloadLinkHandler = (link: string) => void;
let downloadLinkHandler: DownloadLinkHandler | null = null;
const pendingLinks: string[] = [];

export function setDownloadLinkHandler(handler: DownloadLinkHandler | null): void {
  downloadLinkHandler = handler;
  if (handler) for (const link of pendingLinks.splice(0)) handler(link);
}

export function handOverDownloadLink(link: string): void {
  if (downloadLinkHandler) downloadLinkHandler(link);
  else pendingLinks.push(link);
}
