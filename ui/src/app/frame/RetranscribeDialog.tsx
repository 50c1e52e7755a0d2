// "Re-transcribe" from the Recents menu: the project's name, the language and the options of
// the next run, then the media is queued again under the project's name.
import { m } from "../../core/i18n/messages";
import { t } from "../../core/i18n/translate";
import { openSettings } from "../../core/pageEvents";
import { SettingKeys } from "../../core/settings/keys";
import { OptionsBar } from "../../home/OptionsBar";
import { speakersAvailable } from "../../models/services";
import { useSession, useSettingValue } from "../../queue/SessionProvider";
import { Modal } from "../../core/design/Modal";
import { Icon } from "../../core/design/Icon";
import { Button, Group, Stack, Switch, Text } from "@mantine/core";
import { IconCpu, IconRefresh } from "@tabler/icons-react";

export function RetranscribeDialog({
  name,
  onCancel,
  onConfirm,
}: {
  name: string;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const { services } = useSession();
  const speakers = useSettingValue(services, SettingKeys.diarizeEnabled, false);
  const stable = useSettingValue(services, SettingKeys.stableTimestampsEnabled, false);
  const canRecognize = speakersAvailable();
  return (
    <Modal
      title={m.retranscribe()}
      onClose={onCancel}
      className="retranscribe-dialog"
      footer={
        <Group gap="xs" justify="flex-end">
          <Button variant="default" onClick={onCancel}>
            {m.ui_cancel()}
          </Button>
          <Button data-autofocus leftSection={<Icon icon={IconRefresh} size={16} />} onClick={onConfirm}>
            {m.retranscribe()}
          </Button>
        </Group>
      }
    >
      <Stack gap="md" className="retranscribe-fields">
        <Text fw={600} className="retranscribe-name">
          {name}
        </Text>
        <OptionsBar languageOnly />
        <Switch
          label={t("Recognize speakers")}
          checked={speakers && canRecognize}
          disabled={!canRecognize}
          onChange={(e) => void services.setSetting(SettingKeys.diarizeEnabled, e.currentTarget.checked)}
        />
        {!canRecognize && (
          <Text size="xs" c="dimmed" className="note speakers-unavailable">
            {m.speakersUnavailable()}
          </Text>
        )}
        <Switch
          label={t("Stable timestamps")}
          checked={stable}
          onChange={(e) => void services.setSetting(SettingKeys.stableTimestampsEnabled, e.currentTarget.checked)}
        />
        <Button
          variant="subtle"
          justify="flex-start"
          className="retranscribe-model"
          leftSection={<Icon icon={IconCpu} size={16} />}
          onClick={() => openSettings("models")}
        >
          {t("Select Model")}
        </Button>
      </Stack>
    </Modal>
  );
}
