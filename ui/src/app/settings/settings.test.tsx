import { act, render } from "@testing-library/react";
import { setBridge } from "../../core/bridge";
import { createFakeBridge, putEntryBlock, type FakeBridge } from "../../core/fakeBridge";
import { LOCALE_STORAGE_KEY, resetLocaleForTests } from "../../core/i18n/locales";
import { MIGRATION_VERSION_KEY, runMigrations } from "./migrations";
import { PreferenceProvider, usePreference, type Preference } from "./PreferenceProvider";
import { getSetting, loadSettings, setSetting, subscribeSetting } from "../../core/settings/store";

// A store plugin over a plain object, as the shell answers it.
function fakeStore(bridge: FakeBridge, file: Record<string, unknown> = {}, opts: { fail?: boolean } = {}) {
  const data = { ...file };
  const h = (cmd: string, fn: (a: Record<string, unknown>) => unknown) =>
    bridge.handle(`plugin:store|${cmd}`, (a) => {
      if (opts.fail) throw "store unavailable";
      return fn(a);
    });
  h("load", () => null);
  h("entries", () => Object.entries(data));
  h("get", (a) => [data[a.key as string] ?? null, (a.key as string) in data]);
  h("set", (a) => {
    data[a.key as string] = a.value;
  });
  h("delete", (a) => delete data[a.key as string]);
  h("clear", () => {
    for (const k of Object.keys(data)) delete data[k];
  });
  h("save", () => null);
  return data;
}

