// Settings > Models: the selected model, hardware, damaged files, the model library and the
// "Get models" page.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, invokePlugin, listen , type GpuDevice } from "../core/commands";
import { useErrorDialog } from "../core/errorDialog";
import { useSetting } from "../core/settings/store";
import { toast } from "../core/toast";
import { GetModelsPage, useCatalogDownload } from "./GetModelsPage";
import {
  displayNameFor,
  downloadModelFile,
  listModelFiles,
  selectModel,
  type ModelDownloadResult,
  type ModelFile,
} from "./installedModels";
import { mm } from "./messages";
import { modelServices } from "./services";
import { MODELS_FOLDER_KEY, SettingKeys } from "../core/settings/keys";

// What the section's own downloads (link, re-download) show.
export function reportDownload(r: ModelDownloadResult, reload: () => void): void {
  if (r.status === "busy") return void toast.info(mm("models_downloading"));
  if (r.status === "failed") return void toast.error(mm("models_downloadFailed"), String(r.error));
  if (r.status === "completed") modelServices().setSetting(SettingKeys.modelPath, r.path);
  reload();
}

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
      if (!current || !valid.some((x) => x.path === current)) s.setSetting(SettingKeys.modelPath, valid[0]?.path ?? null);
    } catch (error) {
      console.error("failed to read the models folder:", error);
    }
  }, []);

  useEffect(() => {
    void (async () => {
      try {
        const f = await invoke("get_models_folder");
        await invoke("cleanup_partial_downloads", { folder: f }).catch((e) => console.error("failed to clean up partial downloads:", e));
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
  const openError = (text: string) => setErrorDialog({ open: true, log: text });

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

  return (
    <section className="settings-models" data-page="models">
      <h2>{mm("models_title")}</h2>
      <div className="row">
        <label>
          {mm("models_select")}
          <select
            value={selected ?? ""}
            onFocus={() => void reload()}
            onChange={(e) => void selectModel(e.target.value, modelServices()).catch((err) => console.error(err))}
          >
            {!selected && <option value="" />}
            {valid.map((f) => (
              <option key={f.path} value={f.path}>{displayNameFor(f.path, names)}</option>
            ))}
          </select>
        </label>
        <button type="button" disabled={!selected} onClick={() => selected && void invoke("open_path", { path: selected }).catch(console.error)}>
          {mm("models_showInFolder")}
        </button>
        {selected && renaming === null && (
          <button type="button" onClick={() => setRenaming(displayNameFor(selected, names))}>{mm("models_rename")}</button>
        )}
        {selected && renaming !== null && (
          <span>
            <input
              aria-label={mm("models_rename")}
              value={renaming}
              autoFocus
              onChange={(e) => setRenaming(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && renaming.trim()) {
                  setNames({ ...(names ?? {}), [selected]: renaming.trim() });
                  setRenaming(null);
                }
                if (e.key === "Escape") setRenaming(null);
              }}
            />
            <button
              type="button"
              onClick={() => {
                if (renaming.trim()) setNames({ ...(names ?? {}), [selected]: renaming.trim() });
                setRenaming(null);
              }}
            >
              {mm("models_save")}
            </button>
            <button type="button" onClick={() => setRenaming(null)}>{mm("models_cancel")}</button>
          </span>
        )}
      </div>

      <h3>{mm("models_hardware")}</h3>
      <label>
        <input type="checkbox" checked={noGpu} onChange={(e) => setNoGpu(e.target.checked)} /> {mm("models_cpuOnly")}
        <small> {mm("models_cpuOnlyHint")}</small>
      </label>
      {!noGpu && (
        <label>
          {mm("models_gpuDevice")}
          {gpus.length > 0 ? (
            <select value={gpuDevice ?? "auto"} onChange={(e) => setGpuDevice(e.target.value === "auto" ? null : Number(e.target.value))}>
              <option value="auto">{mm("models_auto")}</option>
              {gpus.map((g) => (
                <option key={g.index} value={g.index}>{g.description}</option>
              ))}
            </select>
          ) : (
            <input
              type="number"
              min={-1}
              max={16}
              // Automatic choice (stored null, or -1 typed) reads "Auto".
              placeholder={mm("models_auto")}
              aria-label={mm("models_gpuDevice")}
              value={gpuDevice ?? ""}
              onChange={(e) => {
                const n = e.target.value === "" ? -1 : Number(e.target.value);
                setGpuDevice(Number.isInteger(n) && n >= 0 ? n : null);
              }}
            />
          )}
        </label>
      )}

      {damaged.length > 0 && (
        <>
          <h3>{mm("models_damagedTitle")}</h3>
          <ul>
            {damaged.map((f) => (
              <li key={f.path}>
                <strong>{displayNameFor(f.path, names)}</strong>
                <p>{mm("models_damagedText", { name: displayNameFor(f.path, names) })}</p>
                <button
                  type="button"
                  onClick={async () => reportDownload(await downloadModelFile(null, f.path, modelServices()), () => void reload())}
                >
                  {mm("models_redownload")}
                </button>
                <button type="button" onClick={() => void invoke("open_path", { path: f.path }).catch(console.error)}>
                  {mm("models_showInFolder")}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}

      <h3>{mm("models_library")}</h3>
      <button type="button" onClick={() => setPage("get")}>
        {mm("models_getModels")}
        <small>
          {" "}
          {catalogDownload.active
            ? `${catalogDownload.active.name} · ${Math.round(catalogDownload.active.progress ?? loadingPercent ?? 0)}%`
            : mm("models_browse")}
        </small>
      </button>
      <div className="row">
        <input
          ref={linkField}
          placeholder={mm("models_pasteLink")}
          aria-label={mm("models_pasteLink")}
          value={link}
          onChange={(e) => setLink(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void downloadLink()}
        />
        <button type="button" disabled={link.trim() === ""} onClick={() => void downloadLink()}>
          {mm("models_downloadModel")}
        </button>
      </div>
      <div className="row">
        <button type="button" disabled={!folder} onClick={() => folder && void invoke("open_path", { path: folder }).catch(console.error)}>
          {mm(MODELS_FOLDER_KEY)}
        </button>
        <button
          type="button"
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
        </button>
      </div>
    </section>
  );
}
