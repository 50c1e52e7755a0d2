// The main window's side of model files: the model check at start, the download notice, the
// verdict on download links and the "No models installed" prompt.
import { Button, Group, Notification, Progress, Stack, Text } from "@mantine/core";
import { IconCloudDownload, IconX } from "@tabler/icons-react";
import { useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { Icon } from "../core/design/Icon";
import { emit, invokePlugin, listen } from "../core/commands";
import { setDownloadLinkHandler } from "../core/launch";
import { toast } from "../core/toast";
import "./models.css";
import { checkModelsAtStart, derivedDisplayName, downloadModelFile } from "./installedModels";
import { installedFileName, urlFileName } from "./catalog";
import { resolveLinkVerdict, type Verdict } from "./linkVerdict";
import { mm } from "./messages";
import { ask, currentBundledCatalog, modelHosts, modelServices, remoteCatalog } from "./services";
import { reportDownload, runCatalogInstall } from "./modelInstall";
import { NoModelsCard } from "./DefaultModelCard";
import { defaultDownloadStore } from "./defaultDownload";
import { useStoreSnapshot } from "../core/snapshotStore";

// The question or message for one verdict; the unverified question defaults to No.
export async function presentVerdict(verdict: Verdict, link: string): Promise<void> {
  const title = mm("models_dialogTitle");
  if (verdict.kind === "refused") {
    const hosts = modelHosts();
    await invokePlugin("dialog", "message", {
      title,
      kind: "error",
      message: mm("models_linkBlocked", {
        hosts: [hosts.hub, hosts.codeHost].join(mm("models_or")),
        url: verdict.url ?? link,
      }),
    });
    return;
  }
  if (verdict.kind === "catalog") {
    const host = new URL(verdict.url).hostname;
    if (await ask(mm("models_linkCatalog", { host, name: verdict.model.name }), { title, kind: "info" })) {
      await runCatalogInstall(verdict.model, (text) => console.error("[models] install failed:", text));
    }
    return;
  }
  const yes = await ask(mm("models_linkUnverified", { url: verdict.url }), { title, kind: "warning", defaultNo: true });
  if (!yes) return;
  const r = await downloadModelFile(verdict.url, null, modelServices());
  reportDownload(r, () => {});
}

// A damaged model file downloaded again: the catalogue's model of that file name with its checks,
// else the default model into that path (as "Re-download" does).
export async function redownloadModel(path: string, onError: (text: string, retry: () => void) => void): Promise<void> {
  const name = path.slice(path.lastIndexOf("/") + 1).toLowerCase();
  const model = currentBundledCatalog().models.find(
    (m) => installedFileName(m).toLowerCase() === name || urlFileName(m.url).toLowerCase() === name,
  );
  if (model) return runCatalogInstall(model, onError);
  const r = await downloadModelFile(null, path, modelServices());
  reportDownload(r, () => {});
}

export async function handleDownloadLink(link: string): Promise<void> {
  const hosts = modelHosts();
  const verdict = await resolveLinkVerdict(
    link,
    currentBundledCatalog().models,
    [hosts.hub, hosts.codeHost],
    async () => {
      const remote = await remoteCatalog();
      return remote ? remote.models : null;
    },
  );
  await presentVerdict(verdict, link);
}

// The notice of the download the backend reports: file name, bytes done and the total.
export interface DownloadNotice {
  name: string;
  done: number;
  total: number;
}

export function useDownloadNotice(): DownloadNotice | null {
  const [notice, setNotice] = useState<DownloadNotice | null>(null);
  useEffect(() => {
    const offs = [
      listen("download_started", (e) => {
        setNotice({
          name: e.payload?.filename ? derivedDisplayName(e.payload.filename) : "",
          done: 0,
          total: e.payload?.total ?? 0,
        });
      }),
      listen("download_progress", (e) => {
        const [done, total] = e.payload;
        // A total of 0 keeps the one known before.
        setNotice((n) => ({ name: n?.name ?? "", done, total: total > 0 ? total : (n?.total ?? 0) }));
      }),
      listen("download_finished", () => setNotice(null)),
    ];
    return () => offs.forEach((off) => void off.then((u) => u()).catch(() => {}));
  }, []);
  return notice;
}

export function DownloadNoticeCard({ notice, onCancel }: { notice: DownloadNotice; onCancel: () => void }) {
  const percent = notice.total > 0 ? Math.round(Math.min(100, (notice.done / notice.total) * 100)) : null;
  const label = percent === null ? mm("models_downloading") : mm("models_downloadingPercent", { progress: percent });
  return (
    <Notification
      className="download-notice"
      data-testid="download-toast"
      role="status"
      withCloseButton={false}
      withBorder
      icon={<Icon icon={IconCloudDownload} size={18} />}
      title={mm("models_downloadingModel")}
    >
      <Stack gap={6}>
        <Text size="sm" className="download-notice-name">
          {notice.name || mm("models_downloadingModel")}
        </Text>
        <Progress.Root size="md" radius="xl">
          <Progress.Section
            value={percent ?? 100}
            animated={percent === null}
            striped={percent === null}
            aria-label={label}
          />
        </Progress.Root>
        <Group justify="space-between" gap="xs" wrap="nowrap">
          <Text size="xs" c="dimmed">
            {label}
          </Text>
          <Button size="compact-sm" variant="default" leftSection={<Icon icon={IconX} size={14} />} onClick={onCancel}>
            {mm("models_cancel")}
          </Button>
        </Group>
      </Stack>
    </Notification>
  );
}

export { NoModelsCard };

export function ModelDownloadsHost() {
  const notice = useDownloadNotice();
  // The default model's download shows in its card, not as a floating notice.
  const card = useStoreSnapshot(() => defaultDownloadStore, defaultDownloadStore.get());
  const [hidden, setHidden] = useState(false);
  useEffect(() => {
    if (notice === null) setHidden(false);
  }, [notice]);
  useEffect(() => {
    void checkModelsAtStart(modelServices(), (file) =>
      toast.error(mm("models_damagedTitle"), {
        description: mm("models_damagedText", { name: derivedDisplayName(file.name) }),
        action: {
          label: mm("models_redownload"),
          onClick: () => void downloadModelFile(null, file.path, modelServices()),
        },
      }),
    );
    setDownloadLinkHandler(
      (link) => void handleDownloadLink(link).catch((e) => console.error("[models] download link failed:", e)),
    );
    return () => setDownloadLinkHandler(null);
  }, []);
  // The card has its row in the frame's layout; only the download notice floats, as a toast does.
  return (
    <>
      <NoModelsCard />
      {notice &&
        !hidden &&
        card.phase !== "running" &&
        createPortal(
          <div className="model-notices">
            <DownloadNoticeCard
              notice={notice}
              onCancel={() => {
                void emit("abort_download");
                setHidden(true);
              }}
            />
          </div>,
          document.body,
        )}
    </>
  );
}
