// The link tab's logic: links parsed from pasted text, their fetch through yt-dlp one by one, and
// yt-dlp itself (installed on demand, checked weekly for a newer release, declined versions kept).
import { SettingKeys } from "../core/settings/keys";
import type { ToastKind, ToastOptions } from "../core/toast";

export const FALLBACK_YTDLP_VERSION = "2026.08.19";
export const UPDATE_CHECK_INTERVAL_MS = 7 * 24 * 60 * 60 * 1000;

// The file the backend installs in the local data folder, by platform and processor.
export const YTDLP_FILE_NAMES: Record<string, string> = {
  "windows-x86_64": "yt-dlp.exe",
  "windows-aarch64": "yt-dlp_arm64.exe",
  "linux-x86_64": "yt-dlp_linux",
  "linux-aarch64": "yt-dlp_linux_aarch64",
  "macos-x86_64": "yt-dlp_macos",
  "macos-aarch64": "yt-dlp_macos",
};

const unique = (items: string[]) => [...new Set(items)];

function isWebLink(token: string): boolean {
  try {
    const u = new URL(token);
    return u.protocol === "http:" || u.protocol === "https:";
  } catch {
    return false;
  }
}

// Links (without repeats) and the other tokens of a text split at white space.
export function parseLinks(text: string): { links: string[]; rest: string[] } {
  const links: string[] = [];
  const rest: string[] = [];
  for (const token of text.split(/\s+/).filter(Boolean)) (isWebLink(token) ? links : rest).push(token);
  return { links: unique(links), rest };
}

