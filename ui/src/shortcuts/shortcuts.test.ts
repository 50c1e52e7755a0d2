import { describe, expect, it, vi } from "vitest";
import type { AudioDevice } from "../core/commands";
import { RecordingShortcutController, type ShortcutDeps } from "./recordingShortcut";
import { captureKeyDown, captureKeyUp, keyCaps, keyName, type KeyLike } from "./shortcutCapture";

const key = (code: string, mods: Partial<KeyLike> = {}, k = code): KeyLike => ({
  key: k,
  code,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("shortcut capture", () => {
  it.each([
    ["CmdOrCtrl+Shift+R", ["Ctrl", "Shift", "R"]],
    ["CommandOrControl+Alt+Up", ["Ctrl", "Alt", "↑"]],
    ["Super+Space", ["Win", "Space"]],
    ["Cmd+Option+Left", ["⌘", "⌥", "←"]],
    ["Control+Backspace", ["Ctrl", "Backspace"]],
    ["Alt+F13", ["Alt", "F13"]],
    ["", []],
  ])("%s shows as %j", (accel, caps) => {
    expect(keyCaps(accel)).toEqual(caps);
  });

  it.each([
    ["KeyA", "A"],
    ["Digit7", "7"],
    ["Numpad3", "Num3"],
    ["F24", "F24"],
    ["F25", null],
    ["ArrowDown", "Down"],
    ["Quote", "Quote"],
    ["Backquote", "Backquote"],
    ["ShiftLeft", null],
    ["Escape", null],
  ])("%s is the key %s", (code, name) => {
    expect(keyName(code)).toBe(name);
  });

  it.each([
    [
      "a modifier and a key set it",
      key("KeyR", { ctrlKey: true, shiftKey: true }),
      { kind: "set", accelerator: "CmdOrCtrl+Shift+R" },
    ],
    [
      "all modifiers in their order",
      key("KeyK", { shiftKey: true, altKey: true, metaKey: true, ctrlKey: true }),
      { kind: "set", accelerator: "CmdOrCtrl+Super+Alt+Shift+K" },
    ],
    ["a key alone is only shown", key("KeyA"), { kind: "show", parts: ["A"] }],
    [
      "a modifier alone is shown",
      key("ControlLeft", { ctrlKey: true }, "Control"),
      { kind: "show", parts: ["CmdOrCtrl"] },
    ],
    ["Escape closes", key("Escape", { ctrlKey: true }, "Escape"), { kind: "close" }],
  ])("%s", (_why, e, step) => {
    expect(captureKeyDown(e)).toEqual(step);
  });

  it("a release shows the modifiers still held", () => {
    expect(captureKeyUp(key("ShiftLeft", { ctrlKey: true }))).toEqual({ kind: "show", parts: ["CmdOrCtrl"] });
  });
});

const mic: AudioDevice = { id: "mic", name: "Desk mic", isInput: true, isDefault: true } as AudioDevice;
const speakers: AudioDevice = { id: "out", name: "Speakers", isInput: false, isDefault: true } as AudioDevice;

function controller(settings: Record<string, unknown> = {}, devices: AudioDevice[] = [mic, speakers]) {
  const calls: { command: string; args?: unknown }[] = [];
  const emitted: { event: string; payload?: unknown }[] = [];
  const toasts: { kind: string; title: string; description?: string }[] = [];
  const handlers = new Map<string, (s: "Pressed" | "Released") => void>();
  const registered = new Set<string>();
  const deps: ShortcutDeps = {
    invoke: (async (command: string, args?: unknown) => {
      calls.push({ command, args });
      if (command === "get_audio_devices") return devices;
      if (command === "start_record") return { deviceFallbacks: [] };
      return null;
    }) as ShortcutDeps["invoke"],
    emit: (async (event: string, payload?: unknown) => {
      emitted.push({ event, payload });
    }) as ShortcutDeps["emit"],
    register: async (a, h) => {
      if (a === "Ctrl+Shift+T") throw "the shortcut Ctrl+Shift+T is already taken by another program";
      registered.add(a);
      handlers.set(a, h);
    },
    unregister: async (a) => {
      registered.delete(a);
      handlers.delete(a);
    },
    isRegistered: async (a) => registered.has(a),
    getSetting: <T>(k: string) => settings[k] as T,
    toast: (kind, title, options) => toasts.push({ kind, title, description: options?.description }),
    showRecording: vi.fn(),
  };
  const c = new RecordingShortcutController(deps);
  return { c, calls, emitted, toasts, handlers, registered, deps };
}

const starts = (calls: { command: string; args?: unknown }[]) => calls.filter((x) => x.command === "start_record");

describe("recording shortcut", () => {
  it("a held key toggles once: press starts, the next press stops", async () => {
    const h = controller();
    await h.c.configure({ enabled: true, accelerator: "CmdOrCtrl+Shift+R" });
    const press = h.handlers.get("CmdOrCtrl+Shift+R")!;
    press("Pressed");
    press("Pressed");
    await vi.waitFor(() => expect(h.c.getSnapshot().isShortcutRecording).toBe(true));
    expect(starts(h.calls)).toHaveLength(1);
    expect(starts(h.calls)[0].args).toEqual({ devices: [mic], recordingName: null });
    press("Released");
    press("Pressed");
    await vi.waitFor(() => expect(h.emitted.map((e) => e.event)).toEqual(["stop_record"]));
    h.c.onRecordingEnded();
    expect(h.c.getSnapshot().isShortcutRecording).toBe(false);
  });

  it.each([
    [
      "no microphone stored as None",
      { "recording.inputDeviceId": "" },
      [mic, speakers],
      { microphone: true, systemAudio: false },
      "No default microphone is available.",
    ],
    [
      "no default output",
      {},
      [mic],
      { microphone: false, systemAudio: true },
      "Required to record audio playing on your Mac.",
    ],
  ])("%s fails clearly", async (_why, settings, devices, options, text) => {
    const h = controller(settings, devices);
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await h.c.start(options)).toBe(false);
    expect(h.toasts).toEqual([{ kind: "error", title: "Could not start recording", description: text }]);
    expect(starts(h.calls)).toHaveLength(0);
    errors.mockRestore();
  });

  it("the meeting prompt's options choose the devices and get an answer", async () => {
    const h = controller();
    await h.c.onMeetingPromptRecord({ microphone: false, systemAudio: true });
    expect(starts(h.calls)[0].args).toEqual({ devices: [speakers], recordingName: null });
    expect(h.emitted).toEqual([{ event: "meeting-prompt-recording-result", payload: { started: true } }]);
    await h.c.onMeetingPromptRecord({ microphone: true, systemAudio: true });
    expect(h.emitted[1]).toEqual({ event: "meeting-prompt-recording-result", payload: { started: false } });
    expect(starts(h.calls)).toHaveLength(1);
  });

  it("a press while the record panel records stops that recording", async () => {
    const h = controller();
    await h.c.configure({ enabled: true, accelerator: "Alt+R" });
    h.c.setNormalRecordingActive(true);
    h.handlers.get("Alt+R")!("Pressed");
    await vi.waitFor(() => expect(h.emitted.map((e) => e.event)).toEqual(["stop_record"]));
    expect(starts(h.calls)).toHaveLength(0);
  });

  it("a dictation recording refuses a start and releases the keys", async () => {
    const h = controller();
    await h.c.configure({ enabled: true, accelerator: "Alt+R" });
    await h.c.configure({ dictating: true });
    expect(h.registered.size).toBe(0);
    expect(await h.c.start({ microphone: true, systemAudio: false })).toBe(false);
    expect(h.toasts[0]).toEqual({
      kind: "error",
      title: "Another recording is already in progress.",
      description: undefined,
    });
    await h.c.configure({ dictating: false });
    expect([...h.registered]).toEqual(["Alt+R"]);
  });

  it("registration follows the settings and capture; a refused one is shown", async () => {
    const h = controller();
    await h.c.configure({ enabled: true, accelerator: "Alt+R" });
    await h.c.configure({ accelerator: "Alt+S" });
    expect([...h.registered]).toEqual(["Alt+S"]);
    await h.c.setCapturing(true);
    expect(h.registered.size).toBe(0);
    await h.c.setCapturing(false);
    expect([...h.registered]).toEqual(["Alt+S"]);
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await h.c.configure({ accelerator: "Ctrl+Shift+T" });
    expect(h.registered.size).toBe(0);
    expect(h.toasts.at(-1)).toEqual({
      kind: "error",
      title: "Could not register the recording shortcut",
      description: "the shortcut Ctrl+Shift+T is already taken by another program",
    });
    await h.c.configure({ enabled: false, accelerator: "Alt+S" });
    expect(h.registered.size).toBe(0);
    await h.c.dispose();
    errors.mockRestore();
  });

  it("rapid changes leave exactly the last one registered", async () => {
    const h = controller();
    void h.c.configure({ enabled: true, accelerator: "Alt+A" });
    void h.c.configure({ accelerator: "Alt+B" });
    await h.c.configure({ accelerator: "Alt+C" });
    expect([...h.registered]).toEqual(["Alt+C"]);
  });
});
