// Settings > Dictation: the global dictation shortcut, how it records and where the text goes.
import { Anchor, Radio, Stack, Text } from "@mantine/core";
import { useEffect, useState } from "react";
import { invoke } from "../../../core/commands";
import { settingDefault } from "../../../core/settings/keys";
import { useDictation } from "../../../dictation/DictationProvider";
import { actionCommand, ShortcutCapture, useShortcutSupport } from "../../../shortcuts";
import type { SubPageKey } from "../navigation";
import { st } from "../messages";
import { DesktopShortcutCommand } from "./DesktopShortcutCommand";
import { FieldRow, SettingsGroup, SwitchRow } from "./rows";

// The indicator switch is the backend's own setting, not the front end's.
function useIndicatorEnabled(): [boolean, (on: boolean) => void] {
  const [enabled, setEnabled] = useState(true);
  useEffect(() => {
    invoke("get_dictation_indicator_enabled")
      .then((on) => setEnabled(on !== false))
      .catch((e) => console.error("failed to read the dictation indicator setting:", e));
  }, []);
  const change = (on: boolean) => {
    setEnabled(on);
    invoke("set_dictation_indicator_enabled", { enabled: on }).catch((e) => {
      console.error("failed to change the dictation indicator setting:", e);
      setEnabled(!on);
    });
  };
  return [enabled, change];
}

export function DictationSection({ open }: { open: (key: SubPageKey) => void }) {
  const d = useDictation();
  const [indicator, setIndicator] = useIndicatorEnabled();
  const support = useShortcutSupport();
  // A desktop binding runs a command: it gives no key release, so only toggling works.
  const desktopBinds = support?.shortcuts === "command";
  const wayland = support?.session === "wayland" || support?.session === "wayland-xwayland";
  const typeHint = wayland
    ? support?.typing === "portal"
      ? st("dictation_typeAsksOnce")
      : st("dictation_typeUnavailable")
    : undefined;
  const status =
    d.hotkeyShortcutError !== null
      ? st("dictation_shortcutError", { error: d.hotkeyShortcutError })
      : d.hotkeyShortcutRegistered
        ? st("dictation_shortcutOk")
        : null;
  return (
    <>
      <SettingsGroup>
        <SwitchRow
          label={st("dictation_enable")}
          description={st("dictation_enableHint")}
          checked={d.hotkeyEnabled}
          onChange={d.setHotkeyEnabled}
        />
        {d.hotkeyEnabled && (
          <>
            <SwitchRow
              label={st("dictation_indicator")}
              description={st("dictation_indicatorHint")}
              checked={indicator}
              onChange={setIndicator}
            />
            <FieldRow label={st("dictation_mode")}>
              <Radio.Group
                value={desktopBinds ? "toggle" : d.hotkeyActivationMode}
                onChange={(v) => d.setHotkeyActivationMode(v === "toggle" ? "toggle" : "push-to-talk")}
                aria-label={st("dictation_mode")}
              >
                <Stack gap="sm">
                  <Radio
                    value="push-to-talk"
                    label={st("dictation_hold")}
                    disabled={desktopBinds}
                    description={desktopBinds ? st("dictation_toggleOnly") : st("dictation_holdHint")}
                  />
                  <Radio value="toggle" label={st("dictation_toggle")} description={st("dictation_toggleHint")} />
                </Stack>
              </Radio.Group>
            </FieldRow>
            {desktopBinds && support ? (
              <FieldRow label={st("dictation_shortcut")} help={st("shortcut_desktopBinds")}>
                <DesktopShortcutCommand command={actionCommand(support, "dictation", "toggle")} />
              </FieldRow>
            ) : (
              <FieldRow
                label={st("dictation_shortcut")}
                help={[
                  st("dictation_shortcutHint"),
                  support?.shortcuts === "portal" && st("shortcut_portalHint"),
                  status && (
                    <Text
                      size="xs"
                      c={d.hotkeyShortcutError !== null ? "red" : "dimmed"}
                      role="status"
                      className="dictation-shortcut-status"
                    >
                      {status}
                    </Text>
                  ),
                ]}
              >
                {/* Key caps read left to right in every language, as on the keyboard. */}
                <span dir="ltr" className="dictation-shortcut">
                  <ShortcutCapture
                    value={d.hotkeyShortcut}
                    defaultValue={settingDefault("hotkeyShortcut") as string}
                    onChange={d.setHotkeyShortcut}
                    onCapturingChange={d.setHotkeyCapturing}
                  />
                </span>
              </FieldRow>
            )}
          </>
        )}
      </SettingsGroup>
      {d.hotkeyEnabled && (
        <SettingsGroup title={st("dictation_textOutput")}>
          <FieldRow label={st("dictation_outputMode")}>
            <Radio.Group
              value={d.hotkeyOutputMode}
              onChange={(v) => d.setHotkeyOutputMode(v === "type" ? "type" : "clipboard")}
              aria-label={st("dictation_outputMode")}
            >
              <Stack gap="sm">
                <Radio value="clipboard" label={st("dictation_clipboard")} />
                <Radio value="type" label={st("dictation_type")} description={typeHint} />
              </Stack>
            </Radio.Group>
          </FieldRow>
          <SwitchRow
            label={st("dictation_normalize")}
            description={st("dictation_normalizeHint")}
            checked={d.hotkeyNormalizeOutput}
            onChange={d.setHotkeyNormalizeOutput}
          />
          <Anchor
            component="button"
            type="button"
            size="sm"
            onClick={() => open("ai-dictation")}
            className="dictation-cleanup-link"
          >
            {st("sub_aiDictation")}
          </Anchor>
        </SettingsGroup>
      )}
    </>
  );
}
