// Settings of older versions, carried from local storage into the settings file once. Only the
// main window runs them: the other windows have no store grants, and a run there would record the
// migrations as done without doing them.
import { getLocale, isLocale, setLocale, storedLocale, toLocale } from "../../core/i18n/locales";
import { SettingKeys, LEGACY_RECORDING_KEYS } from "../../core/settings/keys";
import { deleteSetting, getSetting, hasSetting, setSetting } from "../../core/settings/store";

export const MIGRATION_VERSION_KEY = "dividavido:migration-version";

export const LEGACY_LOCAL_STORAGE_KEYS: [string, string][] = [
  ["prefs_display_language", SettingKeys.displayLanguage],
  ["prefs_theme", SettingKeys.theme],
  ["prefs_first_localstorage_read", SettingKeys.firstRun],
  ["prefs_skipped_setup", SettingKeys.skippedSetup],
  ["prefs_model_path", SettingKeys.modelPath],
  ["prefs_model_display_names", SettingKeys.modelDisplayNames],
  ["prefs_gpu_device", SettingKeys.gpuDevice],
  ["prefs_no_gpu", SettingKeys.noGpu],
  ["prefs_unload_timeout_minutes", SettingKeys.unloadTimeoutMinutes],
  ["dividavido:model-download-prompt-dismissed", SettingKeys.modelPromptDismissed],
  ["prefs_modal_args", SettingKeys.modelOptions],
  ["prefs_ffmpeg_options", SettingKeys.ffmpegOptions],
  ["prefs_advanced_zavozaduzo_options", SettingKeys.advancedOptions],
  ["prefs_recent_languages", SettingKeys.recentLanguages],
  ["prefs_diarize_enabled", SettingKeys.diarizeEnabled],
  ["prefs_stable_timestamps_enabled", SettingKeys.stableTimestampsEnabled],
  ["prefs_sound_on_finish", SettingKeys.soundOnFinish],
  ["prefs_focus_on_finish", SettingKeys.focusOnFinish],
  ["prefs_save_transcripts", SettingKeys.saveTranscripts],
  ["prefs_input_device_id", SettingKeys.inputDeviceId],
  ["prefs_output_device_id", SettingKeys.outputDeviceId],
  ["prefs_textarea_direction", SettingKeys.textAreaDirection],
  ["prefs_transcript_text_size", SettingKeys.textSize],
  ["prefs_transcript_show_timestamps", SettingKeys.showTimestamps],
  ["prefs_transcript_show_speakers", SettingKeys.showSpeakers],
  ["prefs_text_format_transcript", SettingKeys.textFormatTranscript],
  ["prefs_text_format_summary", SettingKeys.textFormatSummary],
  ["prefs_transcript_tab", SettingKeys.transcriptTab],
  ["prefs_hotkey_enabled", SettingKeys.hotkeyEnabled],
  ["prefs_hotkey_shortcut", SettingKeys.hotkeyShortcut],
  ["prefs_hotkey_output_mode", SettingKeys.hotkeyOutputMode],
  ["prefs_hotkey_activation_mode", SettingKeys.hotkeyActivationMode],
  ["prefs_hotkey_normalize_output", SettingKeys.hotkeyNormalizeOutput],
  ["prefs_llm_config", SettingKeys.legacyLlmConfig],
  ["prefs_ytdlp_version", SettingKeys.ytDlpVersion],
  ["prefs_should_check_ytdlp_version", SettingKeys.shouldCheckYtDlpVersion],
  ["prefs_home_tab", SettingKeys.homeTab],
];

function migrateDisplayLanguage(): void {
  try {
    const raw = localStorage.getItem("prefs_display_language");
    if (raw === null) return;
    const parsed: unknown = JSON.parse(raw);
    const stored = storedLocale();
    const storedValid = toLocale(stored);
    if (
      isLocale(parsed) &&
      parsed !== storedValid &&
      (stored === null || storedValid === undefined || storedValid === "en-US")
    )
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
  if (
    options &&
    typeof options === "object" &&
    !Array.isArray(options) &&
    (options as { temperature?: unknown }).temperature === 0.4
  )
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
