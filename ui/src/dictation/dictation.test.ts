import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AudioDevice, ModelCapabilities } from "../core/commands";
import type { TranscriptSegment } from "../core/types";
import { SettingKeys } from "../core/settings/keys";
import type { AiProvider } from "../ai/connection";
import { cleanUpDictation, defaultAiSettings } from "../ai/tasks";
import {
  ANOTHER_RECORDING,
  COPIED_BODY,
  DICTATION_OFF,
  DictationController,
  PRODUCT,
  type DictationDeps,
  type KeyState,
} from "./dictation";

const mic: AudioDevice = { id: "mic", name: "Desk mic", isInput: true, isDefault: true } as AudioDevice;
const other: AudioDevice = { id: "usb", name: "USB mic", isInput: true, isDefault: false } as AudioDevice;
const seg = (text: string, speaker?: number): TranscriptSegment => ({
  start: 0,
  stop: 1,
  text,
  ...(speaker !== undefined ? { speaker } : {}),
});

interface Harness {
  c: DictationController;
  calls: { command: string; args: unknown }[];
  emits: string[];
  press(state: KeyState): void;
  handler: ((s: KeyState) => void) | null;
  registered: Set<string>;
  settings: Record<string, unknown>;
  notes: [string, string][];
  toasts: string[];
  clipboard: string[];
  tracked: [string, Record<string, unknown>][];
  flags: boolean[];
  answers: Record<string, (args: unknown) => unknown>;
  others: { active: boolean };
  cleanUp: (text: string) => Promise<string>;
  indicator(): string[];
  typed(): unknown[];
}

function harness(over: Partial<Harness> = {}): Harness {
  const h = {
    calls: [],
    emits: [],
    handler: null,
    registered: new Set<string>(),
    settings: { [SettingKeys.modelPath]: "/models/tiny.bin" },
    notes: [],
    toasts: [],
    clipboard: [],
    tracked: [],
    flags: [],
    others: { active: false },
    cleanUp: async (t: string) => t,
    answers: {
      get_audio_devices: () => [mic, other],
      start_record: () => ({ deviceFallbacks: [] }),
      load_model: () => "loaded",
      get_models_folder: () => "/models",
      zavozaduzo: () => ({ segments: [seg(" Hello there. "), seg("How are you? ")] }),
      type_text: () => null,
      show_dictation_indicator: () => null,
      hide_dictation_indicator: () => null,
    } as Record<string, (args: unknown) => unknown>,
    ...over,
  } as Harness;
  const deps: DictationDeps = {
    invoke: (async (command: string, args?: unknown) => {
      h.calls.push({ command, args });
      const answer = h.answers[command];
      if (!answer) throw new Error(`unexpected ${command}`);
      return answer(args);
    }) as DictationDeps["invoke"],
    emit: (async (event: string) => void h.emits.push(event)) as DictationDeps["emit"],
    register: async (accelerator, handler) => {
      h.registered.add(accelerator);
      h.handler = handler;
    },
    unregister: async (accelerator) => void h.registered.delete(accelerator),
    isRegistered: async (accelerator) => h.registered.has(accelerator),
    getSetting: <T>(k: string) => h.settings[k] as T | undefined,
    modelCapabilities: async () => (h.settings.caps as ModelCapabilities | undefined) ?? null,
    cleanUp: (t) => h.cleanUp(t),
    writeClipboard: async (t) => void h.clipboard.push(t),
    notify: async (title, body) => void h.notes.push([title, body]),
    toast: (title) => void h.toasts.push(title),
    otherRecordingActive: () => h.others.active,
    setDictating: (on) => void h.flags.push(on),
    track: (name, props) => void h.tracked.push([name, props]),
    speakerWord: () => "Speaker",
    uuid: () => "0b6f4f0e-8d3c-4d0e-9b7a-1f2e3d4c5b6a",
  };
  h.c = new DictationController(deps);
  h.press = (state) => h.handler?.(state);
  h.indicator = () =>
    h.calls
      .filter((c) => c.command === "show_dictation_indicator" || c.command === "hide_dictation_indicator")
      .map((c) => {
        const a = c.args as {
          state?: { sessionId: number; status: string; output: string | null; message: string | null };
          sessionId?: number;
        };
        if (!a.state) return `hide ${a.sessionId}`;
        const extra = a.state.output ?? a.state.message;
        return `${a.state.status} ${a.state.sessionId}${extra !== null ? ` ${extra}` : ""}`;
      });
  h.typed = () => h.calls.filter((c) => c.command === "type_text").map((c) => (c.args as { text: string }).text);
  return h;
}

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

