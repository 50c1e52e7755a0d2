// The "Get models" page: the catalogue for one language, with install, use and cancel.
import { Anchor, Badge, Button, Card, Group, Progress, Select, Stack, Text, Title } from "@mantine/core";
import {
  IconArrowLeft,
  IconArrowRight,
  IconCheck,
  IconDownload,
  IconRefresh,
  IconStar,
  IconWorld,
  IconX,
} from "@tabler/icons-react";
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { emit, invokePlugin } from "../core/commands";
import { Icon } from "../core/design/Icon";
import { getLocale, textDirection } from "../core/i18n/locales";
import { getSetting, useSetting } from "../core/settings/store";
import { catalogLanguages, type Catalog, type CatalogModel } from "./catalog";
import { catalogView, formatModelSize, initialLanguage, isRtlLanguage, offeredModels } from "./getModels";
import {
  catalogDownloadState,
  installedFileOf,
  selectModel,
  subscribeCatalogDownload,
  type ModelFile,
} from "./installedModels";
import { mm } from "./messages";
import { fm } from "../core/failures";
import { currentBundledCatalog, modelServices, remoteCatalog } from "./services";
import { SettingKeys } from "../core/settings/keys";
import { runCatalogInstall } from "./modelInstall";

export function useCatalogDownload() {
  return useSyncExternalStore(subscribeCatalogDownload, catalogDownloadState);
}

function languageLabel(code: string, locale: string): string {
  try {
    return new Intl.DisplayNames([locale], { type: "language" }).of(code) ?? code;
  } catch {
    return code;
  }
}

