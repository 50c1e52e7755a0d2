import { beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeBridge, type FakeBridge } from "../core/fakeBridge";
import { setBridge } from "../core/bridge";
import { setLocale, type Locale } from "../core/i18n/locales";
import { invoke, emit } from "../core/commands";
import type { ProjectSaveRequest } from "../core/projects/projects";
import {
  chooseDevice,
  formatElapsed,
  BAR_MAX,
  BAR_MIN,
  LevelMeterModel,
  loudness,
  recordWarning,
  RecordController,
  recordDevices,
  recordingProjectName,
  type AudioDevice,
  type RecordDeps,
} from "./recordLogic";

const mic: AudioDevice = { isDefault: true, isInput: true, id: "pulseaudio:mic", name: "Mic" };
const usb: AudioDevice = { isDefault: false, isInput: true, id: "pulseaudio:usb", name: "USB Mic" };
const spk: AudioDevice = { isDefault: true, isInput: false, id: "pulseaudio:spk", name: "Speakers" };
const devices = [spk, mic, usb];

describe("device choice", () => {
  it.each([
    { why: "fresh settings take the default", stored: null, isInput: true, device: mic, missing: false },
    { why: "fresh output takes system audio", stored: undefined, isInput: false, device: spk, missing: false },
    { why: "empty text means None", stored: "", isInput: true, device: null, missing: false },
    { why: "digits are an older version's value", stored: "2", isInput: true, device: mic, missing: false },
    { why: "stored device present", stored: "pulseaudio:usb", isInput: true, device: usb, missing: false },
    { why: "stored device gone", stored: "pulseaudio:old", isInput: true, device: mic, missing: true },
    { why: "id of the other direction", stored: "pulseaudio:spk", isInput: true, device: mic, missing: true },
  ])("$why", ({ stored, isInput, device, missing }) => {
    expect(chooseDevice(devices, stored, isInput)).toEqual({ device, missing });
  });

  it("starts with input first and leaves out None", () => {
    expect(recordDevices(mic, spk)).toEqual([mic, spk]);
    expect(recordDevices(null, spk)).toEqual([spk]);
    expect(recordDevices(null, null)).toEqual([]);
  });
});

describe("small texts", () => {
  it.each([
    [0, "00:00"],
    [59.9, "00:59"],
    [61, "01:01"],
    [3725, "62:05"],
  ])("elapsed %s s shows %s", (s, text) => expect(formatElapsed(s)).toBe(text));

  // Named after when it was made, in the display language; never an internal prefix.
  it.each([
    ["20240501_101500.wav", "en-US", /^Recording May 1, 2024, 10:15\sAM$/],
    ["20240501_101500.wav", "fr-FR", /^Enregistrement 1 mai 2024, 10:15$/],
    ["20240501_101500.wav", "ar-SA", /^تسجيل .*2024|^تسجيل .*[٠-٩]/],
    ["Standup.wav", "en-US", /^Recording Standup$/],
    ["notes.txt", "en-US", /^Recording notes\.txt$/],
  ])("project name of %s in %s", (name, locale, project) => {
    setLocale(locale as Locale, { reload: false });
    expect(recordingProjectName(name, locale)).toMatch(project);
    expect(recordingProjectName(name, locale)).not.toMatch(/^Record-/);
  });
});

describe("the warning of a finished recording", () => {
  const silent = (devices: string) =>
    `The recording is silent: no sound was captured from ${devices}. Check that the right device is selected and not muted.`;
  it.each([
    [
      "silent: its own title and what to do",
      silent("Mic"),
      "No sound was recorded",
      "Nothing came from Mic. Check that the right device is selected and not muted, then record again.",
    ],
    [
      "silent with another warning after it",
      `${silent("Mic + Monitor of Speakers")}; Audio merge failed; preserving the best raw capture: boom`,
      "No sound was recorded",
      "Nothing came from Mic + Monitor of Speakers. Check that the right device is selected and not muted, then record again. Audio merge failed; preserving the best raw capture: boom",
    ],
    [
      "another warning alone",
      "Audio merge failed; preserving the best raw capture: boom",
      "Recording saved with reduced processing",
      "Audio merge failed; preserving the best raw capture: boom",
    ],
    [
      "a text that only starts like the silence one",
      "The recording is silent",
      "Recording saved with reduced processing",
      "The recording is silent",
    ],
  ])("%s", (_why, warning, title, description) => expect(recordWarning(warning)).toEqual({ title, description }));
});

