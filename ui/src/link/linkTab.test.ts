import { describe, expect, it, vi } from "vitest";
import { SettingKeys } from "../core/settings/keys";
import {
  FALLBACK_YTDLP_VERSION,
  isNewerVersion,
  LinkTab,
  parseLinks,
  UPDATE_CHECK_INTERVAL_MS,
  type LinkServices,
} from "./linkTab";

const DAY = 24 * 60 * 60 * 1000;
const NOW = 1_800_000_000_000;

interface Toasted {
  kind: string;
  title: string;
  description?: string;
  duration?: number;
  action?: { label: string; onClick: () => void };
  onClose?: () => void;
}

// A scripted page around the tab: settings in a map, the backend's answers by function.
function harness(settings: Record<string, unknown> = {}, over: Partial<LinkServices> = {}) {
  const values = new Map<string, unknown>(Object.entries(settings));
  const toasts: Toasted[] = [];
  const dialogs: string[] = [];
  const loading: (string | null)[] = [];
  const enqueued: string[][] = [];
  const asked: string[] = [];
  const installed: string[] = [];
  const fetched: { url: string; outPath: string }[] = [];
  let progress: ((v: unknown) => void) | null = null;
  let temp = 0;
  const s: LinkServices = {
    getSetting: <T>(k: string) => values.get(k) as T | undefined,
    setSetting: (k, v) => void values.set(k, v),
    toast: (kind, title, options) => void toasts.push({ kind, title, ...options }),
    openErrorDialog: (m) => void dialogs.push(m),
    ask: async (title) => {
      asked.push(title);
      return true;
    },
    ytdlpPresent: async () => true,
    latestVersion: async () => "2026.09.01",
    installVersion: async (v) => void installed.push(v),
    tempPath: async () => `/staging/t${++temp}.m4a`,
    downloadAudio: async (url, outPath) => void fetched.push({ url, outPath }),
    cancelDownload: () => {},
    onProgress: (fn) => {
      progress = fn;
      return () => (progress = null);
    },
    loading: (m) => void loading.push(m),
    enqueueFetched: async (paths) => void enqueued.push(paths),
    now: () => NOW,
    t: (english, vars) => english.replace(/\{(\w+)\}/g, (_, k: string) => String(vars?.[k] ?? `{${k}}`)),
    ...over,
  };
  const tab = new LinkTab(s);
  return {
    tab,
    s,
    values,
    toasts,
    dialogs,
    loading,
    enqueued,
    asked,
    installed,
    fetched,
    progress: (v: unknown) => progress?.(v),
  };
}

describe("link parsing", () => {
  it.each([
    [
      "two words and two links",
      "hello https://a.example/1 world http://b.example/2",
      ["https://a.example/1", "http://b.example/2"],
      ["hello", "world"],
    ],
    ["repeats", "https://a.example/1 https://a.example/1", ["https://a.example/1"], []],
    [
      "other schemes are words",
      "ftp://a.example/x mailto:x@y.z javascript:alert(1)",
      [],
      ["ftp://a.example/x", "mailto:x@y.z", "javascript:alert(1)"],
    ],
    ["no scheme is no link", "www.example.com/watch", [], ["www.example.com/watch"]],
    ["white space of any kind", "\n\thttps://a.example/1\r\n  ", ["https://a.example/1"], []],
    ["capitals", "HTTPS://A.EXAMPLE/X", ["HTTPS://A.EXAMPLE/X"], []],
    ["empty", "   ", [], []],
  ])("%s", (_why, text, links, rest) => {
    expect(parseLinks(text)).toEqual({ links, rest });
  });

  it("queueing keeps the words in the input and lists the links once", () => {
    const h = harness();
    h.tab.setAudioUrl("see https://a.example/1 and https://b.example/2");
    h.tab.queueLinks();
    expect(h.tab.getState()).toMatchObject({
      audioUrl: "see and",
      queuedLinks: ["https://a.example/1", "https://b.example/2"],
    });
    h.tab.setAudioUrl("https://a.example/1 https://c.example/3");
    expect(h.tab.getState().pendingLinks).toEqual([
      "https://a.example/1",
      "https://b.example/2",
      "https://c.example/3",
    ]);
    h.tab.queueLinks();
    expect(h.tab.getState().queuedLinks).toEqual(["https://a.example/1", "https://b.example/2", "https://c.example/3"]);
    h.tab.removeQueuedLink("https://b.example/2");
    expect(h.tab.getState().queuedLinks).toEqual(["https://a.example/1", "https://c.example/3"]);
    h.tab.setAudioUrl("no links here");
    h.tab.queueLinks();
    expect(h.tab.getState().audioUrl).toBe("no links here");
  });

  it.each([
    [
      "two words and two links into an empty input",
      "",
      "one https://a.example/1 two https://b.example/2",
      true,
      "one two",
      ["https://a.example/1", "https://b.example/2"],
    ],
    ["a single link is an ordinary paste", "", "https://a.example/1", false, "", []],
    [
      "the input's own text is kept",
      "mine",
      "https://a.example/1 https://b.example/2",
      true,
      "mine",
      ["https://a.example/1", "https://b.example/2"],
    ],
    ["a repeated link counts once", "", "https://a.example/1 https://a.example/1", false, "", []],
  ])("paste: %s", (_why, before, pasted, taken, input, queued) => {
    const h = harness();
    h.tab.setAudioUrl(before);
    expect(h.tab.paste(pasted)).toBe(taken);
    expect(h.tab.getState().audioUrl).toBe(input);
    expect(h.tab.getState().queuedLinks).toEqual(queued);
  });
});

