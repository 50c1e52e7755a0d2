// The main window's side of model files: the model check at start, the download notice, the
// verdict on download links and the "No models installed" prompt.
import { useEffect, useState } from "react";
import { emit, invokePlugin, listen } from "../core/commands";
import { setDownloadLinkHandler } from "../core/launch";
import { setSetting, useSetting } from "../core/settings/store";
import { toast } from "../core/toast";
import { runCatalogInstall } from "./GetModelsPage";
import { checkModelsAtStart, derivedDisplayName, downloadModelFile } from "./installedModels";
import { resolveLinkVerdict, type Verdict } from "./linkVerdict";
import { mm } from "./messages";
import { ask, currentBundledCatalog, modelHosts, modelServices, remoteCatalog } from "./services";
import { reportDownload } from "./ModelsPage";
import { SettingKeys } from "../core/settings/keys";

const TOAST_ID = "model-download";

// The question or message for one verdict; the unverified question defaults to No.
export async function presentVerdict(verdict: Verdict, link: string): Promise<void> {
  const title = mm("models_dialogTitle");
  if (verdict.kind === "refused") {
    const hosts = modelHosts();
    await invokePlugin("dialog", "message", {
      title,
      kind: "error",
      message: mm("models_linkBlocked", { hosts: [hosts.hub, hosts.codeHost].join(mm("models_or")), url: verdict.url ?? link }),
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

export async function handleDownloadLink(link: string): Promise<void> {
  const hosts = modelHosts();
  const verdict = await resolveLinkVerdict(link, currentBundledCatalog().models, [hosts.hub, hosts.codeHost], async () => {
    const remote = await remoteCatalog();
    return remote ? remote.models : null;
  });
  await presentVerdict(verdict, link);
}

function useDownloadToast(): void {
  useEffect(() => {
    let name = "";
    let total = 0;
    const show = (done: number) => {
      const percent = total > 0 ? Math.round(Math.min(100, (done / total) * 100)) : null;
      toast.send(mm("models_downloadingModel"), {
        id: TOAST_ID,
        description: `${name || mm("models_downloadingModel")} — ${percent === null ? mm("models_downloading") : mm("models_downloadingPercent", { progress: percent })}`,
        duration: 0,
        action: { label: mm("models_cancel"), onClick: () => void emit("abort_download") },
      });
    };
    const offs = [
      listen("download_started", (e) => {
        name = e.payload?.filename ? derivedDisplayName(e.payload.filename) : "";
        total = e.payload?.total ?? 0;
        show(0);
      }),
      listen("download_progress", (e) => {
        const [done, t] = e.payload;
        if (t > 0) total = t;
        show(done);
      }),
      listen("download_finished", () => toast.dismiss(TOAST_ID)),
    ];
    return () => offs.forEach((off) => void off.then((u) => u()).catch(() => {}));
  }, []);
}

export function NoModelsCard() {
  const [path] = useSetting<string | null>(SettingKeys.modelPath, null);
  const [dismissed] = useSetting<boolean>(SettingKeys.modelPromptDismissed, false);
  const [running, setRunning] = useState(false);
  useEffect(() => {
    if (dismissed) setSetting(SettingKeys.modelPromptDismissed, false);
  }, [dismissed]);
  if (path || running) return null;
  return (
    <div className="card no-models" role="region" aria-label={mm("models_noModels")}>
      <strong>{mm("models_noModels")}</strong>
      <p>{mm("models_noModelsText")}</p>
      <button
        type="button"
        onClick={async () => {
          setRunning(true);
          try {
            const r = await downloadModelFile(null, null, modelServices());
            if (r.status === "completed") setSetting(SettingKeys.modelPath, r.path);
            if (r.status === "failed") toast.error(mm("models_downloadFailed"), String(r.error));
          } finally {
            setRunning(false);
          }
        }}
      >
        {mm("models_downloadModel")}
      </button>
    </div>
  );
}

export function ModelDownloadsHost() {
  useDownloadToast();
  useEffect(() => {
    void checkModelsAtStart(modelServices(), (file) =>
      toast.error(mm("models_damagedTitle"), {
        description: mm("models_damagedText", { name: derivedDisplayName(file.name) }),
        action: { label: mm("models_redownload"), onClick: () => void downloadModelFile(null, file.path, modelServices()) },
      }),
    );
    setDownloadLinkHandler((link) => void handleDownloadLink(link).catch((e) => console.error("[models] download link failed:", e)));
    return () => setDownloadLinkHandler(null);
  }, []);
  return <NoModelsCard />;
}
