// The link tab on the page bridge: yt-dlp's commands and events, its presence in the local data
// folder, the install question and the loading notice.
import { emit, invoke, invokePlugin, listen } from "../core/commands";
import { t } from "../core/i18n/translate";
import { SettingKeys } from "../core/settings/keys";
import { toast } from "../core/toast";
import { collectPaths } from "../queue/collect";
import type { MainServices } from "../queue/services";
import type { TranscriptionQueue } from "../queue/queue";
import { LinkTab, YTDLP_FILE_NAMES, type LinkServices } from "./linkTab";

const LOADING_ID = "ytdlp-loading";

async function ytdlpPath(): Promise<string | null> {
  const [platform, arch, folder] = await Promise.all([
    invokePlugin("os", "platform"),
    invokePlugin("os", "arch"),
    invokePlugin("path", "resolve_directory", { directory: "appLocalData" }),
  ]);
  const name = YTDLP_FILE_NAMES[`${platform === "darwin" ? "macos" : platform}-${arch}`];
  if (!name || !folder) return null;
  return `${folder.replace(/\/+$/, "")}/${name}`;
}

export function linkServices(services: MainServices, queue: TranscriptionQueue): LinkServices {
  return {
    getSetting: (k) => services.getSetting(k),
    setSetting: (k, v) => services.setSetting(k, v),
    toast: (kind, title, options) => services.toast(kind, title, options),
    openErrorDialog: (m) => services.openErrorDialog(m),
    ask: async (title, message, yes, no) =>
      (await invokePlugin("dialog", "ask", {
        title,
        message,
        kind: "info",
        yesButtonLabel: yes,
        noButtonLabel: no,
      }).catch((e) => {
        console.error("failed to ask:", e);
        return false;
      })) === true,
    ytdlpPresent: async () => {
      try {
        const path = await ytdlpPath();
        return path !== null && (await invokePlugin("fs", "exists", { path }));
      } catch (e) {
        console.error("failed to look for yt-dlp:", e);
        return false;
      }
    },
    latestVersion: () => invoke("get_latest_ytdlp_version"),
    installVersion: async (version) => {
      await invoke("download_ytdlp", { version });
    },
    tempPath: () => invoke("get_temp_path", { ext: "m4a" }),
    downloadAudio: async (url, outPath) => {
      await invoke("download_audio", { url, outPath });
    },
    cancelDownload: () =>
      void emit("ytdlp-cancel").catch((e) => console.error("failed to cancel the link download:", e)),
    onProgress: (fn) => {
      const off = listen("ytdlp-progress", (e) => fn(e.payload));
      return () => void off.then((u) => u()).catch(() => {});
    },
    loading: (message, percent = 0) => {
      if (message === null) toast.dismiss(LOADING_ID);
      else toast.send(message, { id: LOADING_ID, description: `${Math.round(percent)}%`, duration: 0 }, "info");
    },
    enqueueFetched: async (paths) => {
      const advanced = services.getSetting<{ includeSubFolders?: boolean }>(SettingKeys.advancedOptions) ?? {};
      const entries = await collectPaths(paths, "url", advanced.includeSubFolders === true, () => {});
      if (entries.length > 0) queue.enqueue(entries);
    },
    now: () => Date.now(),
    t,
  };
}

// One tab per session: its list and a running fetch outlive switches between the home panels.
const tabs = new WeakMap<TranscriptionQueue, LinkTab>();
export function linkTabFor(services: MainServices, queue: TranscriptionQueue): LinkTab {
  let tab = tabs.get(queue);
  if (!tab) {
    tab = new LinkTab(linkServices(services, queue));
    tabs.set(queue, tab);
  }
  return tab;
}