async function ready(h: Harness, mode: "push-to-talk" | "toggle" = "push-to-talk") {
  await h.c.configure({ enabled: true, accelerator: "Ctrl+Space", mode });
  expect(h.registered.has("Ctrl+Space")).toBe(true);
}

// One whole dictation: press, release, the recorder's finish.
async function dictate(h: Harness) {
  h.press("Pressed");
  await flush();
  h.press("Released");
  await flush();
  await h.c.onRecordFinish({ path: "/tmp/dictation.wav", name: "dictation", warning: null });
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the dictation shortcut", () => {
  it("push-to-talk: pressing starts a microphone recording, releasing stops it", async () => {
    const h = harness();
    h.settings[SettingKeys.inputDeviceId] = "usb";
    await ready(h);
    h.press("Pressed");
    await flush();
    const start = h.calls.find((c) => c.command === "start_record");
    expect(start?.args).toEqual({ devices: [other], recordingName: null });
    expect(h.c.getSnapshot().isHotkeyRecording).toBe(true);
    expect(h.flags).toEqual([true]);
    h.press("Released");
    await flush();
    expect(h.emits).toEqual(["stop_record"]);
    // "Transcribing…" from the release on, not only once the recorder has closed the file.
    expect(h.indicator()).toEqual(["recording 1", "transcribing 1"]);
    await h.c.onRecordFinish({ path: "/tmp/dictation.wav", name: "dictation", warning: null });
    expect(h.indicator()).toEqual(["recording 1", "transcribing 1", "completed 1 clipboard"]);
  });

  // A quick tap: the key comes up while the start still waits for the device list or for the
  // recorder. The stop is kept, sent once the recording runs, and the next dictation works.
  it.each([
    [
      "push-to-talk, released while the devices are listed",
      "push-to-talk",
      "get_audio_devices",
      ["Pressed", "Released"],
    ],
    ["push-to-talk, released while the recorder starts", "push-to-talk", "start_record", ["Pressed", "Released"]],
    [
      "toggle, pressed again while the devices are listed",
      "toggle",
      "get_audio_devices",
      ["Pressed", "Released", "Pressed", "Released"],
    ],
    [
      "toggle, pressed again while the recorder starts",
      "toggle",
      "start_record",
      ["Pressed", "Released", "Pressed", "Released"],
    ],
  ] as const)("%s: the stop is sent once the recording runs", async (_why, mode, held, keys) => {
    let answer!: () => void;
    const h = harness();
    const real = h.answers[held];
    h.answers[held] = (args) => new Promise((r) => (answer = () => r(real(args))));
    await ready(h, mode);
    for (const k of keys) {
      h.press(k);
      await flush();
    }
    expect(h.emits).toEqual([]);
    expect(h.calls.filter((c) => c.command === "start_record").length).toBe(held === "start_record" ? 1 : 0);
    answer();
    await flush();
    expect(h.emits).toEqual(["stop_record"]);
    expect(h.indicator()).toEqual(["recording 1", "transcribing 1"]);
    await h.c.onRecordFinish({ path: "/tmp/dictation.wav", name: "dictation", warning: null });
    expect(h.c.getSnapshot().isHotkeyRecording).toBe(false);
    // Not wedged: the next dictation starts and stops as usual.
    h.answers[held] = real;
    const next = mode === "toggle" ? ["Pressed", "Released", "Pressed", "Released"] : ["Pressed", "Released"];
    for (const k of next) {
      h.press(k as KeyState);
      await flush();
    }
    expect(h.calls.filter((c) => c.command === "start_record").length).toBe(2);
    expect(h.emits).toEqual(["stop_record", "stop_record"]);
  });

  it("a stop kept during a start that fails is dropped with it", async () => {
    const h = harness();
    let fail!: () => void;
    h.answers.start_record = () => new Promise((_r, reject) => (fail = () => reject(new Error("device busy"))));
    await ready(h);
    h.press("Pressed");
    await flush();
    h.press("Released");
    await flush();
    fail();
    await flush();
    expect(h.emits).toEqual([]);
    expect(h.c.getSnapshot().isHotkeyRecording).toBe(false);
    h.answers.start_record = () => ({ deviceFallbacks: [] });
    h.press("Pressed");
    await flush();
    expect(h.c.getSnapshot().isHotkeyRecording).toBe(true);
    expect(h.emits).toEqual([]);
  });

  it("toggle: holding the key does not toggle again; the next press stops", async () => {
    const h = harness();
    await ready(h, "toggle");
    const steps: [KeyState, number, string[]][] = [
      ["Pressed", 1, []],
      ["Pressed", 1, []], // the key repeats while held
      ["Released", 1, []],
      ["Pressed", 1, ["stop_record"]],
      ["Pressed", 1, ["stop_record"]],
    ];
    for (const [state, starts, emits] of steps) {
      h.press(state);
      await flush();
      expect(h.calls.filter((c) => c.command === "start_record").length).toBe(starts);
      expect(h.emits).toEqual(emits);
    }
  });

  it.each([
    ["a recording of the main window runs", (h: Harness) => void (h.others.active = true), [ANOTHER_RECORDING]],
    ["the microphone is set to None", (h: Harness) => void (h.settings[SettingKeys.inputDeviceId] = ""), []],
    ["there is no microphone", (h: Harness) => void (h.answers.get_audio_devices = () => []), []],
  ])("no dictation starts when %s", async (_why, arrange, toasts) => {
    const h = harness();
    arrange(h);
    await ready(h);
    h.press("Pressed");
    await flush();
    expect(h.calls.some((c) => c.command === "start_record")).toBe(false);
    expect(h.indicator()).toEqual([]);
    expect(h.toasts).toEqual(toasts);
    expect(h.c.getSnapshot().isHotkeyRecording).toBe(false);
  });

  it("a failed start clears the flags and shows no indicator", async () => {
    const h = harness();
    h.answers.start_record = () => {
      throw new Error("device busy");
    };
    await ready(h);
    h.press("Pressed");
    await flush();
    expect(h.flags).toEqual([true, false]);
    expect(h.indicator()).toEqual([]);
    expect(h.c.getSnapshot().isHotkeyRecording).toBe(false);
    // The next press tries again.
    h.answers.start_record = () => ({ deviceFallbacks: [] });
    h.press("Pressed");
    await flush();
    expect(h.indicator()).toEqual(["recording 1"]);
  });
});