describe("version order", () => {
  it.each([
    ["2026.09.01", "2026.08.19", true],
    ["2026.08.19", "2026.08.19", false],
    ["2026.08.19", "2026.09.01", false],
    ["2026.08.19.1", "2026.08.19", true],
    ["2026.08.19", "2026.08.19.0", false],
    ["2026.10.01", "2026.9.30", true],
    ["2026.08.19", null, true],
    ["2026.08.19", "", true],
    ["2026.08.19", "nightly", true],
    ["nightly", "2026.08.19", false],
    ["nightly", null, false],
    ["2026.08.x", "2020.01.01", false],
  ])("%s newer than %s: %s", (a, b, newer) => {
    expect(isNewerVersion(a, b)).toBe(newer);
  });
});

describe("update check", () => {
  const base = { [SettingKeys.ytDlpVersion]: "2026.08.19", [SettingKeys.ytDlpLastUpdateCheck]: 0 };
  it.each([
    ["weekly check offers a newer release", base, false, true],
    ["checks switched off", { ...base, [SettingKeys.shouldCheckYtDlpVersion]: false }, false, false],
    ["checks switched off, even forced", { ...base, [SettingKeys.shouldCheckYtDlpVersion]: false }, true, false],
    ["checked six days ago", { ...base, [SettingKeys.ytDlpLastUpdateCheck]: NOW - 6 * DAY }, false, false],
    [
      "checked a week ago",
      { ...base, [SettingKeys.ytDlpLastUpdateCheck]: NOW - UPDATE_CHECK_INTERVAL_MS },
      false,
      true,
    ],
    ["checked six days ago, forced", { ...base, [SettingKeys.ytDlpLastUpdateCheck]: NOW - 6 * DAY }, true, true],
    [
      "declined release is not offered again",
      { ...base, [SettingKeys.ytDlpDeclinedVersion]: "2026.09.01" },
      false,
      false,
    ],
    [
      "a release newer than the declined one is",
      { ...base, [SettingKeys.ytDlpDeclinedVersion]: "2026.08.25" },
      false,
      true,
    ],
    [
      "a forced check offers the declined one",
      { ...base, [SettingKeys.ytDlpDeclinedVersion]: "2026.09.01" },
      true,
      true,
    ],
    ["already on the latest", { ...base, [SettingKeys.ytDlpVersion]: "2026.09.01" }, false, false],
    ["no installed version counts as older", { [SettingKeys.ytDlpVersion]: null }, false, true],
  ])("%s", async (_why, settings, force, offered) => {
    const h = harness(settings);
    await h.tab.checkForUpdates(force);
    expect(h.toasts.map((x) => x.title)).toEqual(offered ? ["A new yt-dlp version is available"] : []);
    if (offered) {
      expect(h.toasts[0].description).toBe(
        force
          ? "The download failed. Updating yt-dlp to 2026.09.01 usually fixes links that stopped working."
          : "Version 2026.09.01 is out. Updating usually fixes links that stopped working.",
      );
      expect(h.toasts[0].duration).toBe(3000);
    }
  });

  it("records the check only when the release answered", async () => {
    const failing = harness(base, { latestVersion: async () => Promise.reject("offline") });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await failing.tab.checkForUpdates(false);
    expect(failing.values.get(SettingKeys.ytDlpLastUpdateCheck)).toBe(0);
    expect(failing.toasts).toEqual([]);
    const answered = harness({ ...base, [SettingKeys.ytDlpVersion]: "2026.09.01" });
    await answered.tab.checkForUpdates(false);
    expect(answered.values.get(SettingKeys.ytDlpLastUpdateCheck)).toBe(NOW);
  });

  it("a toast closed without its action declines the release; its action installs it", async () => {
    const h = harness(base);
    await h.tab.checkForUpdates(false);
    h.toasts[0].onClose?.();
    expect(h.values.get(SettingKeys.ytDlpDeclinedVersion)).toBe("2026.09.01");

    const u = harness({ ...base, [SettingKeys.ytDlpDeclinedVersion]: "2026.08.20" });
    await u.tab.checkForUpdates(false);
    expect(u.toasts[0].action?.label).toBe("update now");
    u.toasts[0].action?.onClick();
    await vi.waitFor(() => expect(u.values.get(SettingKeys.ytDlpVersion)).toBe("2026.09.01"));
    expect(u.installed).toEqual(["2026.09.01"]);
    expect(u.values.get(SettingKeys.ytDlpDeclinedVersion)).toBeNull();
    expect(u.values.get(SettingKeys.ytDlpLastUpdateCheck)).toBe(NOW);
  });
});

