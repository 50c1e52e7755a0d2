// Settings > Recording: meeting detection and the recording controls. The macOS permission
// rows do not exist here: every permission answers "not_applicable" on this platform.
import { Badge, Button, Group, Text } from "@mantine/core";
import { IconBrandGoogle, IconBrandTeams, IconBrandZoom } from "@tabler/icons-react";
import { useEffect, useState } from "react";
import { invoke, type PermissionStatus } from "../../../core/commands";
import { SettingKeys, settingDefault } from "../../../core/settings/keys";
import { useSetting } from "../../../core/settings/store";
import { st } from "../messages";
import { actionCommand, ShortcutCapture, useRecordingShortcut, useShortcutSupport } from "../../../shortcuts";
import { DesktopShortcutCommand } from "./DesktopShortcutCommand";
import { FieldRow, SettingsGroup, SwitchRow } from "./rows";

// Screen recording matters for Google Meet only; asked while detection is on.
function useScreenRecordingStatus(active: boolean): PermissionStatus | null {
  const [status, setStatus] = useState<PermissionStatus | null>(null);
  useEffect(() => {
    if (!active) return;
    let requested = false;
    let alive = true;
    const check = () =>
      invoke("get_screen_recording_permission_status")
        .then(async (s) => {
          if (!alive) return;
          setStatus(s);
          if (s === "not_determined" && !requested) {
            requested = true;
            await invoke("request_screen_recording_permission").catch((e) =>
              console.error("Could not request screen recording permission:", e),
            );
          }
        })
        .catch((e) => console.error("Could not check screen recording permission:", e));
    void check();
    window.addEventListener("focus", check);
    return () => {
      alive = false;
      window.removeEventListener("focus", check);
    };
  }, [active]);
  return active ? status : null;
}

const SERVICES = [
  { name: "Google Meet", Icon: IconBrandGoogle },
  { name: "Zoom", Icon: IconBrandZoom },
  { name: "Microsoft Teams", Icon: IconBrandTeams },
];

export function RecordingSection() {
  const [detection, setDetection] = useSetting<boolean>(SettingKeys.meetingDetectionEnabled, false);
  const [autoRun, setAutoRun] = useSetting<boolean>(SettingKeys.autoZavozaduzoAfterRecording, false);
  // Through the main window's shortcut host, so that capture lets go of the grab meanwhile.
  const shortcut = useRecordingShortcut();
  const screen = useScreenRecordingStatus(detection === true);
  const reset = settingDefault("recordingShortcut") as string;
  const support = useShortcutSupport();
  return (
    <>
      <SettingsGroup title={st("recording_meetingDetection")}>
        <SwitchRow
          label={st("recording_services")}
          ariaLabel={st("recording_meetingDetection")}
          labelNode={
            <Group gap={6} aria-label={st("recording_services")} role="group">
              {SERVICES.map(({ name, Icon }) => (
                <Badge key={name} variant="default" tt="none" leftSection={<Icon size={14} />}>
                  {name}
                </Badge>
              ))}
            </Group>
          }
          description={st("recording_meetingHint")}
          checked={detection === true}
          onChange={setDetection}
        />
        {screen !== null && screen !== "granted" && screen !== "not_applicable" && (
          <div className="settings-row">
            <Text size="sm">{st("recording_meetDetection")}</Text>
            <Text size="xs" c="dimmed">
              {st("recording_meetNeeds")}
            </Text>
            <Button
              size="xs"
              variant="subtle"
              onClick={() => void invoke("open_screen_recording_settings").catch(() => {})}
            >
              {st("recording_openSystemSettings")}
            </Button>
          </div>
        )}
      </SettingsGroup>
      <SettingsGroup title={st("recording_controls")}>
        <SwitchRow
          label={st("recording_auto")}
          description={st("recording_autoHint")}
          checked={autoRun === true}
          onChange={setAutoRun}
        />
        <SwitchRow
          label={st("recording_shortcutEnabled")}
          description={st("recording_shortcutEnabledHint")}
          checked={shortcut.recordingShortcutEnabled}
          onChange={shortcut.setRecordingShortcutEnabled}
        />
        {shortcut.recordingShortcutEnabled && support?.shortcuts === "command" && (
          <FieldRow label={st("recording_shortcut")} help={[st("recording_shortcutHint"), st("shortcut_desktopBinds")]}>
            <DesktopShortcutCommand command={actionCommand(support, "recording", "toggle")} />
          </FieldRow>
        )}
        {shortcut.recordingShortcutEnabled && support?.shortcuts !== "command" && (
          <FieldRow
            label={st("recording_shortcut")}
            help={[st("recording_shortcutHint"), support?.shortcuts === "portal" && st("shortcut_portalHint")]}
          >
            <ShortcutCapture
              value={typeof shortcut.recordingShortcut === "string" ? shortcut.recordingShortcut : ""}
              defaultValue={reset}
              onChange={shortcut.setRecordingShortcut}
              onCapturingChange={shortcut.setRecordingShortcutCapturing}
            />
          </FieldRow>
        )}
      </SettingsGroup>
    </>
  );
}
