// Recording without the record panel: the global recording shortcut and the meeting prompt's
// "Record", both carried out here in the main window.
import type {
  AudioDevice,
  CommandAnswer,
  CommandArgList,
  CommandName,
  EventName,
  EventPayloadList,
} from "../core/commands";
import { t } from "../core/i18n/translate";
import { SnapshotStore } from "../core/snapshotStore";
import { SettingKeys } from "../core/settings/keys";
import type { ToastKind, ToastOptions } from "../core/toast";
import { chooseDevice, deviceWarningText } from "../record/recordLogic";
import type { KeyState } from "./globalShortcut";
import { RECORDING_SHORTCUT_DEFAULT } from "./shortcutCapture";
import { ShortcutRegistration, type ShortcutKeys } from "./shortcutRegistration";

export interface StartOptions {
  microphone: boolean;
  systemAudio: boolean;
}

export interface ShortcutDeps extends ShortcutKeys {
  invoke<C extends CommandName>(command: C, ...args: CommandArgList<C>): Promise<CommandAnswer<C>>;
  emit<E extends EventName>(event: E, ...payload: EventPayloadList<E>): Promise<void>;
  getSetting<T = unknown>(key: string): T | undefined;
  toast(kind: ToastKind, title: string, options?: ToastOptions): void;
  // The record panel shows a recording started here.
  showRecording(on: boolean): void;
}

export interface ShortcutSnapshot {
  isShortcutRecording: boolean;
}

const ANOTHER = "Another recording is already in progress.";
const NO_MIC = "No default microphone is available.";
const NO_OUTPUT = "Required to record audio playing on your Mac.";

export class RecordingShortcutController {
  private active = false;
  private startedHere = false;
  private starting = false;
  private stopping = false;
  private keyHeld = false;
  private readonly keys: ShortcutRegistration;
  private enabled = false;
  // False where the desktop binds a command instead (no key of ours to register).
  private bindKeys = true;
  private accelerator = RECORDING_SHORTCUT_DEFAULT;
  private capturing = false;
  private dictating = false;
  readonly store = new SnapshotStore<ShortcutSnapshot>({ isShortcutRecording: false });

  constructor(private readonly deps: ShortcutDeps) {
    this.keys = new ShortcutRegistration(deps, "recording shortcut");
  }

  getSnapshot(): ShortcutSnapshot {
    return this.store.get();
  }
  private setShortcutRecording(on: boolean): void {
    if (this.store.update({ isShortcutRecording: on })) this.deps.showRecording(on);
  }

  configure(c: { enabled?: boolean; bindKeys?: boolean; accelerator?: string; dictating?: boolean }): Promise<void> {
    let changed = false;
    if (c.enabled !== undefined && c.enabled !== this.enabled) [this.enabled, changed] = [c.enabled, true];
    if (c.bindKeys !== undefined && c.bindKeys !== this.bindKeys) [this.bindKeys, changed] = [c.bindKeys, true];
    if (c.accelerator !== undefined && c.accelerator !== this.accelerator)
      [this.accelerator, changed] = [c.accelerator, true];
    if (c.dictating !== undefined && c.dictating !== this.dictating) [this.dictating, changed] = [c.dictating, true];
    return changed ? this.sync() : this.keys.settled;
  }

  setNormalRecordingActive(on: boolean): void {
    this.active = on;
  }

  setCapturing(on: boolean): Promise<void> {
    if (on === this.capturing) return this.keys.settled;
    this.capturing = on;
    if (on) this.keys.releaseForCapture();
    return this.sync();
  }

  async start(options: StartOptions): Promise<boolean> {
    const d = this.deps;
    if (this.active || this.starting || this.stopping) return false;
    if (this.dictating) {
      d.toast("error", t(ANOTHER));
      return false;
    }
    this.starting = true;
    try {
      const devices = (await d.invoke("get_audio_devices")) ?? [];
      const mic = options.microphone
        ? chooseDevice(devices, d.getSetting<string | null>(SettingKeys.inputDeviceId), true)
        : null;
      const output = devices.find((x) => x.isDefault && !x.isInput) ?? null;
      if (mic && !mic.device) throw new Error(t(NO_MIC));
      if (options.systemAudio && !output) throw new Error(t(NO_OUTPUT));
      const list: AudioDevice[] = [];
      if (mic?.device) list.push(mic.device);
      if (options.systemAudio && output) list.push(output);
      if (list.length === 0) throw new Error(t(NO_MIC));
      const answer = await d.invoke("start_record", { devices: list, recordingName: null });
      if (mic?.missing && mic.device) {
        const stored =
          d.getSetting<string>(SettingKeys.inputDeviceName) || d.getSetting<string>(SettingKeys.inputDeviceId) || "";
        this.warn(stored, mic.device.name);
      }
      for (const f of answer?.deviceFallbacks ?? []) this.warn(f.requested, f.used);
      this.startedHere = true;
      this.active = true;
      this.setShortcutRecording(true);
      return true;
    } catch (e) {
      console.error("Recording shortcut failed to start:", e);
      d.toast("error", t("Could not start recording"), { description: e instanceof Error ? e.message : String(e) });
      return false;
    } finally {
      this.starting = false;
    }
  }

  async stop(): Promise<void> {
    if (!this.active || this.stopping) return;
    this.stopping = true;
    try {
      await this.deps.emit("stop_record");
    } catch (e) {
      this.stopping = false;
      console.error("Recording shortcut failed to stop:", e);
      this.deps.toast("error", t("Could not stop recording"), { description: String(e) });
    }
  }

  // "record_finish" or "record_error", of any recording.
  onRecordingEnded(): void {
    this.active = false;
    this.stopping = false;
    if (this.startedHere) {
      this.startedHere = false;
      this.setShortcutRecording(false);
    }
  }

  async onMeetingPromptRecord(options: StartOptions): Promise<void> {
    const started = await this.start(options);
    await this.deps.emit("meeting-prompt-recording-result", { started }).catch((e) => console.error(e));
  }

  // A desktop binding's "--recording toggle", while the shortcut is on; the main window may be
  // hidden, so a refusal is logged as well as shown.
  async commandLineAction(): Promise<void> {
    if (!this.enabled) {
      console.warn("the recording shortcut is off: the command-line action is ignored");
      return;
    }
    if (this.active) await this.stop();
    else await this.start({ microphone: true, systemAudio: false });
  }

  // The handler of the registered shortcut: one toggle per press, however long it is held.
  onKey(state: KeyState): void {
    if (state === "Released") {
      this.keyHeld = false;
      return;
    }
    if (this.keyHeld) return;
    this.keyHeld = true;
    if (this.active) void this.stop();
    else void this.start({ microphone: true, systemAudio: false });
  }

  dispose(): Promise<void> {
    return this.keys.dispose();
  }

  private warn(name: string, fallback: string | null): void {
    this.deps.toast("warning", t("Recording device not connected"), {
      description: deviceWarningText(name, fallback),
      duration: 10000,
    });
  }

  private sync(): Promise<void> {
    return this.keys.bind(
      () => {
        if (!this.enabled || !this.bindKeys || this.capturing || this.dictating || !this.accelerator) return null;
        return { accelerator: this.accelerator, onKey: (s) => this.onKey(s) };
      },
      {
        begin: () => {
          this.keyHeld = false;
        },
        failed: (_accelerator, e) =>
          this.deps.toast("error", t("Could not register the recording shortcut"), { description: String(e) }),
      },
    );
  }
}
