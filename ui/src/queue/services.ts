// The queue's and the transcript view's services built on the page bridge. The settings store,
// the projects store, notices and the error dialog belong to the app frame and are handed in.
import { invoke, invokePlugin } from "../core/commands";
import { readAutoExportSettings, runAutoExport, type ExportFileAccess, type ExportLook } from "../export/autoExport";
import { readExportOptions } from "../export/formats";
import { SettingKeys, settingDefault, type SettingName } from "../core/settings/keys";
import { t } from "../core/i18n/translate";
import { dirName } from "../core/media";
import { selectedModelCapabilities } from "../core/modelMetadata";
import { ensureHelperModel } from "../models/installedModels";
import { helperProgress, modelServices } from "../models/services";
import type { ModelCapabilities, ProjectsApi, QueueServices, ToastKind, ToastOptions } from "./queue";
import { playFinishSound } from "./finishSound";

export interface AppAdapters {
  getSetting<T = unknown>(key: string): T | undefined;
  setSetting(key: string, value: unknown): void | Promise<void>;
  onSettingsChange?(fn: () => void): () => void;
  toast(kind: ToastKind, title: string, options?: ToastOptions): void;
  openErrorDialog(message: string, options?: { code?: string; retry?: () => void }): void;
  projects: ProjectsApi & { resolveProjectsFolder(setting: string | null): Promise<string> };
  modelCapabilities?(): Promise<ModelCapabilities | null>;
  ensureDiarizationModel?(): Promise<boolean>;
  stagingFolder?(): string | null;
}

export interface MainServices extends QueueServices {
  onSettingsChange(fn: () => void): () => void;
  mediaUrl(path: string): Promise<string>;
  saveMediaCopy(from: string, to: string): Promise<void>;
  saveDialog(defaultPath: string, extension: string | null): Promise<string | null>;
  openDialog(options: {
    multiple: boolean;
    filters: { name: string; extensions: string[] }[];
  }): Promise<string[] | null>;
  writeText(path: string, text: string): Promise<void>;
  writeBytes(path: string, bytes: Uint8Array): Promise<void>;
  downloadsFolder(): Promise<string | null>;
  copyText(text: string): Promise<void>;
}

function base64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

const join = (...parts: string[]) =>
  parts
    .filter(Boolean)
    .join("/")
    .replace(/\/{2,}/g, "/");

export function fileAccess(a: AppAdapters): ExportFileAccess {
  return {
    besidePath: (src, suffix) => invoke("get_path_dst", { src, suffix }),
    projectsFolder: () =>
      a.projects.resolveProjectsFolder(a.getSetting<string | null>(SettingKeys.projectsPath) ?? null),
    join,
    dirname: dirName,
    exists: (path) => invokePlugin("fs", "exists", { path }),
    mkdir: async (path) => {
      await invokePlugin("fs", "mkdir", { path, options: { recursive: true } });
    },
    writeText: async (path, contents) => {
      await invokePlugin("fs", "write_text_file", { path, contents });
    },
    writeBytes: async (path, bytes) => {
      await invokePlugin("fs", "write_file", { path, data: base64(bytes) });
    },
  };
}

export function exportLook(a: AppAdapters): ExportLook {
  const opts = readExportOptions(a.getSetting(SettingKeys.exportOptions));
  return {
    direction: a.getSetting(SettingKeys.textAreaDirection) === "rtl" ? "rtl" : "ltr",
    theme: opts.theme,
    showTimestamps: opts.showTimestamps,
    showSpeakers: opts.showSpeakers,
    lines: a.getSetting<string>(SettingKeys.transcriptLines) ?? "original",
    speakerLabel: t("Speaker"),
    labels: { transcript: t("Transcript"), summary: t("Summary") },
  };
}

const NAME_BY_KEY = new Map<string, SettingName>(
  Object.entries(SettingKeys).map(([name, key]) => [key, name as SettingName]),
);