// Whether version `a` is newer than `b`: a part that is no number makes `a` never newer and
// `b` always older; missing parts count as 0.
export function isNewerVersion(a: string, b: string | null | undefined): boolean {
  const parts = (v: string) => v.split(".").map((p) => (/^\d+$/.test(p) ? Number(p) : NaN));
  const pa = parts(a);
  if (pa.some(Number.isNaN)) return false;
  if (!b) return true;
  const pb = parts(b);
  if (pb.some(Number.isNaN)) return true;
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? 0;
    const y = pb[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}

export interface LinkBatch {
  index: number;
  total: number;
  url: string;
}

export interface LinkState {
  audioUrl: string;
  queuedLinks: string[];
  pendingLinks: string[];
  downloadingAudio: boolean;
  ytdlpProgress: number | null;
  batch: LinkBatch | null;
}

// What the tab needs from the page: the backend, settings, notices and the queue.
export interface LinkServices {
  getSetting<T = unknown>(key: string): T | undefined;
  setSetting(key: string, value: unknown): void | Promise<void>;
  toast(kind: ToastKind, title: string, options?: ToastOptions): void;
  openErrorDialog(message: string): void;
  ask(title: string, message: string, yes: string, no: string): Promise<boolean>;
  ytdlpPresent(): Promise<boolean>;
  latestVersion(): Promise<string>;
  installVersion(version: string): Promise<void>;
  tempPath(): Promise<string>;
  downloadAudio(url: string, outPath: string): Promise<void>;
  cancelDownload(): void;
  onProgress(fn: (percent: unknown) => void): () => void;
  // The loading indicator: a message and a percentage, or null to close it.
  loading(message: string | null, percent?: number): void;
  // Queues fetched files with the source "url".
  enqueueFetched(paths: string[]): Promise<void>;
  now(): number;
  t(english: string, vars?: Record<string, string | number>): string;
}

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export class LinkTab {
  private state: LinkState = {
    audioUrl: "",
    queuedLinks: [],
    pendingLinks: [],
    downloadingAudio: false,
    ytdlpProgress: null,
    batch: null,
  };
  private listeners = new Set<() => void>();
  private cancelled = false;
  private switching = false;
  private offProgress: () => void;

  constructor(private readonly s: LinkServices) {
    this.offProgress = s.onProgress((value) => {
      if (!this.state.batch || typeof value !== "number" || !Number.isFinite(value)) return;
      // The bar only grows while one link is fetched.
      const shown = Math.ceil(value);
      if (shown > (this.state.ytdlpProgress ?? 0)) this.update({ ytdlpProgress: shown });
    });
  }

  dispose(): void {
    this.offProgress();
    this.listeners.clear();
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getState = (): LinkState => this.state;

  private update(patch: Partial<Omit<LinkState, "pendingLinks">>): void {
    const next = { ...this.state, ...patch };
    next.pendingLinks = unique([...next.queuedLinks, ...parseLinks(next.audioUrl).links]);
    this.state = next;
    for (const l of [...this.listeners]) l();
  }

  setAudioUrl(text: string): void {
    this.update({ audioUrl: text });
  }

  queueLinks(text: string = this.state.audioUrl): void {
    const { links, rest } = parseLinks(text);
    if (links.length === 0) return;
    this.update({ queuedLinks: unique([...this.state.queuedLinks, ...links]), audioUrl: rest.join(" ") });
  }

  removeQueuedLink(url: string): void {
    this.update({ queuedLinks: this.state.queuedLinks.filter((l) => l !== url) });
  }

  // Answers true when the paste was taken over: two or more links go to the list at once.
  paste(pasted: string): boolean {
    if (parseLinks(pasted).links.length < 2) return false;
    this.queueLinks(`${this.state.audioUrl} ${pasted}`);
    return true;
  }

  async switchToLinkTab(): Promise<void> {
    if (this.switching) return;
    this.switching = true;
    try {
      if (await this.s.ytdlpPresent()) {
        await this.s.setSetting(SettingKeys.homeTab, "link");
        await this.checkForUpdates(false);
        return;
      }
      const t = this.s.t;
      const yes = await this.s.ask(
        t("Install yt-dlp"),
        t("Do you want to install yt-dlp which is used for downloading audio from popular websites?"),
        t("Install Now"),
        t("Cancel"),
      );
      if (!yes) return;
      let latest: string | null = null;
      try {
        latest = await this.s.latestVersion();
      } catch (e) {
        console.error("Failed to fetch latest yt-dlp version", e);
      }
      const version = latest || this.s.getSetting<string | null>(SettingKeys.ytDlpVersion) || FALLBACK_YTDLP_VERSION;
      if (await this.install(version)) await this.s.setSetting(SettingKeys.homeTab, "link");
    } finally {
      this.switching = false;
    }
  }

  async install(version: string): Promise<boolean> {
    this.s.loading(this.s.t("Downloading yt-dlp"), 0);
    try {
      await this.s.installVersion(version);
      await this.s.setSetting(SettingKeys.ytDlpVersion, version);
      await this.s.setSetting(SettingKeys.ytDlpDeclinedVersion, null);
      await this.s.setSetting(SettingKeys.ytDlpLastUpdateCheck, this.s.now());
      this.s.loading(null);
      return true;
    } catch (e) {
      console.error("failed to install yt-dlp:", e);
      this.s.loading(null);
      this.s.openErrorDialog(errorText(e));
      return false;
    }
  }

  async checkForUpdates(force: boolean): Promise<void> {
    const s = this.s;
    if (s.getSetting<boolean>(SettingKeys.shouldCheckYtDlpVersion) === false) return;
    const last = Number(s.getSetting<number>(SettingKeys.ytDlpLastUpdateCheck) ?? 0) || 0;
    if (!force && s.now() - last < UPDATE_CHECK_INTERVAL_MS) return;
    let latest: string;
    try {
      latest = await s.latestVersion();
    } catch (e) {
      console.error("Failed to fetch latest yt-dlp version", e);
      return;
    }
    await s.setSetting(SettingKeys.ytDlpLastUpdateCheck, s.now());
    if (!isNewerVersion(latest, s.getSetting<string | null>(SettingKeys.ytDlpVersion))) return;
    if (!force && !isNewerVersion(latest, s.getSetting<string | null>(SettingKeys.ytDlpDeclinedVersion))) return;
    const text = force
      ? s.t("The download failed. Updating yt-dlp to {version} usually fixes links that stopped working.", {
          version: latest,
        })
      : s.t("Version {version} is out. Updating usually fixes links that stopped working.", { version: latest });
    s.toast("info", s.t("A new yt-dlp version is available"), {
      description: text,
      duration: 3000,
      action: { label: s.t("update now"), onClick: () => void this.install(latest) },
      // Closed without its action, by the user or by time: that release is declined.
      onClose: () => void s.setSetting(SettingKeys.ytDlpDeclinedVersion, latest),
    });
  }

  async downloadAudio(): Promise<void> {
    const links = this.state.pendingLinks;
    if (links.length === 0 || this.state.downloadingAudio) return;
    this.cancelled = false;
    this.update({ audioUrl: parseLinks(this.state.audioUrl).rest.join(" "), queuedLinks: [], downloadingAudio: true });
    const fetched: string[] = [];
    const failed: { url: string; error: string }[] = [];
    try {
      for (let index = 0; index < links.length; index++) {
        if (this.cancelled) break;
        const url = links[index];
        this.update({ batch: { index, total: links.length, url }, ytdlpProgress: 0 });
        try {
          const outPath = await this.s.tempPath();
          await this.s.downloadAudio(url, outPath);
          // A run stopped by "Cancel" leaves nothing to queue.
          if (this.cancelled) break;
          fetched.push(outPath);
        } catch (e) {
          console.error(`download failed for ${url}`, e);
          failed.push({ url, error: errorText(e) });
        }
      }
    } finally {
      this.cancelled = false;
      this.update({ downloadingAudio: false, ytdlpProgress: null, batch: null });
    }
    if (fetched.length > 0) {
      try {
        await this.s.setSetting(SettingKeys.homeTab, "file");
        await this.s.enqueueFetched(fetched);
      } catch (e) {
        console.error("failed to queue the fetched audio:", e);
        this.s.openErrorDialog(errorText(e));
      }
    }
    if (failed.length === 0) return;
    if (fetched.length === 0) {
      this.s.openErrorDialog(failed.map((f) => `${f.url}\n${f.error}`).join("\n\n"));
      await this.checkForUpdates(true);
    } else {
      this.s.toast(
        "warning",
        this.s.t("{count} of {total} links could not be downloaded", { count: failed.length, total: links.length }),
        {
          description: failed.map((f) => f.url).join("\n"),
          duration: 10000,
        },
      );
    }
  }

  cancelYtDlpDownload(): void {
    this.cancelled = true;
    this.s.cancelDownload();
  }
}
