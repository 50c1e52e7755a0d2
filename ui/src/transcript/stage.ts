// What a running job is doing before its first progress, in the sidebar and the transcript view.
import { t } from "../core/i18n/translate";

const STAGES: Record<string, string> = {
  preparing: "Preparing audio...",
  speakers: "Recognizing speakers...",
  transcribing: "Starting transcription...",
};

export function stageText(stage: string | undefined): string {
  return t(STAGES[stage ?? "preparing"] ?? STAGES.transcribing);
}
