// "No models installed": the default model by name and size, its download with progress inside
// the card, and a failure that stays with its reason and "Try Again".
import { Button, Card, Group, Progress, Stack, Text, ThemeIcon } from "@mantine/core";
import { IconAlertTriangle, IconDownload, IconRefresh, IconX } from "@tabler/icons-react";
import { useEffect, type ReactNode } from "react";
import { Icon } from "../core/design/Icon";
import { FailureDetails } from "../core/design/FailureDetails";
import { getLocale } from "../core/i18n/locales";
import { timeLeftText } from "../core/timeLeft";
import { SettingKeys } from "../core/settings/keys";
import { setSetting, useSetting } from "../core/settings/store";
import { useStoreSnapshot } from "../core/snapshotStore";
import { toast } from "../core/toast";
import {
  cancelDefaultDownload,
  defaultDownloadStore,
  defaultModelOf,
  secondsLeft,
  showOnHome,
  startDefaultDownload,
  type DefaultDownloadState,
} from "./defaultDownload";
import { mm } from "./messages";
import { formatModelSize } from "./getModels";
import { modelServices } from "./services";

const sizeText = (bytes: number) => formatModelSize(bytes, getLocale());

function progressLine(s: DefaultDownloadState): string {
  const bytes =
    s.total > 0 ? mm("models_bytesOf", { done: sizeText(s.done), total: sizeText(s.total) }) : sizeText(s.done);
  const left = timeLeftText(secondsLeft(s));
  return left ? `${bytes} · ${left}` : bytes;
}

export interface DefaultModelCardProps {
  // The home screen's card stands in for the drop zone; the frame's is a row under the toolbar.
  place: "frame" | "home";
  // Names of files that wait for the model.
  waiting?: string[];
}

export function DefaultModelCard({ place, waiting = [] }: DefaultModelCardProps) {
  const state = useStoreSnapshot(() => defaultDownloadStore, defaultDownloadStore.get());
  const [path] = useSetting<string | null>(SettingKeys.modelPath, null);
  const [dismissed] = useSetting<boolean>(SettingKeys.modelPromptDismissed, false);
  useEffect(() => {
    if (dismissed) setSetting(SettingKeys.modelPromptDismissed, false);
  }, [dismissed]);
  useEffect(() => (place === "home" ? showOnHome() : undefined), [place]);
  if (path || (place === "frame" && state.homeCards > 0)) return null;
  const model = defaultModelOf(modelServices());
  const size = model?.size ? sizeText(model.size) : null;
  const modelLine = model ? [model.name, size].filter(Boolean).join(" · ") : null;
  const start = () => void startDefaultDownload(modelServices(), () => toast.info(mm("models_downloading")));
  const percent = state.total > 0 ? Math.min(100, (state.done / state.total) * 100) : null;
  const waitingLine =
    waiting.length === 1
      ? mm("models_fileWaiting", { name: waiting[0] })
      : waiting.length > 1
        ? mm("models_filesWaiting", { count: waiting.length })
        : null;

  let icon = IconDownload;
  let title = mm("models_noModels");
  let body: ReactNode = (
    <>
      <Text size="sm" c="dimmed">
        {mm("models_noModelsText")}
      </Text>
      {modelLine ? (
        <Text size="sm" fw={500} className="default-model-line" data-testid="default-model-line">
          {modelLine}
        </Text>
      ) : null}
    </>
  );
  let action = (
    <Button className="no-models-download" leftSection={<Icon icon={IconDownload} size={16} />} onClick={start}>
      {mm("models_downloadModel")}
    </Button>
  );
  if (state.phase === "running") {
    title = model ? mm("models_downloadingName", { name: model.name }) : mm("models_downloadingModel");
    const label =
      percent === null ? mm("models_downloading") : mm("models_downloadingPercent", { progress: Math.round(percent) });
    body = (
      <>
        <Progress.Root size="md" radius="xl" className="default-model-progress">
          <Progress.Section
            value={percent ?? 100}
            animated={percent === null}
            striped={percent === null}
            aria-label={label}
          />
        </Progress.Root>
        <Text size="xs" c="dimmed" data-testid="default-model-progress">
          {progressLine(state)}
        </Text>
      </>
    );
    action = (
      <Button variant="default" leftSection={<Icon icon={IconX} size={16} />} onClick={cancelDefaultDownload}>
        {mm("models_cancel")}
      </Button>
    );
  } else if (state.phase === "failed" && state.failure) {
    icon = IconAlertTriangle;
    title = state.failure.title;
    body = (
      <>
        <Text size="sm" data-testid="default-model-failure">
          {state.failure.sentence}
        </Text>
        <FailureDetails log={state.failure.details} />
      </>
    );
    action = (
      <Button leftSection={<Icon icon={IconRefresh} size={16} />} onClick={start}>
        {mm("models_tryAgain")}
      </Button>
    );
  }
  return (
    <Card
      withBorder
      radius="md"
      padding={place === "home" ? "lg" : "sm"}
      className={`card no-models no-models-${place}`}
      data-phase={state.phase}
      role="region"
      aria-label={mm("models_noModels")}
    >
      <Group gap="sm" wrap="nowrap" align="flex-start" className="no-models-row">
        <ThemeIcon variant="light" size="lg" radius="md" color={state.phase === "failed" ? "orange" : undefined}>
          <Icon icon={icon} size={20} />
        </ThemeIcon>
        <Stack gap={6} className="no-models-text">
          <Text fw={600}>{title}</Text>
          {body}
          {waitingLine ? (
            <Text size="sm" c="dimmed" data-testid="files-waiting">
              {waitingLine}
            </Text>
          ) : null}
        </Stack>
        <div className="no-models-action">{action}</div>
      </Group>
    </Card>
  );
}

// Shown by the frame on every screen but the home screen, which has its own.
export function NoModelsCard() {
  return <DefaultModelCard place="frame" />;
}