export function GetModelsPage({
  validFiles,
  onBack,
  onAddModel,
  onError,
}: {
  validFiles: ModelFile[];
  onBack: () => void;
  onAddModel: () => void;
  onError: (text: string, retry: () => void) => void;
}) {
  const [catalog, setCatalog] = useState<Catalog>(currentBundledCatalog);
  const [choice, setChoice] = useState<string | null>(null);
  const [selected] = useSetting<string | null>(SettingKeys.modelPath, null);
  // Until the program's version is known, models that need a given version stay hidden.
  const [appVersion, setAppVersion] = useState("0");
  const download = useCatalogDownload();
  const locale = getLocale();

  useEffect(() => {
    let live = true;
    void remoteCatalog().then((remote) => live && remote && setCatalog(remote));
    void invokePlugin("app", "version")
      .then((v) => live && setAppVersion(v))
      .catch((e) => console.error("failed to read the program version:", e));
    return () => {
      live = false;
    };
  }, []);

  const languages = useMemo(() => catalogLanguages(catalog), [catalog]);
  const options = getSetting<{ lang?: string } | null>(SettingKeys.modelOptions, null);
  const language = initialLanguage(choice, options?.lang, getSetting(SettingKeys.displayLanguage, locale), languages);
  const view = catalogView(offeredModels(catalog.models, appVersion), language);
  const sortedLanguages = languages
    .map((code) => ({ code, label: languageLabel(code, locale) }))
    .sort((a, b) => a.label.localeCompare(b.label, locale));

  const back = textDirection(locale) === "rtl" ? IconArrowRight : IconArrowLeft;

  const row = (model: CatalogModel, recommended: boolean) => {
    const file = installedFileOf(model, catalog.models, validFiles);
    const inUse = !!file && file.path === selected;
    const running = download.active?.id === model.id;
    const percent = Math.round(download.active?.progress ?? 0);
    const mismatch = download.unverified === model.id;
    const descriptionLocale = model.description[locale] ? locale : "en-US";
    const details = [model.license, !file && model.size ? formatModelSize(model.size, locale) : null].filter(Boolean);
    const action = running ? (
      <Button
        data-testid="model-action"
        variant="default"
        leftSection={<Icon icon={IconX} size={16} />}
        onClick={() => void emit("abort_download")}
      >
        {mm("models_cancel")}
      </Button>
    ) : inUse ? (
      <Button
        data-testid="model-action"
        variant="light"
        color="teal"
        disabled
        leftSection={<Icon icon={IconCheck} size={16} />}
      >
        {mm("models_inUse")}
      </Button>
    ) : file ? (
      <Button
        data-testid="model-action"
        variant="light"
        onClick={() => void selectModel(file.path, modelServices()).catch((e) => console.error(e))}
      >
        {mm("models_use")}
      </Button>
    ) : (
      <Button
        data-testid="model-action"
        variant={recommended ? "filled" : "default"}
        leftSection={<Icon icon={mismatch ? IconRefresh : IconDownload} size={16} />}
        disabled={download.active !== null}
        onClick={() => void runCatalogInstall(model, onError)}
      >
        {mismatch ? mm("models_tryAgain") : mm("models_install")}
      </Button>
    );
    return (
      <Card
        key={model.id}
        component="li"
        withBorder
        padding="md"
        radius="md"
        className="catalog-model"
        data-model-id={model.id}
        data-recommended={recommended || undefined}
      >
        <Group align="flex-start" justify="space-between" wrap="nowrap" gap="md">
          <Stack gap={4} className="catalog-model-text">
            <Group gap="xs" wrap="wrap">
              <Text fw={600} dir="ltr" className="catalog-model-name">
                {model.name}
              </Text>
              {recommended && (
                <Badge size="sm" variant="light" leftSection={<Icon icon={IconStar} size={12} />}>
                  {mm("models_recommended")}
                </Badge>
              )}
            </Group>
            <Text size="sm" dir={isRtlLanguage(descriptionLocale) ? "rtl" : "ltr"}>
              {model.description[descriptionLocale]}
            </Text>
            <Text size="xs" c="dimmed">
              {model.publisher.url ? (
                <Anchor href={model.publisher.url} target="_blank" rel="noreferrer" size="xs" inherit>
                  {mm("models_by", { publisher: model.publisher.name })}
                </Anchor>
              ) : (
                mm("models_by", { publisher: model.publisher.name })
              )}
              {details.map((d) => ` · ${d}`)}
              {file && !inUse && ` · ${mm("models_installed")}`}
            </Text>
          </Stack>
          <div className="catalog-model-action">{action}</div>
        </Group>
        {running && (
          <Stack gap={4} mt="sm" className="catalog-model-progress">
            <Group justify="space-between" gap="xs">
              <Text size="xs" id={`progress-${model.id}`}>
                {mm("models_downloadingModel")}
              </Text>
              <Text size="xs" c="dimmed">
                {percent}%
              </Text>
            </Group>
            <Progress.Root size="md" radius="xl">
              <Progress.Section value={download.active?.progress ?? 0} aria-labelledby={`progress-${model.id}`} />
            </Progress.Root>
          </Stack>
        )}
        {mismatch && (
          <Text size="sm" c="red" mt="xs" className="error-text">
            {fm("failure_downloadMismatch")}
          </Text>
        )}
      </Card>
    );
  };

  return (
    <Stack component="section" gap="md" className="get-models" data-testid="get-models">
      <Group justify="space-between" align="center" gap="sm">
        <Group gap="xs" align="center">
          <Button variant="subtle" size="compact-sm" leftSection={<Icon icon={back} size={16} />} onClick={onBack}>
            {mm("models_back")}
          </Button>
          <Title order={3} size="h4">
            {mm("models_getModels")}
          </Title>
        </Group>
        <Select
          label={mm("models_language")}
          size="xs"
          className="get-models-language"
          leftSection={<Icon icon={IconWorld} size={16} />}
          searchable
          allowDeselect={false}
          value={language}
          data={[
            { value: "*", label: mm("models_anyLanguage") },
            ...sortedLanguages.map((l) => ({ value: l.code, label: l.label })),
          ]}
          onChange={(value) => value && setChoice(value)}
        />
      </Group>
      <Stack component="ul" gap="sm" className="catalog-list">
        {view.recommended && row(view.recommended, true)}
        {view.own.map((m) => row(m, false))}
      </Stack>
      {view.everyLanguage.length > 0 && (
        <>
          <Title order={4} size="h5">
            {mm("models_everyLanguage")}
          </Title>
          <Stack component="ul" gap="sm" className="catalog-list">
            {view.everyLanguage.map((m) => row(m, false))}
          </Stack>
        </>
      )}
      <Text size="sm" c="dimmed">
        {mm("models_ownModel")}{" "}
        <Anchor component="button" type="button" size="sm" onClick={onAddModel}>
          {mm("models_addModel")}
        </Anchor>
      </Text>
    </Stack>
  );
}
