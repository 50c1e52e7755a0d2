// Every settings key of the front end with its default. Values live in "app_config.json".
import { detectOsLocale } from "../i18n/locales";

export const SettingKeys = {
  displayLanguage: "general.displayLanguage",
  theme: "general.theme",
  firstRun: "general.firstRun",
  skippedSetup: "general.skippedSetup",
  closeToTray: "general.closeToTray",
  preventSleep: "general.preventSleep",
  analyticsEnabled: "analytics_enabled",
  modelPath: "model.path",
  modelDisplayNames: "model.displayNames",
  gpuDevice: "model.gpuDevice",
  noGpu: "model.noGpu",
  gpuOutOfMemoryModels: "model.gpuOutOfMemoryModels",
  unloadTimeoutMinutes: "model.unloadTimeoutMinutes",
  modelPromptDismissed: "model.downloadPromptDismissed",
  cpuVariant: "server.cpuVariant",
  modelOptions: "transcription.modelOptions",
  ffmpegOptions: "transcription.ffmpegOptions",
  advancedOptions: "transcription.advancedOptions",
  recentLanguages: "transcription.recentLanguages",
  diarizeEnabled: "transcription.recognizeSpeakers",
  stableTimestampsEnabled: "transcription.stableTimestamps",
  soundOnFinish: "transcription.soundOnFinish",
  focusOnFinish: "transcription.focusOnFinish",
  saveTranscripts: "transcription.saveTranscripts",
  projectsPath: "transcription.projectsPath",
  autoExport: "transcription.autoExport",
  inputDeviceId: "recording.inputDeviceId",
  outputDeviceId: "recording.outputDeviceId",
  inputDeviceName: "recording.inputDeviceName",
  outputDeviceName: "recording.outputDeviceName",
  recordingShortcutEnabled: "recording.shortcutEnabled",
  recordingShortcut: "recording.shortcut",
  meetingDetectionEnabled: "recording.meetingDetectionEnabled",
  autoZavozaduzoAfterRecording: "recording.autoZavozaduzoAfterRecording",
  textAreaDirection: "transcript.textDirection",
  textSize: "transcript.textSize",
  showTimestamps: "transcript.showTimestamps",
  showSpeakers: "transcript.showSpeakers",
  transcriptLines: "transcript.lines",
  exportOptions: "transcript.exportOptions",
  textFormatTranscript: "transcript.exportFormat",
  textFormatSummary: "transcript.summaryExportFormat",
  transcriptTab: "transcript.tab",
  playbackRate: "player.playbackRate",
  hotkeyEnabled: "dictation.enabled",
  hotkeyShortcut: "dictation.shortcut",
  hotkeyOutputMode: "dictation.outputMode",
  hotkeyActivationMode: "dictation.activationMode",
  hotkeyNormalizeOutput: "dictation.normalizeOutput",
  ai: "ai",
  legacyLlmConfig: "summarize.llm",
  legacyAutoSummarizeOnFinish: "summarize.autoOnFinish",
  apiBaseUrl: "api.baseUrl",
  ytDlpVersion: "tools.ytDlpVersion",
  shouldCheckYtDlpVersion: "tools.checkYtDlpUpdates",
  ytDlpLastUpdateCheck: "tools.ytDlpLastUpdateCheck",
  ytDlpDeclinedVersion: "tools.ytDlpDeclinedVersion",
  homeTab: "ui.homeTab",
  modelHosts: "network.modelHosts",
  aiHosts: "network.aiHosts",
} as const;

export type SettingName = keyof typeof SettingKeys;
export type SettingKey = (typeof SettingKeys)[SettingName];

// Keys outside the table that the front end touches.
export const MODELS_FOLDER_KEY = "models_folder";
export const LEGACY_RECORDING_KEYS = ["recording.storeInDocuments", "recording.customPath"] as const;

export interface ModelOptions {
  init_prompt: string;
  verbose: boolean;
  lang: string;
  n_threads: number;
  temperature: number;
  max_text_ctx?: number;
  word_timestamps: boolean;
  max_sentence_len?: number;
  sampling_strategy: "beam search" | "greedy";
  best_of: number;
  beam_size: number;
  translate?: boolean;
}

export const DEFAULT_MODEL_OPTIONS: ModelOptions = {
  init_prompt: "",
  verbose: false,
  lang: "en",
  n_threads: 4,
  temperature: 0,
  word_timestamps: false,
  sampling_strategy: "beam search",
  best_of: 5,
  beam_size: 5,
};