describe("registration", () => {
  it("follows the enabled flag, the shortcut, the mode and capture", async () => {
    const h = harness();
    const steps: [string, () => Promise<void>, string[], { shortcut: string; error: string | null } | null][] = [
      [
        "enabled",
        () => h.c.configure({ enabled: true, accelerator: "Ctrl+Space" }),
        ["Ctrl+Space"],
        { shortcut: "Ctrl+Space", error: null },
      ],
      [
        "another shortcut",
        () => h.c.configure({ accelerator: "Alt+D" }),
        ["Alt+D"],
        { shortcut: "Alt+D", error: null },
      ],
      ["capture starts", () => h.c.setCapturing(true), [], null],
      ["capture ends", () => h.c.setCapturing(false), ["Alt+D"], { shortcut: "Alt+D", error: null }],
      ["toggle mode", () => h.c.configure({ mode: "toggle" }), ["Alt+D"], { shortcut: "Alt+D", error: null }],
      ["disabled", () => h.c.configure({ enabled: false }), [], null],
    ];
    for (const [why, step, registered, result] of steps) {
      await step();
      expect([...h.registered], why).toEqual(registered);
      expect(h.c.getSnapshot().registration, why).toEqual(result);
    }
  });

  it("a refused registration keeps its error for that shortcut", async () => {
    const h = harness();
    const c = h.c as unknown as { deps: DictationDeps };
    c.deps.register = async () => {
      throw new Error("the key combination is taken");
    };
    await h.c.configure({ enabled: true, accelerator: "Ctrl+Space" });
    expect(h.c.getSnapshot().registration).toEqual({ shortcut: "Ctrl+Space", error: "the key combination is taken" });
  });

  it("a change while registering wins: only the newest shortcut stays registered", async () => {
    const h = harness();
    void h.c.configure({ enabled: true, accelerator: "Ctrl+A" });
    await h.c.configure({ accelerator: "Ctrl+B" });
    expect([...h.registered]).toEqual(["Ctrl+B"]);
    expect(h.c.getSnapshot().registration).toEqual({ shortcut: "Ctrl+B", error: null });
  });

  it("going away releases the shortcut", async () => {
    const h = harness();
    await ready(h);
    await h.c.dispose();
    expect([...h.registered]).toEqual([]);
  });
});

