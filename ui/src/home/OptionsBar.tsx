// The bar under the home panels: language choice and "More Options".
import { useState } from "react";
import { useSession, useSettingValue } from "../queue/SessionProvider";
import { LanguagePicker } from "./LanguagePicker";
import { t } from "../core/i18n/translate";
import { SettingKeys } from "../core/settings/keys";
import { openSettings } from "../core/pageEvents";
import { switchHelperSetting, type HelperId } from "../models/installedModels";
import { helperProgress, modelServices, speakersAvailable } from "../models/services";
import { m } from "../core/i18n/messages";
import { toast } from "../core/toast";
import { Button, Divider, Popover, Stack, Switch, Text } from "@mantine/core";
import { IconAdjustmentsHorizontal, IconChevronDown, IconCpu, IconSettings } from "@tabler/icons-react";
import { Icon } from "../core/design/Icon";

// Switching on asks for the helper model first and stays off without it.
function switchHelper(id: HelperId, on: boolean) {
  void switchHelperSetting(id, on, modelServices(), helperProgress, (text) => void toast.error(text), t);
}

export function OptionsBar({ languageOnly = false }: { languageOnly?: boolean }) {
  const { services } = useSession();
  const speakers = useSettingValue(services, SettingKeys.diarizeEnabled, false);
  const stable = useSettingValue(services, SettingKeys.stableTimestampsEnabled, false);
  const canRecognize = speakersAvailable();
  const [open, setOpen] = useState(false);
  const go = (section: "tuning" | "models") => {
    setOpen(false);
    openSettings(section);
  };
  return (
    <div className="options-bar">
      <LanguagePicker />
      {languageOnly ? null : (
        <Popover
          opened={open}
          onChange={setOpen}
          position="bottom-end"
          width={300}
          shadow="md"
          withinPortal
          trapFocus
          returnFocus
        >
          <Popover.Target>
            <Button
              variant="default"
              className="more-options"
              aria-expanded={open}
              leftSection={<Icon icon={IconAdjustmentsHorizontal} size={16} />}
              rightSection={<Icon icon={IconChevronDown} size={14} />}
              onClick={() => setOpen(!open)}
            >
              {t("More Options")}
            </Button>
          </Popover.Target>
          <Popover.Dropdown className="more-options-menu">
            <Stack gap="sm">
              <div>
                <Switch
                  label={t("Recognize speakers")}
                  checked={speakers && canRecognize}
                  disabled={!canRecognize}
                  onChange={(e) => switchHelper("diarize", e.currentTarget.checked)}
                />
                {!canRecognize ? (
                  <Text size="xs" c="dimmed" className="note speakers-unavailable">
                    {m.speakersUnavailable()}
                  </Text>
                ) : speakers ? (
                  <Text size="xs" c="dimmed" className="note">
                    {t("Supports up to 8 speakers detection.")}
                  </Text>
                ) : null}
              </div>
              <div>
                <Switch
                  label={t("Stable timestamps")}
                  checked={stable}
                  onChange={(e) => switchHelper("vad", e.currentTarget.checked)}
                />
                {stable ? (
                  <Text size="xs" c="dimmed" className="note">
                    {t("Highly accurate timestamps, but around 4x slower.")}
                  </Text>
                ) : null}
              </div>
              <Divider />
              <Stack gap={2}>
                <Button
                  variant="subtle"
                  justify="flex-start"
                  leftSection={<Icon icon={IconSettings} size={16} />}
                  onClick={() => go("tuning")}
                >
                  {t("Fine-tuning")}
                </Button>
                <Button
                  variant="subtle"
                  justify="flex-start"
                  leftSection={<Icon icon={IconCpu} size={16} />}
                  onClick={() => go("models")}
                >
                  {t("Select Model")}
                </Button>
              </Stack>
            </Stack>
          </Popover.Dropdown>
        </Popover>
      )}
    </div>
  );
}