// An absent key reads as its default from the settings model.
export function withDefaults(get: AppAdapters["getSetting"]): AppAdapters["getSetting"] {
  return <T>(key: string) => {
    const v = get<T>(key);
    if (v !== undefined) return v;
    const name = NAME_BY_KEY.get(key);
    return (name ? settingDefault(name) : undefined) as T | undefined;
  };
}

// The staging folder, as the folder of a fresh staging path (asked once).
let staging: Promise<string | null> | null = null;
function stagingFolder(): Promise<string | null> {
  staging ??= invoke("get_temp_path", { ext: "m4a" }).then(dirName, () => null);
  return staging;
}

export function createMainServices(adapters: AppAdapters): MainServices {
  const a: AppAdapters = { ...adapters, getSetting: withDefaults(adapters.getSetting) };
  const files = fileAccess(a);
  return {
    getSetting: a.getSetting,
    setSetting: a.setSetting,
    onSettingsChange: a.onSettingsChange ?? (() => () => {}),
    t,
    toast: a.toast,
    openErrorDialog: a.openErrorDialog,
    projects: a.projects,
    modelCapabilities: a.modelCapabilities ?? selectedModelCapabilities,
    ensureDiarizationModel:
      a.ensureDiarizationModel ?? (() => ensureHelperModel("diarize", modelServices(), helperProgress, t)),
    autoExportSettings: () => readAutoExportSettings(a.getSetting(SettingKeys.autoExport)),
    autoExport: async (item, settings) =>
      runAutoExport(
        item,
        settings,
        exportLook(a),
        files,
        {
          skipped: (names) => t("already had {names}", { names }),
          fallback: t("the recording's folder is read-only"),
        },
        a.stagingFolder?.() ?? (await stagingFolder()),
      ),
    probeDuration: (path) => probeDuration(path),
    notify: (title, body) => {
      void (async () => {
        let granted = await invokePlugin("notification", "is_permission_granted");
        if (!granted) granted = (await invokePlugin("notification", "request_permission")) === "granted";
        if (granted) await invokePlugin("notification", "notify", { title, body });
      })().catch((e) => console.error("Notification error:", e));
    },
    playSuccessSound: playFinishSound,
    focusMainWindow: () => {
      void invokePlugin("window", "unminimize")
        .then(() => invokePlugin("window", "set_focus"))
        .catch(() => {});
    },
    openFolder: (path) => void invoke("open_path", { path }).catch((e) => console.error("failed to open folder:", e)),
    mediaUrl: (path) => invokePlugin("media", "register", { path }),
    saveMediaCopy: async (from, to) => {
      await invokePlugin("media", "save_copy", { from, to });
    },
    saveDialog: (defaultPath, extension) =>
      invokePlugin("dialog", "save", {
        defaultPath,
        canCreateDirectories: true,
        ...(extension ? { filters: [{ name: extension, extensions: [extension] }] } : {}),
      }),
    openDialog: async (options) => {
      const r = await invokePlugin("dialog", "open", options);
      return r === null ? null : Array.isArray(r) ? r : [r];
    },
    writeText: files.writeText,
    writeBytes: files.writeBytes,
    downloadsFolder: () => invokePlugin("path", "resolve_directory", { directory: "download" }).catch(() => null),
    copyText: async (text) => {
      await invokePlugin("clipboard-manager", "write_text", { text });
    },
  };
}

// Duration of a media file from its metadata, through the media server; none after 5 seconds.
export async function probeDuration(path: string): Promise<number | undefined> {
  try {
    const url = await invokePlugin("media", "register", { path });
    return await new Promise<number | undefined>((resolve) => {
      const audio = new Audio();
      const done = (d: number | undefined) => {
        clearTimeout(timer);
        // Without load() the element keeps its download, and a media server connection, open.
        audio.removeAttribute("src");
        audio.load();
        resolve(d);
      };
      const timer = setTimeout(() => done(undefined), 5000);
      audio.preload = "metadata";
      audio.onloadedmetadata = () =>
        done(Number.isFinite(audio.duration) && audio.duration > 0 ? Math.round(audio.duration) : undefined);
      audio.onerror = () => done(undefined);
      audio.src = url;
    });
  } catch {
    return undefined;
  }
}