describe("a finished dictation", () => {
  const aiOn = (answer: () => Promise<string>) => {
    const settings = defaultAiSettings();
    settings.tasks.dictation.enabled = true;
    const provider = { ask: answer } as unknown as AiProvider;
    return (text: string) => cleanUpDictation(text, settings, "English", provider);
  };
  it.each([
    ["normalised, typed", { normalize: true, output: "type" }, undefined, ["Hello there. How are you?"], []],
    [
      "not normalised keeps inner line breaks",
      { normalize: false, output: "type" },
      undefined,
      ["Hello there.\nHow are you?"],
      [],
    ],
    ["to the clipboard", { normalize: true, output: "clipboard" }, undefined, [], ["Hello there. How are you?"]],
    [
      "cleaned up",
      { normalize: true, output: "type" },
      aiOn(async () => "Hello there! How are you?\n"),
      ["Hello there! How are you?"],
      [],
    ],
    [
      "a blank clean-up answer keeps the raw text",
      { normalize: true, output: "type" },
      aiOn(async () => "  \n"),
      ["Hello there. How are you?"],
      [],
    ],
    [
      "a failed clean-up keeps the raw text",
      { normalize: true, output: "type" },
      aiOn(() => Promise.reject(new Error("offline"))),
      ["Hello there. How are you?"],
      [],
    ],
  ])("%s", async (_why, s, cleanUp, typed, copied) => {
    const h = harness(cleanUp ? { cleanUp } : {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    h.settings[SettingKeys.hotkeyNormalizeOutput] = s.normalize;
    h.settings[SettingKeys.hotkeyOutputMode] = s.output;
    await ready(h);
    await dictate(h);
    expect(h.typed()).toEqual(typed);
    expect(h.clipboard).toEqual(copied);
    expect(h.notes).toEqual(s.output === "clipboard" ? [[PRODUCT, COPIED_BODY]] : []);
    expect(h.indicator()).toEqual(["recording 1", "transcribing 1", `completed 1 ${s.output}`]);
    vi.advanceTimersByTime(1499);
    expect(h.indicator().length).toBe(3);
    vi.advanceTimersByTime(1);
    expect(h.indicator()[3]).toBe("hide 1");
    expect(h.c.getSnapshot().isHotkeyRecording).toBe(false);
    expect(h.flags).toEqual([true, false]);
  });

  it("an empty transcript types nothing, copies an empty text and still completes", async () => {
    for (const output of ["type", "clipboard"]) {
      const h = harness();
      h.answers.zavozaduzo = () => ({ segments: [] });
      h.settings[SettingKeys.hotkeyOutputMode] = output;
      await ready(h);
      await dictate(h);
      expect(output === "type" ? h.typed() : h.clipboard, output).toEqual([""]);
      expect(h.indicator().at(-1), output).toBe(`completed 1 ${output}`);
    }
  });

  it("speakers lead their lines", async () => {
    const h = harness();
    h.answers.zavozaduzo = () => ({ segments: [seg("Hi", 0), seg("Hello", 1)] });
    h.settings[SettingKeys.hotkeyNormalizeOutput] = false;
    h.settings[SettingKeys.hotkeyOutputMode] = "type";
    await ready(h);
    await dictate(h);
    expect(h.typed()).toEqual(["[Speaker 1] Hi\n[Speaker 2] Hello"]);
  });

  it("transcribes with the model's settings, filtered by its capabilities", async () => {
    const h = harness();
    h.settings[SettingKeys.modelOptions] = { language: "de", init_prompt: "names", translate: true };
    h.settings[SettingKeys.gpuOutOfMemoryModels] = ["/models/tiny.bin"];
    h.settings.caps = { requires_vad: true, text_prompts: false, translation: true };
    await ready(h);
    await dictate(h);
    const load = h.calls.find((c) => c.command === "load_model")!.args as { noGpu: boolean; modelPath: string };
    expect(load.noGpu).toBe(true);
    const z = h.calls.find((c) => c.command === "zavozaduzo")!.args as {
      options: Record<string, unknown>;
      transcriptionId: string;
    };
    expect(z.options).toEqual({
      path: "/tmp/dictation.wav",
      language: "de",
      translate: true,
      vad_model: "/models/ggml-silero-v6.2.0.bin",
    });
    expect(z.transcriptionId).toMatch(/^hotkey-[0-9a-f-]{36}$/);
    expect(h.tracked.map(([n]) => n)).toEqual(["zavozaduzo_started", "zavozaduzo_succeeded"]);
  });

  it.each([
    [
      "no model selected",
      (h: Harness) => void delete h.settings[SettingKeys.modelPath],
      "No model selected",
      "internal",
    ],
    [
      "the transcription fails",
      (h: Harness) =>
        (h.answers.zavozaduzo = () =>
          Promise.reject({ code: "invalid_audio", message: "The audio could not be read" })),
      "The audio could not be read",
      "user",
    ],
    [
      "typing is refused",
      (h: Harness) => {
        h.settings[SettingKeys.hotkeyOutputMode] = "type";
        h.answers.type_text = () => Promise.reject("Refusing to type: no dictation recording finished recently");
      },
      "Refusing to type: no dictation recording finished recently",
      null,
    ],
  ])(
    "%s: the indicator shows the error for 3.5 s and a notification says it",
    async (_why, arrange, message, failedKind) => {
      const h = harness();
      vi.spyOn(console, "error").mockImplementation(() => {});
      arrange(h);
      await ready(h);
      await dictate(h);
      expect(h.indicator()).toEqual(["recording 1", "transcribing 1", `error 1 ${message}`]);
      expect(h.notes).toEqual([[PRODUCT, message]]);
      const failed = h.tracked.find(([n]) => n === "zavozaduzo_failed");
      expect(failed?.[1].error_kind ?? null).toBe(failedKind);
      vi.advanceTimersByTime(3499);
      expect(h.indicator().length).toBe(3);
      vi.advanceTimersByTime(1);
      expect(h.indicator()[3]).toBe("hide 1");
      expect(h.c.getSnapshot().isHotkeyRecording).toBe(false);
    },
  );

  it("the recorder's own failure ends the dictation with its message", async () => {
    const h = harness();
    await ready(h);
    h.press("Pressed");
    await flush();
    h.c.onRecordError({ message: "The recording is silent" });
    expect(h.indicator()).toEqual(["recording 1", "error 1 The recording is silent"]);
    expect(h.notes).toEqual([[PRODUCT, "The recording is silent"]]);
    vi.advanceTimersByTime(0);
    expect(h.c.getSnapshot().isHotkeyRecording).toBe(false);
    // Not a dictation any more: later events are someone else's.
    h.c.onRecordError("again");
    await h.c.onRecordFinish({ path: "/tmp/other.wav", name: "other", warning: null });
    expect(h.indicator().length).toBe(2);
  });

  it("events of a recording that is not a dictation are ignored", async () => {
    const h = harness();
    await ready(h);
    await h.c.onRecordFinish({ path: "/tmp/meeting.wav", name: "meeting", warning: null });
    h.c.onRecordError({ message: "x" });
    expect(h.calls).toEqual([]);
  });

  it("session ids start at 1 and a new dictation cancels the pending hide", async () => {
    const h = harness();
    await ready(h);
    await dictate(h);
    vi.advanceTimersByTime(1000);
    await dictate(h);
    vi.advanceTimersByTime(1000);
    expect(h.indicator().filter((s) => s.startsWith("hide"))).toEqual([]);
    vi.advanceTimersByTime(500);
    expect(h.indicator()).toEqual([
      "recording 1",
      "transcribing 1",
      "completed 1 clipboard",
      "recording 2",
      "transcribing 2",
      "completed 2 clipboard",
      "hide 2",
    ]);
  });
});

describe("the command line's actions (a desktop's own binding)", () => {
  it("where the desktop binds a command, nothing is registered and each toggle acts by itself", async () => {
    const h = harness();
    // Hold-to-talk stays the setting, but a command gives no release: each toggle is a whole press.
    await h.c.configure({ enabled: true, bindKeys: false, accelerator: "Ctrl+Space", mode: "push-to-talk" });
    expect(h.registered.size).toBe(0);
    await h.c.commandLineAction("toggle");
    await flush();
    expect(h.calls.filter((c) => c.command === "start_record")).toHaveLength(1);
    // The next toggle stops it.
    await h.c.commandLineAction("toggle");
    await flush();
    expect(h.emits).toEqual(["stop_record"]);
    await h.c.onRecordFinish({ path: "/tmp/dictation.wav", name: "dictation", warning: null });
    expect(h.typed()).toEqual([]);
    expect(h.indicator()).toEqual(["recording 1", "transcribing 1", "completed 1 clipboard"]);
  });

  it("start and stop do only that, and a stop with nothing recording does nothing", async () => {
    const h = harness();
    await h.c.configure({ enabled: true, bindKeys: false, accelerator: "Ctrl+Space" });
    await h.c.commandLineAction("stop");
    expect(h.emits).toEqual([]);
    await h.c.commandLineAction("start");
    await h.c.commandLineAction("start");
    await flush();
    expect(h.calls.filter((c) => c.command === "start_record")).toHaveLength(1);
    await h.c.commandLineAction("stop");
    await h.c.commandLineAction("stop");
    expect(h.emits).toEqual(["stop_record"]);
  });

  it("with dictation off, the action says how to turn it on instead of recording", async () => {
    const h = harness();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await h.c.configure({ enabled: false, bindKeys: false, accelerator: "Ctrl+Space" });
    await h.c.commandLineAction("toggle");
    expect(h.calls.filter((c) => c.command === "start_record")).toHaveLength(0);
    expect(h.notes).toEqual([[PRODUCT, DICTATION_OFF]]);
  });

  it("once the desktop's own shortcuts are known to work, the key is registered", async () => {
    const h = harness();
    await h.c.configure({ enabled: true, bindKeys: false, accelerator: "Ctrl+Space" });
    expect(h.registered.size).toBe(0);
    await h.c.configure({ bindKeys: true });
    expect(h.registered.has("Ctrl+Space")).toBe(true);
  });
});