describe("level meter", () => {
  // Speech peaks of 0.05-0.3 must move the bars most of their way; only full scale fills them.
  it.each([
    [0, 0],
    [-1, 0],
    [0.004, 0],
    [0.01, 1 - 40 / 48],
    [0.1, 1 - 20 / 48],
    [0.3, 1 + (20 * Math.log10(0.3)) / 48],
    [1, 1],
  ])("loudness of a peak of %s", (peak, shown) => expect(loudness(peak)).toBeCloseTo(shown));

  it("rises fast, decays when events stop, and goes quiet after a second without sound", () => {
    const m = new LevelMeterModel();
    m.onLevel(1, 0);
    m.tick(60);
    expect(m.shown).toBeCloseTo(0.7);
    m.onLevel("loud", 100); // not a number: 0
    m.tick(120);
    expect(m.shown).toBeCloseTo(0.7 - 0.7 * 0.3);
    expect(m.barHeights(120)[2]).toBeCloseTo(BAR_MIN + loudness(m.shown) * (BAR_MAX - BAR_MIN));
    expect(m.quiet(1000)).toBe(false);
    expect(m.quiet(1001)).toBe(true);
    expect(m.barHeights(1001)).toEqual([6, 6, 6, 6, 6]);
    m.onLevel(0.5, 2000);
    m.tick(2300); // no event for 300 ms: the stored level decays first
    expect(m.stored).toBeCloseTo(0.3);
    m.onLevel(5, 3000);
    expect(m.stored).toBe(1);
  });
});

interface Harness {
  bridge: FakeBridge;
  controller: RecordController;
  deps: RecordDeps & {
    saved: ProjectSaveRequest[];
    hydrated: unknown[];
    started: string[];
    dialogs: string[];
    toasts: unknown[];
  };
  settings: Record<string, unknown>;
}

function harness(
  saveAnswer: { recordPath: string; mediaPath: string } | null = {
    recordPath: "/p/Record-x/transcript.json",
    mediaPath: "/p/Record-x/x.wav",
  },
): Harness {
  const bridge = createFakeBridge();
  setBridge(bridge);
  bridge.handle("keepawake_start", () => null);
  bridge.handle("keepawake_stop", () => null);
  const settings: Record<string, unknown> = {
    "model.path": "/m/tiny.bin",
    "transcription.modelOptions": { lang: "en" },
  };
  const deps = {
    saved: [] as ProjectSaveRequest[],
    hydrated: [] as unknown[],
    started: [] as string[],
    dialogs: [] as string[],
    toasts: [] as unknown[],
    invoke,
    emit,
    getSetting: <T>(k: string) => settings[k] as T | undefined,
    toast: (kind: string, title: string, options?: unknown) => deps.toasts.push({ kind, title, options }),
    openErrorDialog: (m: string) => deps.dialogs.push(m),
    projects: {
      saveProject: async (req: ProjectSaveRequest) => {
        deps.saved.push(req);
        return saveAnswer;
      },
      notifyProjectsChanged: vi.fn(),
    } as unknown as RecordDeps["projects"],
    hydrate: (record: unknown, recordPath: string, mediaPath: string | null) => {
      deps.hydrated.push({ record, recordPath, mediaPath });
      return "job-1";
    },
    zavozaduzoJob: (id: string) => deps.started.push(id),
    setRecording: vi.fn(),
    setPanel: vi.fn(),
    isDictating: () => false,
    now: () => new Date("2026-12-15T10:00:00Z"),
  };
  return {
    bridge,
    controller: new RecordController(deps as unknown as RecordDeps),
    deps: deps as unknown as Harness["deps"],
    settings,
  };
}

