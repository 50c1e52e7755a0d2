// Settings of older versions, carried from local storage into the settings file once. Only the
// main window runs them: the other windows have no store grants, and a run there would record the
// migrations as done without doing them.
import { getLocale, isLocale, setLocale, storedLocale, toLocale } from "../../core/i18n/locales";
import { SettingKeys, LEGACY_RECORDING_KEYS } from "../../core/settings/keys";
import { deleteSetting, getSetting, hasSetting, setSetting } from "../../core/settings/store";

export const MIGRATION_VERSION_KEY = "dividavido:migration-version";

export const LEGACY_LOCAL_STORAGE_KEYS: [string, string][] = [
  ["prefs_display_language", "general.displayLanguage"],
  ["prefs_theme", "general.theme"],
  ["prefs_first_localstorage_read", "general.firstRun"],
  ["prefs_skipped_setup", "general.skippedSetup"],
  ["prefs_model_path", "model.path"],
  ["prefs_model_display_names", "model.displayNames"],
  ["prefs_gpu_device", "model.gpuDevice"],
  ["prefs_no_gpu", "model.noGpu"],
  ["prefs_unload_timeout_minutes", "model.unloadTimeoutMinutes"],
  ["dividavido:model-download-prompt-dismissed", "model.downloadPromptDismissed"],
  ["prefs_modal_args", "transcription.modelOptions"],
  ["prefs_ffmpeg_options", "transcription.ffmpegOptions"],
  ["prefs_advanced_zavozaduzo_options", "transcription.advancedOptions"],
  ["prefs_recent_languages", "transcription.recentLanguages"],
  ["prefs_diarize_enabled", "transcription.recognizeSpeakers"],
  ["prefs_stable_timestamps_enabled", "transcription.stableTimestamps"],
  ["prefs_sound_on_finish", "transcription.soundOnFinish"],
  ["prefs_focus_on_finish", "transcription.focusOnFinish"],
  ["prefs_save_transcripts", "transcription.saveTranscripts"],
  ["prefs_input_device_id", "recording.inputDeviceId"],
  ["prefs_output_device_id", "recording.outputDeviceId"],
  ["prefs_textarea_direction", "transcript.textDirection"],
  ["prefs_transcript_text_size", "transcript.textSize"],
  ["prefs_transcript_show_timestamps", "transcript.showTimestamps"],
  ["prefs_transcript_show_speakers", "transcript.showSpeakers"],
  ["prefs_text_format_transcript", "transcript.exportFormat"],
  ["prefs_text_format_summary", "transcript.summaryExportFormat"],
  ["prefs_transcript_tab", "transcript.tab"],
  ["prefs_hotkey_enabled", "dictation.enabled"],
  ["prefs_hotkey_shortcut", "dictation.shortcut"],
  ["prefs_hotkey_output_mode", "dictation.outputMode"],
  ["prefs_hotkey_activation_mode", "dictation.activationMode"],
  ["prefs_hotkey_normalize_output", "dictation.normalizeOutput"],
  ["prefs_llm_config", "summarize.llm"],
  ["prefs_ytdlp_version", "tools.ytDlpVersion"],
  ["prefs_should_check_ytdlp_version", "tools.checkYtDlpUpdates"],
  ["prefs_home_tab", "ui.homeTab"],
];

function migrateDisplayLanguage(): void {
  try {
    const raw = localStorage.getItem("prefs_display_language");
    if (raw === null) return;
    const parsed: unknown = JSON.parse(raw);
    const stored = storedLocale();
    const storedValid = toLocale(stored);
    if (isLocale(parsed) && parsed !== storedValid && (stored === null || storedValid === undefined || storedValid === "en-US"))
      setLocale(parsed, { reload: false });
  } catch {
    // an unreadable old value changes nothing
  }
}

function migrateLocalStorage(): void {
  for (const [local, key] of LEGACY_LOCAL_STORAGE_KEYS) {
    const raw = localStorage.getItem(local);
    if (raw === null || hasSetting(key)) continue;
    try {
      setSetting(key, JSON.parse(raw));
    } catch {
      console.warn("skipping unreadable setting during config migration:", local);
    }
  }
}

function migrateRecordingFolders(): void {
  for (const key of LEGACY_RECORDING_KEYS) deleteSetting(key);
  localStorage.removeItem("prefs_store_record_in_documents");
  localStorage.removeItem("prefs_custom_recording_path");
}

function migrateTemperature(): void {
  const options = getSetting<unknown>(SettingKeys.modelOptions, undefined);
  if (options && typeof options === "object" && !Array.isArray(options) && (options as { temperature?: unknown }).temperature === 0.4)
    setSetting(SettingKeys.modelOptions, { ...(options as object), temperature: 0 });
}

const MIGRATIONS: [number, () => void][] = [
  [1, migrateDisplayLanguage],
  [2, migrateLocalStorage],
  [3, migrateRecordingFolders],
  [4, migrateTemperature],
];

export function migrationVersion(): number {
  const raw = localStorage.getItem(MIGRATION_VERSION_KEY);
  if (raw === null || !/^\d+$/.test(raw.trim())) return 0;
  const n = Number(raw.trim());
  return Number.isSafeInteger(n) ? n : 0;
}

export function runMigrations(): void {
  getLocale(); // the catalogue settles its locale before migration 1 compares with it
  for (const [number, run] of MIGRATIONS) {
    if (migrationVersion() >= number) continue;
    run();
    localStorage.setItem(MIGRATION_VERSION_KEY, String(number));
  }
}
