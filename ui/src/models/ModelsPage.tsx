// Settings > Models: the selected model, hardware, damaged files, the model library and the
// "Get models" page.
import { Alert, Button, Group, Select, Stack, Switch, Text, TextInput, UnstyledButton } from "@mantine/core";
import { downloadFailure } from "../core/failures";
import {
  IconAlertTriangle,
  IconChevronLeft,
  IconChevronRight,
  IconCpu,
  IconDownload,
  IconFolder,
  IconFolderCog,
  IconFolderOpen,
  IconLink,
  IconPackage,
  IconPencil,
} from "@tabler/icons-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { invoke, invokePlugin, listen, type GpuDevice } from "../core/commands";
import { Icon } from "../core/design/Icon";
import { useErrorDialog } from "../core/errorDialog";
import { textDirection } from "../core/i18n/locales";
import { useSetting } from "../core/settings/store";
import { GetModelsPage, useCatalogDownload } from "./GetModelsPage";
import { displayNameFor, downloadModelFile, listModelFiles, selectModel, type ModelFile } from "./installedModels";
import { mm } from "./messages";
import "./models.css";
import { modelServices } from "./services";
import { MODELS_FOLDER_KEY, SettingKeys } from "../core/settings/keys";
import { reportDownload } from "./modelInstall";

