// The update on offer, as a banner under the toolbar: the new version, its notes and the action.
import { Button, Group, Paper, Spoiler, Text, ThemeIcon } from "@mantine/core";
import { IconDownload, IconSparkles } from "@tabler/icons-react";
import { useState } from "react";
import { Icon } from "../../core/design/Icon";
import { m } from "../../core/i18n/messages";
import { um } from "./messages";
import { useUpdater } from "./UpdaterProvider";

export function UpdateBanner() {
  const { availableUpdate, manifest, updateReady, updating, updateApp } = useUpdater();
  // "Later" hides it for this window; the sidebar's button stays.
  const [later, setLater] = useState(false);
  if (!availableUpdate || !manifest || later) return null;
  const headline = updateReady
    ? m.updateReadyBanner({ version: manifest.version })
    : um("updater_available", { version: manifest.version });
  const notes = manifest.body?.trim();
  return (
    <Paper
      withBorder
      radius="md"
      p="sm"
      className="update-banner"
      role="region"
      aria-label={headline}
      data-testid="update-banner"
    >
      <Group gap="sm" wrap="nowrap" align="flex-start">
        <ThemeIcon variant="light" size="lg" radius="md">
          <Icon icon={IconSparkles} size={20} />
        </ThemeIcon>
        <div className="update-banner-text">
          <Text fw={600}>{headline}</Text>
          {notes ? (
            <Spoiler
              maxHeight={42}
              showLabel={um("updater_notes")}
              hideLabel={um("updater_notesLess")}
              className="update-banner-notes"
            >
              <Text size="sm" c="dimmed" className="update-banner-body">
                {notes}
              </Text>
            </Spoiler>
          ) : null}
        </div>
        <Group gap="xs" wrap="nowrap" className="update-banner-actions">
          <Button variant="subtle" color="gray" onClick={() => setLater(true)}>
            {m.later()}
          </Button>
          <Button
            leftSection={<Icon icon={IconDownload} size={16} />}
            disabled={updating}
            onClick={() => void updateApp()}
            data-testid="update-banner-action"
          >
            {updateReady ? m.restartToUpdate() : m.updateNow()}
          </Button>
        </Group>
      </Group>
    </Paper>
  );
}
