// Settings > AI Assistant and its two prompt pages, drawn with the dialog's own rows.
import { AiAssistantSection, type SettingsKit } from "../../../ai/AiAssistantSection";
import { AiPromptPage } from "../../../ai/AiPromptPage";
import { NumberStepper } from "../NumberStepper";
import type { SubPageKey } from "../navigation";
import { useSettingsViewModel } from "../settingsViewModel";
import { FieldRow, SettingsGroup, SwitchRow } from "./rows";

export const settingsKit: SettingsKit = { Group: SettingsGroup, SwitchRow, FieldRow, Stepper: NumberStepper };

export function AiSection({ open }: { open: (key: SubPageKey) => void }) {
  const vm = useSettingsViewModel();
  return (
    <AiAssistantSection
      kit={settingsKit}
      checker={vm.aiCheck}
      onEditPrompt={(task) => open(task === "summary" ? "ai-summary" : "ai-dictation")}
    />
  );
}

export function AiPromptSection({ task }: { task: "summary" | "dictation" }) {
  return <AiPromptPage kit={settingsKit} task={task} />;
}