describe("record controller", () => {
  beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));

  it("holds keep-awake for the recording, warns about fall-backs and makes a project at the end", async () => {
    const h = harness();
    h.bridge.handle("start_record", () => ({
      deviceFallbacks: [{ requested: "Old Mic", used: "Mic", isInput: true }],
    }));
    expect(await h.controller.start([mic, spk])).toBe(true);
    expect(h.bridge.calls.map((c) => c.command)).toEqual(["keepawake_start", "start_record"]);
    expect(h.bridge.calls[0].args).toEqual({ tag: "record", flags: { display: true, idle: true } });
    expect(h.bridge.calls[1].args).toEqual({ devices: [mic, spk], recordingName: null });
    expect(h.deps.setPanel).toHaveBeenCalledWith("record");
    expect(h.deps.setRecording).toHaveBeenLastCalledWith(true);
    expect(h.deps.toasts).toEqual([
      {
        kind: "warning",
        title: "Recording device not connected",
        options: {
          description:
            "“Old Mic” is not connected, so Dividavido Zavozaduzo records from “Mic” instead. Your choice comes back when it reconnects.",
          duration: 10000,
        },
      },
    ]);

    await h.controller.stop();
    expect(h.bridge.emitted).toEqual([{ event: "stop_record", payload: undefined }]);

    await h.controller.onFinish({
      path: "/staging/2026-12-15 10-00-00.wav",
      name: "2026-12-15 10-00-00",
      warning: "The recording is silent",
    });
    expect(h.bridge.calls.at(-1)).toEqual({ command: "keepawake_stop", args: { tag: "record" } });
    expect(h.deps.setRecording).toHaveBeenLastCalledWith(false);
    expect(h.deps.setPanel).toHaveBeenLastCalledWith("none");
    expect(h.deps.toasts.at(-1)).toEqual({
      kind: "warning",
      title: "Recording saved with reduced processing",
      options: { description: "The recording is silent" },
    });
    expect(h.deps.saved).toEqual([
      {
        name: "Recording 2026-12-15 10-00-00",
        sourcePath: "/staging/2026-12-15 10-00-00.wav",
        projectsPath: null,
        moveSourceMedia: true,
        segments: [],
        language: "en",
        modelPath: "/m/tiny.bin",
        createdAt: new Date("2026-12-15T10:00:00Z"),
      },
    ]);
    expect(h.deps.hydrated).toEqual([
      {
        record: {
          version: 1,
          name: "Recording 2026-12-15 10-00-00",
          sourcePath: "/p/Record-x/x.wav",
          createdAt: "2026-12-15T10:00:00.000Z",
          language: "en",
          modelPath: "/m/tiny.bin",
          segments: [],
        },
        recordPath: "/p/Record-x/transcript.json",
        mediaPath: "/p/Record-x/x.wav",
      },
    ]);
    expect(h.deps.started).toEqual([]); // automatic transcription is off by default
  });

  it("transcribes at once when the setting asks for it", async () => {
    const h = harness();
    h.settings["recording.autoZavozaduzoAfterRecording"] = true;
    await h.controller.onFinish({ path: "/s/a.wav", name: "a", warning: null });
    expect(h.deps.started).toEqual(["job-1"]);
  });

  it("a failed start releases the hold and opens the error dialog", async () => {
    const h = harness();
    h.bridge.handle("start_record", () => {
      throw "No default input device is available";
    });
    expect(await h.controller.start([mic])).toBe(false);
    expect(h.bridge.calls.map((c) => c.command)).toEqual(["keepawake_start", "start_record", "keepawake_stop"]);
    expect(h.deps.setRecording).toHaveBeenLastCalledWith(false);
    expect(h.deps.dialogs).toEqual(["No default input device is available"]);
  });

  // Stop clicked before the recorder answered the start: kept, and sent once the recording runs;
  // with a start that fails there is nothing to stop.
  it.each([
    { why: "the start succeeds", ok: true, emitted: [{ event: "stop_record", payload: undefined }] },
    { why: "the start fails", ok: false, emitted: [] },
  ])("a Stop during the start: $why", async ({ ok, emitted }) => {
    const h = harness();
    let answer!: () => void;
    h.bridge.handle(
      "start_record",
      () =>
        new Promise((resolve, reject) => {
          answer = () => (ok ? resolve({ deviceFallbacks: [] }) : reject("device busy"));
        }),
    );
    const started = h.controller.start([mic]);
    await Promise.resolve();
    await Promise.resolve();
    await h.controller.stop();
    expect(h.bridge.emitted).toEqual([]);
    answer();
    expect(await started).toBe(ok);
    expect(h.bridge.emitted).toEqual(emitted);
    // A later Stop goes straight out.
    if (ok) {
      await h.controller.stop();
      expect(h.bridge.emitted.length).toBe(2);
    }
  });

  it("a project that cannot be saved leaves the recording where it is, with an error notice", async () => {
    const h = harness(null);
    await h.controller.onFinish({ path: "/s/b.wav", name: "b", warning: null });
    expect(h.deps.hydrated).toEqual([]);
    expect(h.deps.toasts).toEqual([
      {
        kind: "error",
        title: "Error",
        options: { description: "Failed to save recording project; the recording remains at /s/b.wav" },
      },
    ]);
  });

  it.each([
    {
      payload: { message: "Recording stopped without any captured audio" },
      message: "Recording stopped without any captured audio",
    },
    { payload: "plain text", message: "plain text" },
    { payload: 42, message: "Error" },
  ])("record_error $payload", async ({ payload, message }) => {
    const h = harness();
    await h.controller.onError(payload);
    expect(h.deps.dialogs).toEqual([message]);
    expect(h.deps.setPanel).toHaveBeenLastCalledWith("none");
  });

  it("leaves a dictation's result alone", async () => {
    const h = harness();
    h.deps.isDictating = () => true;
    await h.controller.onFinish({ path: "/s/c.wav", name: "c", warning: null });
    expect(h.deps.saved).toEqual([]);
  });

  it("warns once per device key", () => {
    const h = harness();
    h.controller.warnDevice("Old", "Mic", "in:pulseaudio:old");
    h.controller.warnDevice("Old", "Mic", "in:pulseaudio:old");
    h.controller.warnDevice("Old", null, "out:pulseaudio:old");
    expect(h.deps.toasts.map((t) => (t as { options: { description: string } }).options.description)).toEqual([
      "“Old” is not connected, so Dividavido Zavozaduzo records from “Mic” instead. Your choice comes back when it reconnects.",
      "Old",
    ]);
  });
});
