// The dictation indicator's state and what it shows for each status.
import type { DictationIndicatorPayload } from "../core/commands";
import { t } from "../core/i18n/translate";

// The backend sends all four keys; the page also shows a payload that lacks the last two.
export type IndicatorState = Pick<DictationIndicatorPayload, "sessionId" | "status"> &
  Partial<Pick<DictationIndicatorPayload, "output" | "message">>;

export const INITIAL_INDICATOR: IndicatorState = { sessionId: 0, status: "recording" };

export type IndicatorIcon = "dot" | "spinner" | "check" | "alert";

export function isIndicatorPayload(v: unknown): v is IndicatorState {
  return !!v && typeof v === "object" && typeof (v as { status?: unknown }).status === "string";
}

export function indicatorView(state: IndicatorState): { icon: IndicatorIcon; label: string } {
  switch (state.status) {
    case "recording":
      return { icon: "dot", label: t("Listening…") };
    case "transcribing":
      return { icon: "spinner", label: t("Transcribing…") };
    case "completed":
      return { icon: "check", label: state.output === "type" ? t("Inserted") : t("Copied") };
    case "error":
      return { icon: "alert", label: state.message ? state.message : t("Dictation failed") };
    default:
      // The dictation flow sends no other status; show it as work in progress.
      return { icon: "spinner", label: state.status };
  }
}
