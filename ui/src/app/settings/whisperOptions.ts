// The "Customized" badge and "Reset Whisper options" over the stored transcription options.
import { DEFAULT_MODEL_OPTIONS, type ModelOptions } from "../../core/settings/keys";

export type StoredModelOptions = Partial<ModelOptions> & Record<string, unknown>;

// Language and verbosity follow the user's own choices elsewhere, so they never count.
const NOT_COUNTED = new Set(["lang", "verbose"]);

export function isWhisperCustomized(options: StoredModelOptions | null | undefined): boolean {
  const o = options ?? {};
  if (o.translate === true) return true;
  return Object.entries(DEFAULT_MODEL_OPTIONS).some(
    ([key, def]) => !NOT_COUNTED.has(key) && o[key] !== undefined && o[key] !== def,
  );
}

export function resetWhisperOptions(options: StoredModelOptions | null | undefined): ModelOptions & StoredModelOptions {
  const o = options ?? {};
  return {
    ...DEFAULT_MODEL_OPTIONS,
    lang: typeof o.lang === "string" ? o.lang : DEFAULT_MODEL_OPTIONS.lang,
    verbose: typeof o.verbose === "boolean" ? o.verbose : DEFAULT_MODEL_OPTIONS.verbose,
    translate: false,
  };
}

// One option replaced, the others kept.
export function withOption(
  options: StoredModelOptions | null | undefined,
  key: string,
  value: unknown,
): StoredModelOptions {
  return { ...(options ?? DEFAULT_MODEL_OPTIONS), [key]: value };
}

export const PROMPT_MAX_LENGTH = 1024;

export function promptLeft(prompt: string): number {
  return PROMPT_MAX_LENGTH - prompt.length;
}
