// Settings > Transcription: language, auto-export, what happens when a job finishes, and the
// projects folder.
import { Button, Group, Switch, Text, TextInput } from "@mantine/core";
import { invokePlugin } from "../../../core/commands";
import { deleteAllProjects, notifyProjectsChanged } from "../../../core/projects/projects";
import { SettingKeys } from "../../../core/settings/keys";
import { useSetting } from "../../../core/settings/store";
import { toast } from "../../../core/toast";
import { readAutoExportSettings } from "../../../export/autoExport";
import { autoExportSummary } from "./AutoExportPage";
import { LanguagePicker } from "../../../home/LanguagePicker";
import { st } from "../messages";
import { useSettingsViewModel } from "../settingsViewModel";
import type { SubPageKey } from "../navigation";
import { FieldRow, SettingsGroup, SwitchRow } from "./rows";

export function TranscriptionSection({ open }: { open: (key: SubPageKey) => void }) {
  const vm = useSettingsViewModel();
  const [sound, setSound] = useSetting<boolean>(SettingKeys.soundOnFinish, true);
  const [focus, setFocus] = useSetting<boolean>(SettingKeys.focusOnFinish, true);
  const [projectsPath, setProjectsPath] = useSetting<string | null>(SettingKeys.projectsPath, null);
  const [autoExportRaw, setAutoExport] = useSetting<unknown>(SettingKeys.autoExport, undefined);
  const autoExport = readAutoExportSettings(autoExportRaw);

  const changeFolder = async () => {
    try {
      const picked = await invokePlugin("dialog", "open", { directory: true, multiple: false });
      if (typeof picked === "string" && picked) setProjectsPath(picked);
    } catch (e) {
      console.error("failed to pick the projects folder:", e);
    }
  };
  const deleteAll = async () => {
    const yes = await invokePlugin("dialog", "ask", {
      message: st("transcription_deleteAllAsk"),
      kind: "warning",
    }).catch(() => false);
    if (!yes) return;
    const r = await deleteAllProjects(projectsPath);
    notifyProjectsChanged();
    toast.success(st("transcription_deleted", { count: r.deleted }));
  };

  return (
    <>
      <SettingsGroup>
        <div className="settings-row settings-language">
          <LanguagePicker />
        </div>
        <div className="settings-row settings-switch-row">
          <div className="settings-row-text">
            <span className="settings-row-label">{st("transcription_autoExport")}</span>
            <Text size="xs" c="dimmed" className="settings-row-description">
              {autoExport.enabled ? autoExportSummary(autoExport) : st("transcription_autoExportOff")}
            </Text>
          </div>
          <Group gap={8} wrap="nowrap">
            <Button size="xs" variant="default" onClick={() => open("auto-export")}>
              {st("transcription_change")}
            </Button>
            <Switch
              aria-label={st("transcription_autoExport")}
              checked={autoExport.enabled}
              onChange={(e) => setAutoExport({ ...autoExport, enabled: e.currentTarget.checked })}
            />
          </Group>
        </div>
        <SwitchRow label={st("transcription_playSound")} checked={sound !== false} onChange={setSound} />
        <SwitchRow label={st("transcription_focusWindow")} checked={focus !== false} onChange={setFocus} />
      </SettingsGroup>
      <SettingsGroup title={st("transcription_projectsFolder")}>
        <FieldRow label={st("transcription_projectsFolder")} htmlFor="settings-projects-folder">
          <TextInput id="settings-projects-folder" readOnly value={projectsPath ?? vm.defaultProjectsPath ?? ""} />
        </FieldRow>
        <Group gap={8}>
          <Button size="xs" variant="default" disabled={projectsPath === null} onClick={() => setProjectsPath(null)}>
            {st("transcription_reset")}
          </Button>
          <Button size="xs" variant="default" onClick={() => void changeFolder()}>
            {st("transcription_changeFolder")}
          </Button>
          <Button size="xs" color="red" variant="light" onClick={() => void deleteAll()}>
            {st("transcription_deleteAll")}
          </Button>
        </Group>
      </SettingsGroup>
    </>
  );
}
