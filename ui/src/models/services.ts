// The models screens' services over the page bridge, the settings copy and the fs plugin.
import { invoke, invokePlugin, listen } from "../core/commands";
import { httpFetch } from "../core/http";
import { fsApi } from "../core/projects/fsClient";
import { SettingKeys } from "../core/settings/keys";
import { getSetting, setSetting } from "../core/settings/store";
import { bundledCatalog } from "./bundledCatalog";
import {
  EMPTY_CATALOG,
  fetchRemoteCatalog,
  loadableCatalog,
  speakerRecognitionAvailable,
  type Catalog,
} from "./catalog";
import { readModelHosts, type ModelHosts } from "./hosts";
import type { HelperProgress, InstallServices } from "./installedModels";
import { toast } from "../core/toast";

export function modelHosts(): ModelHosts {
  return readModelHosts(getSetting<unknown>(SettingKeys.modelHosts, null));
}

// Both catalogues as offered: only models this build's server can load.
export function currentBundledCatalog(): Catalog {
  return loadableCatalog(bundledCatalog(modelHosts())) ?? EMPTY_CATALOG;
}

// Fetched through the shell's http plugin; the time-out's abort ends the backend's request too.
export async function remoteCatalog(): Promise<Catalog | null> {
  const remote = await fetchRemoteCatalog(modelHosts().contentServer, (url, init) => httpFetch(url, init));
  return remote && loadableCatalog(remote);
}

// Whether the speaker switches can do anything in this build (see `speakerRecognitionAvailable`).
export function speakersAvailable(): boolean {
  return speakerRecognitionAvailable(currentBundledCatalog());
}

export function ask(
  message: string,
  options: { title: string; kind: "info" | "warning"; defaultNo?: boolean },
): Promise<boolean> {
  return invokePlugin("dialog", "ask", {
    message,
    title: options.title,
    kind: options.kind,
    ...(options.defaultNo ? { defaultButton: "no" } : {}),
  });
}

export function modelServices(): InstallServices {
  return {
    invoke,
    readDir: (path) => fsApi.readDir(path),
    exists: (path) => fsApi.exists(path),
    ask: (message, options) => ask(message, options),
    getSetting,
    setSetting,
    catalog: currentBundledCatalog,
    listen: (event, handler) => listen(event, (e) => handler(e.payload)),
  };
}

// A helper model's download: the loading notice at 0 % (the download notice shows its progress),
// then "Download complete".
const HELPER_LOADING = "helper-model-download";
export const helperProgress: HelperProgress = {
  loading: (message) => {
    if (message === null) toast.dismiss(HELPER_LOADING);
    else toast.send(message, { id: HELPER_LOADING, description: "0%", duration: 0 }, "info");
  },
  success: (message) => void toast.success(message),
};