export default function ModelsPage({ scrollTo = "" }: { scrollTo?: string }) {
  const [folder, setFolder] = useState<string | null>(null);
  const [files, setFiles] = useState<ModelFile[]>([]);
  const [gpus, setGpus] = useState<GpuDevice[]>([]);
  const [page, setPage] = useState<"models" | "get">("models");
  const [link, setLink] = useState("");
  const [renaming, setRenaming] = useState<string | null>(null);
  const [selected] = useSetting<string | null>(SettingKeys.modelPath, null);
  const [names, setNames] = useSetting<Record<string, string>>(SettingKeys.modelDisplayNames, {});
  const [noGpu, setNoGpu] = useSetting<boolean>(SettingKeys.noGpu, false);
  const [gpuDevice, setGpuDevice] = useSetting<number | null>(SettingKeys.gpuDevice, null);
  const [, setModelsFolder] = useSetting<string | null>(MODELS_FOLDER_KEY, null);
  const catalogDownload = useCatalogDownload();
  const { setState: setErrorDialog } = useErrorDialog();
  const linkField = useRef<HTMLInputElement>(null);
  const [loadingPercent, setLoadingPercent] = useState<number | null>(null);

  const reload = useCallback(async () => {
    const s = modelServices();
    try {
      const f = await invoke("get_models_folder");
      setFolder(f);
      const list = await listModelFiles(f, s).catch((e) => {
        console.error("failed to list models:", e);
        return [] as ModelFile[];
      });
      setFiles(list);
      const valid = list.filter((x) => x.valid);
      const current = s.getSetting<string | null>(SettingKeys.modelPath, null);
      // An invalid selection is dropped; with none, the first valid file is taken.
      if (!current || !valid.some((x) => x.path === current))
        s.setSetting(SettingKeys.modelPath, valid[0]?.path ?? null);
    } catch (error) {
      console.error("failed to read the models folder:", error);
    }
  }, []);

  useEffect(() => {
    void (async () => {
      try {
        const f = await invoke("get_models_folder");
        await invoke("cleanup_partial_downloads", { folder: f }).catch((e) =>
          console.error("failed to clean up partial downloads:", e),
        );
      } catch (error) {
        console.error("failed to read the models folder:", error);
      }
      await reload();
    })();
    invoke("get_gpu_devices")
      .then(setGpus)
      .catch((e) => {
        console.error("failed to list GPU devices:", e);
        setGpus([]);
      });
    const onFocus = () => void reload();
    window.addEventListener("focus", onFocus);
    const off = listen("download_progress", (e) => {
      const [done, total] = e.payload;
      if (total > 0) setLoadingPercent(Math.min(100, (done / total) * 100));
    });
    return () => {
      window.removeEventListener("focus", onFocus);
      void off.then((u) => u()).catch(() => {});
    };
  }, [reload]);

  // Every completed catalogue install reloads the list.
  useEffect(() => {
    if (catalogDownload.completed > 0) void reload();
  }, [catalogDownload.completed, reload]);

  useEffect(() => {
    if (scrollTo === "models-link") linkField.current?.focus();
  }, [scrollTo]);

  const valid = files.filter((f) => f.valid);
  const damaged = files.filter((f) => !f.valid);
  // A catalogue install that fails is a failed download: its reason in a sentence, and Try again.
  const openError = (text: string, retry: () => void) =>
    setErrorDialog({ open: true, log: text, failure: downloadFailure(text), retry });

  if (page === "get") {
    return (
      <GetModelsPage
        validFiles={valid}
        onBack={() => setPage("models")}
        onAddModel={() => {
          setPage("models");
          setTimeout(() => linkField.current?.focus(), 0);
        }}
        onError={openError}
      />
    );
  }

  const downloadLink = async () => {
    const url = link.trim();
    if (!url) return;
    reportDownload(await downloadModelFile(url, null, modelServices()), () => void reload());
  };

  const saveName = () => {
    if (selected && renaming !== null && renaming.trim()) setNames({ ...(names ?? {}), [selected]: renaming.trim() });
    setRenaming(null);
  };
  const forward = textDirection() === "rtl" ? IconChevronLeft : IconChevronRight;
  const gpuOptions = [
    { value: "auto", label: mm("models_auto") },
    ...gpus.map((g) => ({ value: String(g.index), label: g.description })),
  ];

  return (
    // The dialog's header already says "Models"; the parts are the same groups and rows as in
    // the other sections.
    <Stack component="section" gap="lg" className="settings-models" data-page="models">
      <div className="settings-row models-selected">
        <Group align="flex-end" gap="xs" wrap="wrap">
          {renaming === null || !selected ? (
            <Select
              className="model-select"
              label={mm("models_select")}
              value={selected ?? null}
              data={valid.map((f) => ({ value: f.path, label: displayNameFor(f.path, names) }))}
              allowDeselect={false}
              onFocus={() => void reload()}
              onChange={(value) => value && void selectModel(value, modelServices()).catch((err) => console.error(err))}
            />
          ) : (
            <TextInput
              className="model-select"
              label={mm("models_rename")}
              aria-label={mm("models_rename")}
              value={renaming}
              autoFocus
              onChange={(e) => setRenaming(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") saveName();
                if (e.key === "Escape") {
                  // The field takes its own Escape: the settings dialog stays open.
                  e.preventDefault();
                  e.stopPropagation();
                  setRenaming(null);
                }
              }}
            />
          )}
          {selected && renaming !== null ? (
            <>
              <Button onClick={saveName}>{mm("models_save")}</Button>
              <Button variant="default" onClick={() => setRenaming(null)}>
                {mm("models_cancel")}
              </Button>
            </>
          ) : (
            <>
              <Button
                variant="default"
                leftSection={<Icon icon={IconFolderOpen} size={16} />}
                disabled={!selected}
                onClick={() => selected && void invoke("open_path", { path: selected }).catch(console.error)}
              >
                {mm("models_showInFolder")}
              </Button>
              {selected && (
                <Button
                  variant="default"
                  leftSection={<Icon icon={IconPencil} size={16} />}
                  onClick={() => setRenaming(displayNameFor(selected, names))}
                >
                  {mm("models_rename")}
                </Button>
              )}
            </>
          )}
        </Group>
      </div>

      {/* A build without a GPU backend lists no device: nothing to choose, so nothing shown. */}
      {gpus.length > 0 && (
        <Section title={mm("models_hardware")}>
          <div className="settings-row">
            <Stack gap="md">
              <Switch
                label={
                  <span className="models-switch-label">
                    <Icon icon={IconCpu} size={16} />
                    {mm("models_cpuOnly")}
                  </span>
                }
                description={mm("models_cpuOnlyHint")}
                checked={noGpu}
                onChange={(e) => setNoGpu(e.currentTarget.checked)}
              />
              {!noGpu && (
                <Select
                  className="gpu-select"
                  label={mm("models_gpuDevice")}
                  data={gpuOptions}
                  allowDeselect={false}
                  value={gpuDevice === null ? "auto" : String(gpuDevice)}
                  onChange={(value) => setGpuDevice(!value || value === "auto" ? null : Number(value))}
                />
              )}
            </Stack>
          </div>
        </Section>
      )}

      {damaged.length > 0 && (
        <Alert
          color="red"
          variant="light"
          radius="md"
          icon={<Icon icon={IconAlertTriangle} size={20} />}
          title={mm("models_damagedTitle")}
          className="damaged-models"
        >
          <Stack gap="sm" component="ul" className="damaged-list">
            {damaged.map((f) => (
              <li key={f.path}>
                <Text size="sm" fw={600}>
                  {displayNameFor(f.path, names)}
                </Text>
                <Text size="sm">{mm("models_damagedText", { name: displayNameFor(f.path, names) })}</Text>
                <Group gap="xs" mt={6}>
                  <Button
                    size="compact-sm"
                    color="red"
                    leftSection={<Icon icon={IconDownload} size={14} />}
                    onClick={async () =>
                      reportDownload(await downloadModelFile(null, f.path, modelServices()), () => void reload())
                    }
                  >
                    {mm("models_redownload")}
                  </Button>
                  <Button
                    size="compact-sm"
                    variant="default"
                    onClick={() => void invoke("open_path", { path: f.path }).catch(console.error)}
                  >
                    {mm("models_showInFolder")}
                  </Button>
                </Group>
              </li>
            ))}
          </Stack>
        </Alert>
      )}

      <Section title={mm("models_library")}>
        <div className="models-library">
          <UnstyledButton
            className="settings-row settings-action-row get-models-entry"
            data-testid="open-get-models"
            onClick={() => setPage("get")}
          >
            <Icon icon={IconPackage} size={22} />
            <span className="get-models-entry-text">
              <Text fw={600} size="sm" component="span" display="block">
                {mm("models_getModels")}
              </Text>
              <Text size="xs" c="dimmed" component="span" display="block">
                {catalogDownload.active
                  ? `${catalogDownload.active.name} · ${Math.round(catalogDownload.active.progress ?? loadingPercent ?? 0)}%`
                  : mm("models_browse")}
              </Text>
            </span>
            <Icon icon={forward} size={18} />
          </UnstyledButton>
          <div className="models-library-rows">
            <Group gap="xs" align="flex-end" wrap="nowrap">
              <TextInput
                ref={linkField}
                className="model-link"
                leftSection={<Icon icon={IconLink} size={16} />}
                placeholder={mm("models_pasteLink")}
                aria-label={mm("models_pasteLink")}
                value={link}
                onChange={(e) => setLink(e.currentTarget.value)}
                onKeyDown={(e) => e.key === "Enter" && void downloadLink()}
              />
              <Button
                leftSection={<Icon icon={IconDownload} size={16} />}
                disabled={link.trim() === ""}
                onClick={() => void downloadLink()}
              >
                {mm("models_downloadModel")}
              </Button>
            </Group>
            <Group gap="xs">
              <Button
                variant="default"
                leftSection={<Icon icon={IconFolder} size={16} />}
                disabled={!folder}
                onClick={() => folder && void invoke("open_path", { path: folder }).catch(console.error)}
              >
                {mm(MODELS_FOLDER_KEY)}
              </Button>
              <Button
                variant="default"
                leftSection={<Icon icon={IconFolderCog} size={16} />}
                onClick={async () => {
                  const chosen = await invokePlugin("dialog", "open", { directory: true }).catch(() => null);
                  // One folder without `multiple`: a text.
                  if (typeof chosen !== "string" || !chosen) return;
                  setModelsFolder(chosen);
                  await invokePlugin("store", "save").catch((e) => console.error("failed to save settings:", e));
                  await reload();
                }}
              >
                {mm("models_changeFolder")}
              </Button>
            </Group>
          </div>
        </div>
      </Section>
    </Stack>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <Stack gap={6} component="section" aria-label={title}>
      <Text size="sm" fw={600} className="settings-group-title">
        {title}
      </Text>
      {children}
    </Stack>
  );
}
