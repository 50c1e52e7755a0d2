// Installing a catalogue model and reporting a download: shared by the model screens and the
// window's download host, which must not carry the screens into the start of the window.
import { downloadFailure } from "../core/failures";
import { getSetting, setSetting } from "../core/settings/store";
import { SettingKeys } from "../core/settings/keys";
import { toast } from "../core/toast";
import type { CatalogModel } from "./catalog";
import { installCatalogModel, selectModel, type ModelDownloadResult } from "./installedModels";
import { mm } from "./messages";
import { modelServices } from "./services";

// `onError` gets the failure's text and what trying again does.
export async function runCatalogInstall(
  model: CatalogModel,
  onError: (text: string, retry: () => void) => void,
): Promise<void> {
  try {
    const r = await installCatalogModel(model, modelServices());
    if (r.status === "offline") toast.error(mm("models_noConnection"));
    if (r.status === "installed") {
      const names = getSetting<Record<string, string>>(SettingKeys.modelDisplayNames, {}) ?? {};
      setSetting(SettingKeys.modelDisplayNames, { ...names, [r.path]: model.name });
      await selectModel(r.path, modelServices());
      toast.success(mm("models_installedToast", { name: model.name }));
    }
  } catch (error) {
    console.error("[models] install failed:", error);
    onError(String(error), () => void runCatalogInstall(model, onError));
  }
}

// What the section's own downloads (link, re-download) show.
export function reportDownload(r: ModelDownloadResult, reload: () => void): void {
  if (r.status === "busy") return void toast.info(mm("models_downloading"));
  if (r.status === "failed")
    return void toast.error(mm("models_downloadFailed"), downloadFailure(String(r.error)).sentence);
  if (r.status === "completed") modelServices().setSetting(SettingKeys.modelPath, r.path);
  reload();
}
