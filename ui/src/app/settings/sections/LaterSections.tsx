// Sections whose screens come with later work: each shows what of it exists in this build.
import { Text } from "@mantine/core";
import { useEffect, useState } from "react";
import { invoke } from "../../../core/commands";
import { st } from "../messages";
import { SettingsGroup, SwitchRow } from "./rows";

export function NotInThisBuild() {
  return <Text size="sm" c="dimmed" className="settings-not-in-build">{st("notInBuild")}</Text>;
}

// The indicator switch is the backend's own setting, not the front end's.
export function DictationSection() {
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
  return (
    <SettingsGroup>
      <SwitchRow label={st("dictation_indicator")} checked={enabled} onChange={change} />
      <NotInThisBuild />
    </SettingsGroup>
  );
}