describe("switching to the link tab", () => {
  it.each([
    ["present: the weekly check runs", true, true, "2026.09.01", undefined, null, "link"],
    ["absent, declined: nothing installed", false, false, "2026.09.01", undefined, null, undefined],
    ["absent: the latest release", false, true, "2026.09.01", undefined, "2026.09.01", "link"],
    ["absent, no answer: the stored version", false, true, null, "2026.05.01", "2026.05.01", "link"],
    ["absent, no answer, nothing stored: the fall-back", false, true, null, undefined, FALLBACK_YTDLP_VERSION, "link"],
  ])("%s", async (_why, present, accept, latest, stored, install, homeTab) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const h = harness(stored ? { [SettingKeys.ytDlpVersion]: stored } : { [SettingKeys.ytDlpVersion]: "2026.08.19" }, {
      ytdlpPresent: async () => present,
      ask: async () => accept,
      latestVersion: async () => (latest ? latest : Promise.reject("offline")),
    });
    await h.tab.switchToLinkTab();
    expect(h.installed).toEqual(install ? [install] : []);
    expect(h.values.get(SettingKeys.homeTab)).toBe(homeTab);
    if (present) expect(h.toasts.map((x) => x.title)).toEqual(["A new yt-dlp version is available"]);
    if (install) {
      expect(h.loading).toEqual(["Downloading yt-dlp", null]);
      expect(h.values.get(SettingKeys.ytDlpVersion)).toBe(install);
    }
  });

  it("a failed install shows its error and leaves the tab setting alone; a second switch asks again", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let asks = 0;
    const h = harness(
      {},
      {
        ytdlpPresent: async () => false,
        ask: async () => (++asks, true),
        installVersion: async () => Promise.reject("Failed to download SHA2-256SUMS for yt-dlp"),
      },
    );
    await h.tab.switchToLinkTab();
    expect(h.dialogs).toEqual(["Failed to download SHA2-256SUMS for yt-dlp"]);
    expect(h.loading).toEqual(["Downloading yt-dlp", null]);
    expect(h.values.get(SettingKeys.homeTab)).toBeUndefined();
    expect(h.values.get(SettingKeys.ytDlpVersion)).toBeUndefined();
    await h.tab.switchToLinkTab();
    expect(asks).toBe(2);
  });

  it("a second switch while one runs returns at once", async () => {
    let release: (v: boolean) => void = () => {};
    const h = harness({}, { ytdlpPresent: () => new Promise<boolean>((r) => (release = r)) });
    const first = h.tab.switchToLinkTab();
    await h.tab.switchToLinkTab();
    release(true);
    await first;
    expect(h.values.get(SettingKeys.homeTab)).toBe("link");
  });
});