let bridge: FakeBridge;
beforeEach(() => {
  localStorage.clear();
  resetLocaleForTests();
  bridge = createFakeBridge();
  setBridge(bridge);
  for (const c of ["keepawake_start", "keepawake_stop", "get_model_metadata"]) bridge.handle(c, () => null);
  bridge.handle("plugin:window|set_theme", () => null);
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("store binding", () => {
  it("reads stored nulls as values and absent keys as the fallback", async () => {
    fakeStore(bridge, { "general.theme": null });
    await loadSettings();
    expect(getSetting("general.theme", "auto")).toBeNull();
    expect(getSetting("transcript.textSize", "md")).toBe("md");
  });

  it("applies outside edits: removals notify, a reordering notifies nobody", async () => {
    fakeStore(bridge, { "general.closeToTray": true, a: { x: 1, y: 2 } });
    await loadSettings();
    const seen: string[] = [];
    subscribeSetting("general.closeToTray", () => seen.push("tray"));
    subscribeSetting("a", () => seen.push("a"));
    bridge.deliver("config-changed", { a: { x: 1, y: 2 }, "general.closeToTray": true });
    expect(seen).toEqual([]);
    bridge.deliver("config-changed", { a: { x: 1, y: 2 } });
    expect(seen).toEqual(["tray"]);
    expect(getSetting("general.closeToTray", false)).toBe(false);
  });

  it("a write tells the setting's readers only when the value changed, and is stored either way", async () => {
    const data = fakeStore(bridge, { "general.firstRun": false });
    await loadSettings();
    const seen: unknown[] = [];
    subscribeSetting("general.firstRun", () => seen.push(getSetting("general.firstRun", null)));
    const writes = () => bridge.calls.filter((c) => c.command === "plugin:store|set").length;
    const before = writes();
    setSetting("general.firstRun", false);
    expect(seen).toEqual([]);
    setSetting("general.firstRun", true);
    setSetting("general.firstRun", true);
    expect(seen).toEqual([true]);
    expect(writes() - before).toBe(3);
    expect(data["general.firstRun"]).toBe(true);
  });

  it("takes store change notifications from other windows", async () => {
    fakeStore(bridge, {});
    await loadSettings();
    bridge.deliver("store://change", { path: "app_config.json", key: "ui.homeTab", value: "link", exists: true });
    expect(getSetting("ui.homeTab", "file")).toBe("link");
    bridge.deliver("store://change", { path: "app_config.json", key: "ui.homeTab", value: null, exists: false });
    expect(getSetting("ui.homeTab", "file")).toBe("file");
  });

  it("runs on an empty copy when the store cannot be opened, changing memory only", async () => {
    fakeStore(bridge, { "general.theme": "dark" }, { fail: true });
    await loadSettings();
    expect(getSetting("general.theme", "auto")).toBe("auto");
    setSetting("general.theme", "light");
    expect(getSetting("general.theme", "auto")).toBe("light");
    expect(bridge.calls.filter((c) => c.command === "plugin:store|set")).toEqual([]);
  });

  // The entry page of a window granted the store carries the settings (the app scheme writes them).
  it("starts from the entry page's settings without asking, then catches what changed meanwhile", async () => {
    const data = fakeStore(bridge, { "general.theme": "dark", "general.closeToTray": true });
    putEntryBlock(JSON.stringify({ settings: { "general.theme": "dark", "general.closeToTray": false } }));
    const seen: string[] = [];
    subscribeSetting("general.closeToTray", () => seen.push("tray"));
    const asked = bridge.calls.length;
    await loadSettings();
    expect(bridge.calls.slice(asked).map((c) => c.command)).toEqual([]);
    expect(getSetting("general.theme", "auto")).toBe("dark");
    expect(getSetting("general.closeToTray", true)).toBe(false);
    // Writes go to the store at once; the block is gone, so a later load asks the store.
    setSetting("general.theme", "light");
    expect(data["general.theme"]).toBe("light");
    expect(document.getElementById("dz-boot")).toBeNull();
    // Once it listens, one read brings the change made after the page was served.
    await vi.waitFor(() => expect(seen).toEqual(["tray"]));
    expect(getSetting("general.closeToTray", false)).toBe(true);
    await loadSettings();
    expect(bridge.calls.some((c, i) => i > asked && c.command === "plugin:store|load")).toBe(true);
  });

  it("reads the store when the block is not JSON", async () => {
    fakeStore(bridge, { "general.theme": "dark" });
    putEntryBlock("{not json");
    await loadSettings();
    expect(getSetting("general.theme", "auto")).toBe("dark");
  });
});

describe("migrations", () => {
  type Case = {
    why: string;
    local: Record<string, string>;
    file?: Record<string, unknown>;
    expectFile: Record<string, unknown>;
    absent?: string[];
    version?: string;
  };
  const cases: Case[] = [
    { why: "old theme carried over", local: { prefs_theme: '"dark"' }, expectFile: { "general.theme": "dark" } },
    {
      why: "the file's value wins",
      local: { prefs_theme: '"dark"' },
      file: { "general.theme": "light" },
      expectFile: { "general.theme": "light" },
    },
    {
      why: "a stored null counts as a value",
      local: { prefs_theme: '"dark"' },
      file: { "general.theme": null },
      expectFile: { "general.theme": null },
    },
    {
      why: "unreadable text skipped",
      local: { prefs_modal_args: "{not json" },
      expectFile: {},
      absent: ["transcription.modelOptions"],
    },
    {
      why: "old temperature reset",
      local: {},
      file: { "transcription.modelOptions": { temperature: 0.4, lang: "fr" } },
      expectFile: { "transcription.modelOptions": { temperature: 0, lang: "fr" } },
    },
    {
      why: "recording folders removed",
      local: { prefs_custom_recording_path: '"x"' },
      file: { "recording.customPath": "/x", "recording.storeInDocuments": true },
      expectFile: {},
      absent: ["recording.customPath", "recording.storeInDocuments"],
    },
    {
      why: "version 2.5 counts as 0",
      local: { [MIGRATION_VERSION_KEY]: "2.5", prefs_home_tab: '"link"' },
      expectFile: { "ui.homeTab": "link" },
    },
    {
      why: "version -1 counts as 0",
      local: { [MIGRATION_VERSION_KEY]: "-1", prefs_home_tab: '"link"' },
      expectFile: { "ui.homeTab": "link" },
    },
    {
      why: "done migrations are skipped",
      local: { [MIGRATION_VERSION_KEY]: "4", prefs_home_tab: '"link"' },
      expectFile: {},
      absent: ["ui.homeTab"],
    },
  ];
  it.each(cases)("$why", async (c) => {
    for (const [k, v] of Object.entries(c.local)) localStorage.setItem(k, v);
    const file = fakeStore(bridge, c.file ?? {});
    await loadSettings();
    runMigrations();
    await act(async () => {});
    for (const [k, v] of Object.entries(c.expectFile)) expect(file[k], k).toEqual(v);
    for (const k of c.absent ?? []) expect(k in file, k).toBe(false);
    expect(localStorage.getItem(MIGRATION_VERSION_KEY)).toBe("4");
    expect(localStorage.getItem("prefs_custom_recording_path")).toBeNull();
  });

  it("resets the old temperature once; a later 0.4 stays", async () => {
    const file = fakeStore(bridge, { "transcription.modelOptions": { temperature: 0.4 } });
    await loadSettings();
    runMigrations();
    expect(getSetting("transcription.modelOptions", {})).toEqual({ temperature: 0 });
    setSetting("transcription.modelOptions", { temperature: 0.4 });
    runMigrations();
    expect(file["transcription.modelOptions"]).toEqual({ temperature: 0.4 });
  });

  it("switches the catalogue to the old display language", async () => {
    localStorage.setItem("prefs_display_language", '"it-IT"');
    fakeStore(bridge, {});
    await loadSettings();
    runMigrations();
    expect(localStorage.getItem(LOCALE_STORAGE_KEY)).toBe("it-IT");
  });
});

describe("PreferenceProvider", () => {
  async function mount(file: Record<string, unknown>) {
    const data = fakeStore(bridge, file);
    await loadSettings();
    let pref: Preference | null = null;
    function Probe() {
      pref = usePreference();
      return null;
    }
    await act(async () => {
      render(
        <PreferenceProvider>
          <Probe />
        </PreferenceProvider>,
      );
    });
    return { data, pref: () => pref! };
  }

  it("replaces an unsupported display language with en-US and ends the first run after the first frame", async () => {
    const { data } = await mount({ "general.displayLanguage": "de-DE" });
    expect(data["general.displayLanguage"]).toBe("en-US");
    await vi.waitFor(() => expect(data["general.firstRun"]).toBe(false));
  });

  it.each([
    ["ar", "ar-SA"],
    ["FR", "fr-FR"],
    ["tr-CY", "tr-TR"],
  ])("takes the display language %s from the settings file as %s, texts included", async (written, locale) => {
    const { getLocale } = await import("../../core/i18n/locales");
    const { data } = await mount({ "general.displayLanguage": written });
    expect(data["general.displayLanguage"]).toBe(locale);
    expect(getLocale()).toBe(locale);
  });

  it("sets the transcription language and transcript direction with the display language", async () => {
    const { data, pref } = await mount({ "general.displayLanguage": "en-US" });
    await act(async () => pref().setDisplayLanguage("ar-SA"));
    expect(data["transcription.modelOptions"]).toMatchObject({ lang: "ar" });
    expect(data["transcript.textDirection"]).toBe("rtl");
    await act(async () => pref().setDisplayLanguage("fr-FR"));
    expect(data["transcription.modelOptions"]).toMatchObject({ lang: "fr" });
    expect(data["transcript.textDirection"]).toBe("ltr");
    await act(async () => pref().setDisplayLanguage("xx-YY"));
    expect(data["general.displayLanguage"]).toBe("fr-FR");
  });

  it("brings the catalogue into step with the setting, leaving the transcription language to the user", async () => {
    const { getLocale } = await import("../../core/i18n/locales");
    const { data } = await mount({ "general.displayLanguage": "tr-TR", "transcription.modelOptions": { lang: "en" } });
    expect(getLocale()).toBe("tr-TR");
    await act(async () => bridge.deliver("config-changed", { ...data, "general.displayLanguage": "it-IT" }));
    expect(getLocale()).toBe("it-IT");
    expect(data["transcription.modelOptions"]).toEqual({ lang: "en" });
  });

  it("holds the background keep-awake while sleep is prevented", async () => {
    const { pref } = await mount({ "general.preventSleep": true });
    expect(bridge.calls.find((c) => c.command === "keepawake_start")?.args).toEqual({
      tag: "background",
      flags: { idle: true },
    });
    await act(async () => (pref().setPreventSleep as (v: boolean) => void)(false));
    expect(bridge.calls.some((c) => c.command === "keepawake_stop")).toBe(true);
  });

  it("reads export options as the defaults overlaid by the stored object", async () => {
    const { pref } = await mount({ "transcript.exportOptions": { format: "srt" } });
    expect(pref().exportOptions).toEqual({
      format: "srt",
      content: "transcript",
      theme: "light",
      showTimestamps: false,
      showSpeakers: true,
    });
  });
});
