// The main window's view of the settings: `preference` with a value and a setter per key, the
// resolved theme, the display language with its directions, keep-awake, model metadata,
// analytics and the AI settings.
import { afterNextFrame } from "../../core/afterFrame";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { invoke, type ModelMetadata } from "../../core/commands";
import { setSelectedModelMetadata, useSelectedModelMetadata, watchModelMetadata } from "../../core/modelMetadata";
import {
  detectOsLocale,
  getLocale,
  isLocale,
  matchLocale,
  onLocaleChange,
  setLocale,
  textDirection,
  type Locale,
} from "../../core/i18n/locales";
import { applyTheme, resolveTheme, systemPrefersDark, watchSystemTheme, type Theme } from "../theme";
import { readExportOptions, SettingKeys, settingDefault, type SettingName } from "../../core/settings/keys";
import { answerThemeRequests, publishTheme } from "./windowTheme";
import {
  getSetting,
  readStoreValue,
  setSetting,
  useSetting,
  writeStoreValueNow,
  type SettingUpdate,
} from "../../core/settings/store";

// Keys published under their own names (the others are read with useSetting by their screens).
const PUBLISHED = [
  "displayLanguage",
  "theme",
  "skippedSetup",
  "closeToTray",
  "preventSleep",
  "modelPath",
  "modelDisplayNames",
  "gpuDevice",
  "noGpu",
  "unloadTimeoutMinutes",
  "cpuVariant",
  "modelOptions",
  "ffmpegOptions",
  "advancedOptions",
  "recentLanguages",
  "diarizeEnabled",
  "stableTimestampsEnabled",
  "soundOnFinish",
  "focusOnFinish",
  "saveTranscripts",
  "projectsPath",
  "autoExport",
  "meetingDetectionEnabled",
  "autoZavozaduzoAfterRecording",
  "textAreaDirection",
  "exportOptions",
  "textFormatTranscript",
  "textFormatSummary",
  "ai",
  "ytDlpVersion",
  "shouldCheckYtDlpVersion",
  "ytDlpLastUpdateCheck",
  "ytDlpDeclinedVersion",
  "homeTab",
] as const satisfies readonly SettingName[];

type Published = (typeof PUBLISHED)[number];
type Setter = (update: SettingUpdate<unknown>) => void;

export interface Preference {
  [name: string]: unknown;
  resolvedTheme: "light" | "dark";
  modelMetadata: unknown;
  setModelMetadata: (m: unknown) => void;
  analyticsEnabled: boolean;
  setAnalyticsEnabled: (on: boolean) => void;
  setLanguageDirections: () => void;
  setDisplayLanguage: (update: SettingUpdate<string>) => void;
  locale: Locale;
}

const PreferenceContext = createContext<Preference | null>(null);

export function usePreference(): Preference {
  const p = useContext(PreferenceContext);
  if (!p) throw new Error("usePreference outside PreferenceProvider");
  return p;
}

function publishedName(name: Published): string {
  return name === "advancedOptions" ? "advancedZavozaduzoOptions" : name;
}
function setterName(name: string): string {
  return "set" + name[0].toUpperCase() + name.slice(1);
}

// Converts the settings of older versions into the AI settings object; the AI screens own its shape.
export function convertLegacyAi(llm: unknown, autoOnFinish: unknown): Record<string, unknown> {
  return { connection: llm ?? null, summary: { autoOnFinish: autoOnFinish === true } };
}