describe("fetching links", () => {
  it("fetches each pending link once, in order, and queues the files", async () => {
    const h = harness();
    h.tab.setAudioUrl("https://a.example/1");
    h.tab.queueLinks();
    h.tab.setAudioUrl("words https://a.example/1 https://b.example/2");
    await h.tab.downloadAudio();
    expect(h.fetched).toEqual([
      { url: "https://a.example/1", outPath: "/staging/t1.m4a" },
      { url: "https://b.example/2", outPath: "/staging/t2.m4a" },
    ]);
    expect(h.enqueued).toEqual([["/staging/t1.m4a", "/staging/t2.m4a"]]);
    expect(h.values.get(SettingKeys.homeTab)).toBe("file");
    expect(h.tab.getState()).toMatchObject({
      audioUrl: "words",
      queuedLinks: [],
      downloadingAudio: false,
      batch: null,
      ytdlpProgress: null,
    });
  });

  it("shows the batch and a progress that only grows, restarting with each link", async () => {
    const seen: { index: number; progress: number | null }[] = [];
    const steps: Record<string, unknown[]> = {
      "https://a.example/1": [10.2, 5, 50, "x", null, 99.1],
      "https://b.example/2": [3],
    };
    const h: ReturnType<typeof harness> = harness(
      {},
      {
        downloadAudio: async (url) => {
          for (const v of steps[url]) h.progress(v);
          seen.push({ index: h.tab.getState().batch!.index, progress: h.tab.getState().ytdlpProgress });
        },
      },
    );
    h.tab.setAudioUrl("https://a.example/1 https://b.example/2");
    await h.tab.downloadAudio();
    expect(seen).toEqual([
      { index: 0, progress: 100 },
      { index: 1, progress: 3 },
    ]);
  });

  it.each([
    [
      "all fail: one dialog with a block per link and a forced check",
      ["fail", "fail"],
      0,
      "https://a.example/1\nno video\n\nhttps://b.example/2\nno video",
      null,
      true,
    ],
    [
      "some fail: the others are queued, a warning lists the failed",
      ["ok", "fail"],
      1,
      null,
      "1 of 2 links could not be downloaded",
      false,
    ],
  ])("%s", async (_why, outcome, queuedCount, dialog, warning, forcedCheck) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let latestAsked = 0;
    let n = 0;
    const h = harness(
      { [SettingKeys.ytDlpVersion]: "2026.08.19", [SettingKeys.ytDlpLastUpdateCheck]: NOW },
      {
        downloadAudio: async () => (outcome[n++] === "fail" ? Promise.reject("no video") : undefined),
        latestVersion: async () => (++latestAsked, "2026.09.01"),
      },
    );
    h.tab.setAudioUrl("https://a.example/1 https://b.example/2");
    await h.tab.downloadAudio();
    expect(h.enqueued.flat()).toHaveLength(queuedCount);
    expect(h.dialogs).toEqual(dialog ? [dialog] : []);
    const warnings = h.toasts.filter((x) => x.kind === "warning");
    expect(warnings.map((x) => x.title)).toEqual(warning ? [warning] : []);
    if (warning) {
      expect(warnings[0].description).toBe("https://b.example/2");
      expect(warnings[0].duration).toBe(10000);
    }
    expect(latestAsked).toBe(forcedCheck ? 1 : 0);
    if (forcedCheck) expect(h.toasts.map((x) => x.title)).toContain("A new yt-dlp version is available");
  });

  it("cancel stops the batch and drops the file of the stopped run", async () => {
    const cancels: number[] = [];
    const h: ReturnType<typeof harness> = harness(
      {},
      {
        downloadAudio: async (url) => {
          if (url.endsWith("/1")) h.tab.cancelYtDlpDownload();
        },
        cancelDownload: () => void cancels.push(1),
      },
    );
    h.tab.setAudioUrl("https://a.example/1 https://b.example/2");
    await h.tab.downloadAudio();
    expect(cancels).toEqual([1]);
    expect(h.fetched).toEqual([]);
    expect(h.enqueued).toEqual([]);
    expect(h.dialogs).toEqual([]);
    expect(h.tab.getState()).toMatchObject({ downloadingAudio: false, batch: null });
    // The next batch starts afresh.
    h.tab.setAudioUrl("https://c.example/3");
    await h.tab.downloadAudio();
    expect(h.enqueued).toEqual([["/staging/t2.m4a"]]);
  });

  it("nothing pending does nothing", async () => {
    const h = harness();
    h.tab.setAudioUrl("just words");
    await h.tab.downloadAudio();
    expect(h.tab.getState().downloadingAudio).toBe(false);
    expect(h.fetched).toEqual([]);
  });
});
