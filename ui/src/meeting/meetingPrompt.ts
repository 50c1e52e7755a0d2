// The meeting prompt page's logic: source names, the recording options, the state it keeps.
import type { MeetingSource } from "../core/commands";

export interface PromptState {
  source: MeetingSource | string;
}

export interface RecordOptions {
  microphone: boolean;
  systemAudio: boolean;
}

export const INITIAL_OPTIONS: RecordOptions = { microphone: true, systemAudio: true };
export const AUTO_DISMISS_MS = 10000;

const NAMES: Record<MeetingSource, string> = { meet: "Google Meet", zoom: "Zoom", teams: "Microsoft Teams" };

export function sourceName(source: string): string {
  return (NAMES as Record<string, string>)[source] ?? source;
}

// The icon of a source; anything unknown takes the Teams icon.
export function sourceIcon(source: string): MeetingSource {
  return source === "meet" || source === "zoom" ? source : "teams";
}

// At least one option stays on: turning off the last one does nothing.
export function toggleOption(options: RecordOptions, key: keyof RecordOptions): RecordOptions {
  const other: keyof RecordOptions = key === "microphone" ? "systemAudio" : "microphone";
  if (options[key] && !options[other]) return options;
  return { ...options, [key]: !options[key] };
}

export function isPromptState(v: unknown): v is PromptState {
  return !!v && typeof v === "object" && typeof (v as { source?: unknown }).source === "string";
}