export function PreferenceProvider({ children }: { children: ReactNode }) {
  const values: Record<string, unknown> = {};
  const setters: Record<string, Setter> = {};
  for (const name of PUBLISHED) {
    // The list is fixed, so the hooks run in the same order each render.
    // eslint-disable-next-line react-hooks/rules-of-hooks
    const [value, set] = useSetting<unknown>(SettingKeys[name], settingDefault(name));
    values[publishedName(name)] = name === "exportOptions" ? readExportOptions(value) : value;
    setters[setterName(publishedName(name))] = set as Setter;
  }

  // 1. The first run is over once the main window has drawn its first frame: a setting written
  // before renders every screen that follows the settings again, and the frame waits for it.
  useEffect(() => afterNextFrame(() => setSetting(SettingKeys.firstRun, false)), []);

  // 2. Display language: stored value, else the system's. A code that names a supported language
  // ("ar", "fr-CA") becomes its locale; anything else becomes en-US.
  const displayLanguage = values.displayLanguage as string;
  useEffect(() => {
    const stored = getSetting<unknown>(SettingKeys.displayLanguage, detectOsLocale());
    if (!isLocale(stored)) setSetting(SettingKeys.displayLanguage, matchLocale(stored) ?? "en-US");
  }, [displayLanguage]);

  // 3. Transcription language and transcript direction follow a switch of the display language.
  const setLanguageDirections = useCallback(() => {
    const lang = getSetting<string>(SettingKeys.displayLanguage, detectOsLocale());
    if (!isLocale(lang)) return;
    const options = getSetting<Record<string, unknown>>(
      SettingKeys.modelOptions,
      settingDefault("modelOptions") as Record<string, unknown>,
    );
    setSetting(SettingKeys.modelOptions, { ...options, lang: lang.split("-")[0].toLowerCase() });
    setSetting(SettingKeys.textAreaDirection, textDirection(getLocale()));
  }, []);

  const setDisplayLanguage = useCallback(
    (update: SettingUpdate<string>) => {
      const current = getSetting<string>(SettingKeys.displayLanguage, detectOsLocale());
      const next = typeof update === "function" ? update(current) : update;
      if (!isLocale(next)) return;
      setLocale(next, { reload: false });
      setSetting(SettingKeys.displayLanguage, next);
      setLanguageDirections();
    },
    [setLanguageDirections],
  );

  // The catalogue follows the setting at start and after an outside edit, so texts and direction
  // agree; the transcription language changes only on the user's own switch.
  const [locale, setLocaleState] = useState<Locale>(getLocale());
  useEffect(() => onLocaleChange(() => setLocaleState(getLocale())), []);
  useEffect(() => {
    if (isLocale(displayLanguage) && displayLanguage !== getLocale()) setLocale(displayLanguage, { reload: false });
  }, [displayLanguage]);

  // 4. Theme.
  const [systemDark, setSystemDark] = useState(systemPrefersDark());
  useEffect(() => watchSystemTheme(setSystemDark), []);
  const resolvedTheme = resolveTheme(values.theme as Theme, systemDark);
  useEffect(() => applyTheme(resolvedTheme), [resolvedTheme]);
  const themeRef = useRef(resolvedTheme);
  themeRef.current = resolvedTheme;
  useEffect(() => publishTheme(resolvedTheme), [resolvedTheme]);
  useEffect(() => answerThemeRequests(() => themeRef.current), []);

  // 5. Keep-awake while the machine must not sleep.
  const preventSleep = values.preventSleep === true;
  useEffect(() => {
    const call = preventSleep
      ? invoke("keepawake_start", { tag: "background", flags: { idle: true } })
      : invoke("keepawake_stop", { tag: "background" });
    call.catch((e) => console.error("Keep awake failed: " + String(e)));
  }, [preventSleep]);

  // 6. Metadata of the selected model, kept for every reader of the window.
  useEffect(() => watchModelMetadata(), []);
  const modelMetadata = useSelectedModelMetadata();
  const setModelMetadata = useCallback((m: unknown) => setSelectedModelMetadata(m as ModelMetadata | null), []);

  // 7. Analytics switch, straight from the store.
  const [analyticsEnabled, setAnalyticsState] = useState(true);
  useEffect(() => {
    readStoreValue(SettingKeys.analyticsEnabled)
      .then((v) => {
        if (v !== null && v !== undefined) setAnalyticsState(v === true);
      })
      .catch(() => {});
  }, []);
  const setAnalyticsEnabled = useCallback((on: boolean) => {
    setAnalyticsState(on);
    writeStoreValueNow(SettingKeys.analyticsEnabled, on).catch((e) =>
      console.error("failed to store analytics_enabled:", e),
    );
  }, []);

  // 8. AI settings converted once from the legacy keys.
  useEffect(() => {
    if (
      getSetting(SettingKeys.ai, undefined) === undefined &&
      getSetting(SettingKeys.legacyLlmConfig, undefined) !== undefined
    )
      setSetting(
        SettingKeys.ai,
        convertLegacyAi(
          getSetting(SettingKeys.legacyLlmConfig, undefined),
          getSetting(SettingKeys.legacyAutoSummarizeOnFinish, false),
        ),
      );
  }, []);
  if (values.ai === undefined && getSetting(SettingKeys.legacyLlmConfig, undefined) !== undefined)
    values.ai = convertLegacyAi(
      getSetting(SettingKeys.legacyLlmConfig, undefined),
      getSetting(SettingKeys.legacyAutoSummarizeOnFinish, false),
    );

  // 9. Export options overlay the defaults before a setter function sees them.
  const setExportOptions = setters.setExportOptions;
  setters.setExportOptions = useCallback(
    (update: SettingUpdate<unknown>) =>
      setExportOptions((current: unknown) =>
        typeof update === "function" ? (update as (c: unknown) => unknown)(readExportOptions(current)) : update,
      ),
    [setExportOptions],
  );

  const preference = useMemo<Preference>(
    () => ({
      ...values,
      ...setters,
      setDisplayLanguage,
      resolvedTheme,
      modelMetadata,
      setModelMetadata,
      analyticsEnabled,
      setAnalyticsEnabled,
      setLanguageDirections,
      locale,
    }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [JSON.stringify(values), resolvedTheme, modelMetadata, analyticsEnabled, locale],
  );
  return <PreferenceContext.Provider value={preference}>{children}</PreferenceContext.Provider>;
}
