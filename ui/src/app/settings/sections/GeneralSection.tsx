// Settings > General: display language, theme and the app's behaviour.
import { NativeSelect, Select } from "@mantine/core";
import { useEffect, useMemo, useState } from "react";
import { invokePlugin } from "../../../core/commands";
import { SettingKeys } from "../../../core/settings/keys";
import { useSetting } from "../../../core/settings/store";
import { toast } from "../../../core/toast";
import { displayLanguageCode, filterLocaleChoices, localeChoices } from "../../frame/Dialogs";
import { usePreference } from "../PreferenceProvider";
import { st } from "../messages";
import { FieldRow, SettingsGroup, SwitchRow } from "./rows";

function useAutostart() {
  const [enabled, setEnabled] = useState(false);
  const [busy, setBusy] = useState(false);
  const read = () =>
    invokePlugin("autostart", "is_enabled")
      .then((on) => setEnabled(on === true))
      .catch((e) => console.error("failed to read autostart state", e));
  useEffect(() => void read(), []);
  const toggle = async (on: boolean) => {
    setBusy(true);
    try {
      await invokePlugin("autostart", on ? "enable" : "disable");
    } catch (e) {
      toast.error(st(on ? "general_autostartEnableFailed" : "general_autostartDisableFailed", { error: String(e) }));
    }
    await read();
    setBusy(false);
  };
  return { enabled, busy, toggle };
}

// The searchable chooser: the same labels and order as the toolbar's Language dialog, found also
// by code, English name and the language's own name.
function DisplayLanguageSelect() {
  const preference = usePreference();
  // A new list on every render would put the chosen label back into the search field.
  const data = useMemo(
    () => localeChoices(preference.locale).map((c) => ({ value: c.code, label: c.label })),
    [preference.locale],
  );
  return (
    <Select
      id="settings-display-language"
      className="display-language-select"
      searchable
      allowDeselect={false}
      // Its label is `displayLanguageLabel` of the setting.
      value={displayLanguageCode(preference.displayLanguage)}
      data={data}
      filter={({ options, search }) => {
        const kept = new Set<string>(filterLocaleChoices(search, preference.locale).map((c) => c.code));
        return options.filter((o) => !("group" in o) && kept.has(o.value));
      }}
      nothingFoundMessage={st("general_noLanguageFound")}
      maxDropdownHeight={260}
      comboboxProps={{ withinPortal: true }}
      onChange={(code) => code && preference.setDisplayLanguage(code)}
    />
  );
}

export function GeneralSection() {
  const [theme, setTheme] = useSetting<string>(SettingKeys.theme, "auto");
  const [closeToTray, setCloseToTray] = useSetting<boolean>(SettingKeys.closeToTray, false);
  const [preventSleep, setPreventSleep] = useSetting<boolean>(SettingKeys.preventSleep, false);
  const autostart = useAutostart();
  return (
    <>
      <SettingsGroup>
        <FieldRow label={st("general_displayLanguage")} htmlFor="settings-display-language">
          <DisplayLanguageSelect />
        </FieldRow>
        <FieldRow label={st("general_theme")} htmlFor="settings-theme">
          <NativeSelect
            id="settings-theme"
            value={theme === "light" || theme === "dark" ? theme : "auto"}
            data={[
              { value: "auto", label: st("general_themeAuto") },
              { value: "light", label: st("general_themeLight") },
              { value: "dark", label: st("general_themeDark") },
            ]}
            onChange={(e) => setTheme(e.currentTarget.value)}
          />
        </FieldRow>
      </SettingsGroup>
      <SettingsGroup title={st("general_appBehavior")}>
        <SwitchRow
          label={st("general_tray")}
          description={st("general_trayHint")}
          checked={closeToTray === true}
          onChange={setCloseToTray}
        />
        <SwitchRow
          label={st("general_autostart")}
          description={st("general_autostartHint")}
          checked={autostart.enabled}
          disabled={autostart.busy}
          onChange={(on) => void autostart.toggle(on)}
        />
        <SwitchRow
          label={st("general_preventSleep")}
          description={st("general_preventSleepHint")}
          checked={preventSleep === true}
          onChange={setPreventSleep}
        />
      </SettingsGroup>
    </>
  );
}
