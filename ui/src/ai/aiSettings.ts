// The "ai" setting with its two provider keys kept apart: the keys live in the system's
// credential store (through the "credentials" plugin), the settings file holds them empty.
import { invokePlugin, type ProviderKeyName } from "../core/commands";
import { SettingKeys } from "../core/settings/keys";
import { getSetting, hasSetting, setSetting } from "../core/settings/store";
import { defaultConnection, platformOf, type AiConnection } from "./connection";
import {
  appLanguageName,
  cleanUpDictation,
  defaultAiSettings,
  defaultTasks,
  legacyAiSettings,
  type AiSettings,
  type AiTask,
} from "./tasks";

const KEY_FIELDS: ProviderKeyName[] = ["claudeApiKey", "openaiApiKey"];

function record(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

function readTask(v: unknown, fallback: AiTask): AiTask {
  const o = record(v);
  const task: AiTask = {
    enabled: typeof o.enabled === "boolean" ? o.enabled : fallback.enabled,
    preset: typeof o.preset === "string" ? o.preset : fallback.preset,
    prompt: typeof o.prompt === "string" ? o.prompt : fallback.prompt,
  };
  if ("autoOnFinish" in fallback)
    task.autoOnFinish = typeof o.autoOnFinish === "boolean" ? o.autoOnFinish : fallback.autoOnFinish;
  return task;
}

// A stored value over the defaults, field by field.
export function readAiSettings(stored: unknown): AiSettings {
  const o = record(stored);
  const c = record(o.connection);
  const d = defaultConnection();
  const text = (v: unknown, fallback: string) => (typeof v === "string" ? v : fallback);
  const platform = platformOf(c.platform ?? d.platform);
  const connection: AiConnection = {
    platform,
    model: text(c.model, d.model),
    contextTokens:
      typeof c.contextTokens === "number" && Number.isFinite(c.contextTokens) ? c.contextTokens : d.contextTokens,
    claudeApiKey: text(c.claudeApiKey, ""),
    ollamaBaseUrl: text(c.ollamaBaseUrl, d.ollamaBaseUrl),
    openaiBaseUrl: text(c.openaiBaseUrl, d.openaiBaseUrl),
    openaiApiKey: text(c.openaiApiKey, ""),
  };
  const t = record(o.tasks);
  const defaults = defaultTasks();
  return {
    connection,
    tasks: { summary: readTask(t.summary, defaults.summary), dictation: readTask(t.dictation, defaults.dictation) },
  };
}

// The value of "ai" before the keys are filled in: the stored one, else the one made from the
// settings of older versions.
export function storedAiSettings(): AiSettings {
  if (hasSetting(SettingKeys.ai)) return readAiSettings(getSetting<unknown>(SettingKeys.ai, null));
  return legacyAiSettings(
    getSetting<unknown>(SettingKeys.legacyLlmConfig, null),
    getSetting<unknown>(SettingKeys.legacyAutoSummarizeOnFinish, null),
  );
}

function withoutKeys(settings: AiSettings): AiSettings {
  return { ...settings, connection: { ...settings.connection, claudeApiKey: "", openaiApiKey: "" } };
}

let current: AiSettings | null = null;
let saves = 0; // tells a load that a save came in while it waited for the keys
const lastStoredKeys = new Map<ProviderKeyName, string>();
const subscribers = new Set<(s: AiSettings) => void>();

export function currentAiSettings(): AiSettings {
  return current ?? storedAiSettings();
}

export function subscribeAiSettings(fn: (s: AiSettings) => void): () => void {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

async function storeKey(name: ProviderKeyName, value: string): Promise<void> {
  if (lastStoredKeys.get(name) === value) return;
  // Before the stored key is known, an empty field means "not read yet", not "remove it".
  if (value === "" && !lastStoredKeys.has(name)) return;
  lastStoredKeys.set(name, value);
  try {
    await invokePlugin("credentials", "set", { name, value });
  } catch (error) {
    console.error("failed to store the provider key:", error);
  }
}

// Writes the whole value: the keys to the credential store, the rest to the settings file.
export function saveAiSettings(settings: AiSettings): void {
  current = settings;
  saves++;
  setSetting(SettingKeys.ai, withoutKeys(settings));
  for (const name of KEY_FIELDS) void storeKey(name, settings.connection[name]);
  for (const fn of [...subscribers]) fn(settings);
}

// The older versions' object keeps its other fields, but no key stays in the file.
function scrubLegacyKeys(): void {
  const legacy = getSetting<unknown>(SettingKeys.legacyLlmConfig, null);
  const o = record(legacy);
  if (KEY_FIELDS.some((k) => typeof o[k] === "string" && o[k] !== "")) {
    setSetting(SettingKeys.legacyLlmConfig, { ...o, claudeApiKey: "", openaiApiKey: "" });
  }
}

// Reads "ai" and fills the empty key fields from the credential store. A key an older version
// left in the file is moved into the credential store and emptied there. At the first start after
// an update, the value made from the older settings is written to "ai" once.
// A value saved while the keys were read is newer than the one read, and stays.
export async function loadAiSettings(): Promise<AiSettings> {
  const before = saves;
  const hadAi = hasSetting(SettingKeys.ai);
  const settings = storedAiSettings();
  let moved = false;
  for (const name of KEY_FIELDS) {
    if (settings.connection[name] !== "") {
      moved = true;
      continue;
    }
    try {
      const key = await invokePlugin("credentials", "get", { name });
      settings.connection[name] = key;
      lastStoredKeys.set(name, key);
    } catch (error) {
      console.error("failed to read the provider key:", error);
    }
  }
  if (saves !== before) {
    // The value saved meanwhile was made without the keys: it gets them, unless one was typed.
    const newer = currentAiSettings();
    const merged = { ...newer, connection: { ...newer.connection } };
    for (const name of KEY_FIELDS)
      if (merged.connection[name] === "") merged.connection[name] = settings.connection[name];
    current = merged;
    for (const fn of [...subscribers]) fn(merged);
    return merged;
  }
  if (moved || (!hadAi && hasSetting(SettingKeys.legacyLlmConfig))) {
    saveAiSettings(settings);
    scrubLegacyKeys();
  } else {
    current = settings;
  }
  return settings;
}

export function resetAiSettingsForTests(): void {
  current = null;
  lastStoredKeys.clear();
  subscribers.clear();
}

export { defaultAiSettings };

// Part of the reset: the keys leave the credential store too.
export async function clearProviderKeys(): Promise<void> {
  current = null;
  lastStoredKeys.clear();
  await invokePlugin("credentials", "clear");
}

// For the dictation flow: the dictated text tidied with the current settings, or the raw text.
export function cleanUpDictatedText(text: string, displayLocale: string): Promise<string> {
  return cleanUpDictation(text, currentAiSettings(), appLanguageName(displayLocale));
}