// Ranges that Settings offers for the transcription options.
export const MODEL_OPTION_RANGES = {
  init_prompt: { maxLength: 1024 },
  // The upper end is the backend's logical processor count (8 when unknown).
  n_threads: { min: 1, fallbackMax: 8 },
  temperature: { min: 0, max: 1, step: 0.1 },
  max_text_ctx: { min: 0, max: 16384, step: 64 },
  max_sentence_len: { min: 0, max: 512 },
  best_of: { min: 1, max: 8 },
  beam_size: { min: 1, max: 8 },
} as const;

export const UNLOAD_TIMEOUT_RANGE = { min: 0, max: 1440, step: 5 } as const;

export const DEFAULT_EXPORT_OPTIONS = {
  format: "pdf",
  content: "transcript",
  theme: "light",
  showTimestamps: false,
  showSpeakers: true,
} as const;

export function isMacPlatform(): boolean {
  return typeof navigator !== "undefined" && (navigator.platform ?? "").toUpperCase().includes("MAC");
}

// The default of each key (absent keys read as these).
export function settingDefault(name: SettingName): unknown {
  switch (name) {
    case "displayLanguage":
      return detectOsLocale();
    case "theme":
      return "auto";
    case "firstRun":
      return true;
    case "skippedSetup":
    case "closeToTray":
    case "preventSleep":
    case "noGpu":
    case "modelPromptDismissed":
    case "diarizeEnabled":
    case "stableTimestampsEnabled":
    case "recordingShortcutEnabled":
    case "meetingDetectionEnabled":
    case "autoZavozaduzoAfterRecording":
    case "hotkeyEnabled":
    case "legacyAutoSummarizeOnFinish":
      return false;
    case "analyticsEnabled":
    case "soundOnFinish":
    case "focusOnFinish":
    case "saveTranscripts":
    case "showTimestamps":
    case "showSpeakers":
    case "hotkeyNormalizeOutput":
    case "shouldCheckYtDlpVersion":
      return true;
    case "modelPath":
    case "gpuDevice":
    case "projectsPath":
    case "inputDeviceId":
    case "outputDeviceId":
    case "inputDeviceName":
    case "outputDeviceName":
    case "ytDlpVersion":
    case "ytDlpDeclinedVersion":
      return null;
    case "modelDisplayNames":
      return {};
    case "gpuOutOfMemoryModels":
    case "recentLanguages":
      return [];
    case "unloadTimeoutMinutes":
      return 5;
    case "cpuVariant":
      return "auto";
    case "modelOptions":
      return { ...DEFAULT_MODEL_OPTIONS };
    case "ffmpegOptions":
      return { normalize_loudness: false, custom_command: null };
    case "advancedOptions":
      return { includeSubFolders: false, saveNextToAudioFile: true, skipIfExists: true };
    case "autoExport":
      return { enabled: false, formats: ["vtt"], destination: "beside", folder: null, replace: false };
    case "recordingShortcut":
      return "CmdOrCtrl+Shift+R";
    case "textAreaDirection":
      return "ltr";
    case "textSize":
      return "md";
    case "transcriptLines":
      return "original";
    case "exportOptions":
      return { ...DEFAULT_EXPORT_OPTIONS };
    case "textFormatTranscript":
      return "pdf";
    case "textFormatSummary":
      return "md";
    case "transcriptTab":
      return undefined;
    case "playbackRate":
      return 1;
    case "hotkeyShortcut":
      return isMacPlatform() ? "Alt+Space" : "Ctrl+Space";
    case "hotkeyOutputMode":
      return "clipboard";
    case "hotkeyActivationMode":
      return "push-to-talk";
    case "ai":
    case "legacyLlmConfig":
    case "apiBaseUrl":
    case "modelHosts":
    case "aiHosts":
      return undefined;
    case "ytDlpLastUpdateCheck":
      return 0;
    case "homeTab":
      return "file";
  }
}

// Reading rules of keys whose stored value is narrowed on read.
export function readPlaybackRate(value: unknown): 1 | 1.5 | 2 {
  return value === 1.5 || value === 2 ? value : 1;
}
export function readExportOptions(value: unknown): typeof DEFAULT_EXPORT_OPTIONS & Record<string, unknown> {
  return { ...DEFAULT_EXPORT_OPTIONS, ...(value && typeof value === "object" && !Array.isArray(value) ? value : {}) };
}
// `n_threads` ranges up to the backend's logical processor count ("os" plugin); the web view's own
// count is capped at 8.
export function threadsMax(logicalProcessors: number | null | undefined): number {
  return typeof logicalProcessors === "number" && logicalProcessors >= 1 ? Math.floor(logicalProcessors) : 8;
}
