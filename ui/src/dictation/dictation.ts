// The dictation flow: the global dictation shortcut records from the microphone, the recording is
// transcribed, optionally cleaned up by the AI assistant, tidied, and typed into the focused
// application or copied to the clipboard. The floating indicator follows each dictation.
import type {
  AudioDevice,
  CommandAnswer,
  CommandArgList,
  CommandName,
  EventName,
  EventPayloadList,
  ModelCapabilities,
  RecordFinish,
} from "../core/commands";
import type { TranscriptSegment } from "../core/types";
import { SettingKeys, settingDefault } from "../core/settings/keys";
import { SnapshotStore } from "../core/snapshotStore";
import { chooseDevice } from "../record/recordLogic";
import { ShortcutRegistration, type ShortcutKeys } from "../shortcuts/shortcutRegistration";

export type KeyState = "Pressed" | "Released";
export type ActivationMode = "push-to-talk" | "toggle";
export type OutputMode = "clipboard" | "type";

export const PRODUCT = "Dividavido Zavozaduzo";
export const VAD_MODEL = "ggml-silero-v6.2.0.bin";
export const ANOTHER_RECORDING = "Another recording is already in progress.";
export const COPIED_BODY = "Transcription copied to clipboard";
export const DICTATION_OFF =
  'Dictation is turned off. Turn on "Enable global hotkey" in Settings > Dictation, then try again.';
const HIDE_AFTER_MS = 1500;
const HIDE_AFTER_ERROR_MS = 3500;

export interface DictationDeps extends ShortcutKeys {
  invoke<C extends CommandName>(command: C, ...args: CommandArgList<C>): Promise<CommandAnswer<C>>;
  emit<E extends EventName>(event: E, ...payload: EventPayloadList<E>): Promise<void>;
  getSetting<T = unknown>(key: string): T | undefined;
  modelCapabilities(): Promise<ModelCapabilities | null>;
  // The AI clean-up: the text back unchanged when the task is off, blank, or the model fails.
  cleanUp(text: string): Promise<string>;
  writeClipboard(text: string): Promise<void>;
  notify(title: string, body: string): Promise<void>;
  toast(title: string): void;
  // A recording of the main window (record panel or recording shortcut) runs.
  otherRecordingActive(): boolean;
  // The page-wide flag: the record panel and the recording shortcut leave this recording alone.
  setDictating(on: boolean): void;
  track(name: string, props: Record<string, unknown>): void;
  speakerWord(): string;
  uuid(): string;
}

export interface DictationSnapshot {
  isHotkeyRecording: boolean;
  registration: { shortcut: string; error: string | null } | null;
  capturing: boolean;
}

export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string")
    return (e as { message: string }).message;
  return String(e);
}

function errorCode(e: unknown): string | undefined {
  if (e && typeof e === "object" && typeof (e as { code?: unknown }).code === "string")
    return (e as { code: string }).code;
  return undefined;
}

// Each segment's trimmed text on its own line, with its speaker when it has one.
export function dictatedText(segments: TranscriptSegment[], speakerWord: string): string {
  return segments
    .map((s) => {
      const speaker = s.speaker;
      const label = typeof speaker === "number" ? `[${speakerWord} ${speaker + 1}] ` : "";
      return `${label}${s.text.trim()}\n`;
    })
    .join("");
}

// With normalisation every run of white space becomes one space; the ends are trimmed either way.
export function tidy(text: string, normalize: boolean): string {
  return normalize ? text.replace(/\s+/g, " ").trim() : text.trim();
}

export function recordErrorText(payload: unknown): string {
  if (typeof payload === "string") return payload;
  if (payload && typeof payload === "object" && typeof (payload as { message?: unknown }).message === "string")
    return (payload as { message: string }).message;
  return "Error";
}

function fileExt(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export class DictationController {
  private recording = false;
  private starting = false;
  private stopping = false;
  // A stop asked for while the recording starts: sent once the start has answered.
  private stopRequested = false;
  private keyHeld = false;
  private readonly keys: ShortcutRegistration;
  private enabled = false;
  // False where the desktop binds a command instead (no key of ours to register).
  private bindKeys = true;
  private accelerator = "";
  private mode: ActivationMode = "push-to-talk";
  private sessionId = 0;
  private transcribingShown = false;
  private hideTimer: ReturnType<typeof setTimeout> | null = null;
  readonly store = new SnapshotStore<DictationSnapshot>({
    isHotkeyRecording: false,
    registration: null,
    capturing: false,
  });

  constructor(private readonly deps: DictationDeps) {
    this.keys = new ShortcutRegistration(deps, "shortcut");
  }

  getSnapshot(): DictationSnapshot {
    return this.store.get();
  }
  private publish(change: Partial<DictationSnapshot>): void {
    this.store.update(change);
  }
  private setRecordingFlags(on: boolean): void {
    this.recording = on;
    this.deps.setDictating(on);
    this.publish({ isHotkeyRecording: on });
  }

  // ---- Indicator ----

  private show(status: string, extra: { output?: string; message?: string } = {}): void {
    if (this.hideTimer !== null) clearTimeout(this.hideTimer);
    this.hideTimer = null;
    const state = { sessionId: this.sessionId, status, output: extra.output ?? null, message: extra.message ?? null };
    void this.deps
      .invoke("show_dictation_indicator", { state })
      .catch((e) => console.error("Could not show dictation indicator:", e));
  }

  private finish(status: "completed" | "error", extra: { output?: string; message?: string }): void {
    const sessionId = this.sessionId;
    this.show(status, extra);
    this.hideTimer = setTimeout(
      () => {
        this.hideTimer = null;
        void this.deps
          .invoke("hide_dictation_indicator", { sessionId })
          .catch((e) => console.error("Could not hide dictation indicator:", e));
      },
      status === "error" ? HIDE_AFTER_ERROR_MS : HIDE_AFTER_MS,
    );
  }

  // ---- Start and stop ----

  async start(): Promise<void> {
    if (this.recording || this.starting || this.stopping) return;
    // Two recordings would answer one "stop_record": releasing the key would end the other.
    if (this.deps.otherRecordingActive()) {
      this.deps.toast(ANOTHER_RECORDING);
      return;
    }
    this.starting = true;
    this.stopRequested = false;
    try {
      const devices: AudioDevice[] = await this.deps.invoke("get_audio_devices");
      const mic = chooseDevice(devices, this.deps.getSetting<string | null>(SettingKeys.inputDeviceId), true).device;
      if (!mic) {
        console.error("No input device found");
        return;
      }
      this.setRecordingFlags(true);
      try {
        await this.deps.invoke("start_record", { devices: [mic], recordingName: null });
        this.sessionId += 1;
        this.transcribingShown = false;
        this.show("recording");
      } catch (e) {
        console.error("Hotkey start_record error:", e);
        this.setRecordingFlags(false);
      }
    } catch (e) {
      console.error("Hotkey start_record error:", e);
    } finally {
      this.starting = false;
    }
    // A quick tap released the key before the recorder answered: the recording runs now, so stop it.
    if (this.stopRequested && this.recording) await this.stop();
    this.stopRequested = false;
  }

  async stop(): Promise<void> {
    if (this.starting) {
      this.stopRequested = true;
      return;
    }
    if (!this.recording || this.stopping) return;
    this.stopping = true;
    // The recorder takes a moment to close its file: the indicator says so from the release on,
    // asked for before the stop so that the stop's work does not hold it up.
    this.showTranscribing();
    try {
      await this.deps.emit("stop_record");
    } catch (e) {
      this.stopping = false;
      this.transcribingShown = false;
      this.show("recording");
      throw e;
    }
  }

  private showTranscribing(): void {
    if (this.transcribingShown) return;
    this.transcribingShown = true;
    this.show("transcribing");
  }

  // ---- The end of the recording ----

  async onRecordFinish(payload: RecordFinish): Promise<void> {
    if (!this.recording) return;
    const d = this.deps;
    this.showTranscribing();
    d.track("zavozaduzo_started", { file_ext: fileExt(payload.path) });
    let transcribed = false;
    try {
      const modelPath = d.getSetting<string | null>(SettingKeys.modelPath) ?? null;
      if (!modelPath) throw new Error("No model selected");
      const oom = d.getSetting<string[]>(SettingKeys.gpuOutOfMemoryModels) ?? [];
      await d.invoke("load_model", {
        modelPath,
        gpuDevice: d.getSetting<number | null>(SettingKeys.gpuDevice) ?? null,
        noGpu: d.getSetting<boolean>(SettingKeys.noGpu) === true || oom.includes(modelPath),
        unloadTimeoutMinutes:
          d.getSetting<number>(SettingKeys.unloadTimeoutMinutes) ?? (settingDefault("unloadTimeoutMinutes") as number),
      });
      const caps = await d.modelCapabilities();
      const options: Record<string, unknown> = { path: payload.path };
      const stored = d.getSetting<Record<string, unknown>>(SettingKeys.modelOptions) ?? {};
      for (const [k, v] of Object.entries(stored)) {
        if (v === undefined) continue;
        if (k === "init_prompt" && caps && caps.text_prompts === false) continue;
        if (k === "translate" && caps && caps.translation === false) continue;
        options[k] = v;
      }
      if (caps?.requires_vad === true) options.vad_model = `${await d.invoke("get_models_folder")}/${VAD_MODEL}`;
      const t0 = Date.now();
      const answer = await d.invoke("zavozaduzo", { options: options as never, transcriptionId: `hotkey-${d.uuid()}` });
      transcribed = true;
      const segments = answer?.segments ?? [];
      d.track("zavozaduzo_succeeded", {
        duration_seconds: Math.round((Date.now() - t0) / 1000),
        segments_count: segments.length,
      });
      let text = dictatedText(segments, d.speakerWord());
      text = await d.cleanUp(text);
      text = tidy(text, d.getSetting<boolean>(SettingKeys.hotkeyNormalizeOutput) !== false);
      const output: OutputMode = d.getSetting<string>(SettingKeys.hotkeyOutputMode) === "type" ? "type" : "clipboard";
      if (output === "type") {
        await d.invoke("type_text", { text });
      } else {
        await d.writeClipboard(text);
        void d.notify(PRODUCT, COPIED_BODY);
      }
      this.finish("completed", { output });
    } catch (e) {
      console.error("Hotkey transcription error:", e);
      const message = errorMessage(e);
      if (!transcribed) {
        const code = errorCode(e);
        d.track("zavozaduzo_failed", {
          error_code: code ?? "unknown",
          error_message: message,
          file_ext: fileExt(payload.path),
          error_kind: code === "invalid_audio" || code === "invalid_request" ? "user" : "internal",
        });
      }
      this.finish("error", { message });
      void d.notify(PRODUCT, message);
    } finally {
      this.stopping = false;
      this.setRecordingFlags(false);
    }
  }

  onRecordError(payload: unknown): void {
    if (!this.recording) return;
    const message = recordErrorText(payload);
    this.finish("error", { message });
    void this.deps.notify(PRODUCT, message);
    setTimeout(() => {
      this.starting = false;
      this.stopping = false;
      this.setRecordingFlags(false);
    }, 0);
  }

  // ---- The shortcut ----

  private onKey(mode: ActivationMode, state: KeyState): void {
    const run = (p: Promise<void>) => void p.catch((e) => console.error("Hotkey stop error:", e));
    if (mode === "toggle") {
      if (state === "Released") {
        this.keyHeld = false;
        return;
      }
      if (this.keyHeld) return;
      this.keyHeld = true;
      // A second press while the first still starts stops that recording as soon as it runs.
      run(this.recording || this.starting ? this.stop() : this.start());
      return;
    }
    if (state === "Pressed") run(this.start());
    else run(this.stop());
  }

  // A desktop binding's command ("--dictation toggle"): no release follows it, so each one acts
  // by itself, whatever the activation mode.
  commandLineAction(action: "start" | "stop" | "toggle"): Promise<void> {
    if (!this.enabled) {
      console.warn("dictation is off: the command-line action is ignored");
      void this.deps.notify(PRODUCT, DICTATION_OFF);
      return Promise.resolve();
    }
    const run = (p: Promise<void>) => p.catch((e) => console.error("Hotkey stop error:", e));
    if (action === "start") return run(this.start());
    if (action === "stop") return run(this.stop());
    return run(this.recording || this.starting ? this.stop() : this.start());
  }

  configure(c: { enabled?: boolean; bindKeys?: boolean; accelerator?: string; mode?: ActivationMode }): Promise<void> {
    let changed = false;
    if (c.enabled !== undefined && c.enabled !== this.enabled) [this.enabled, changed] = [c.enabled, true];
    if (c.bindKeys !== undefined && c.bindKeys !== this.bindKeys) [this.bindKeys, changed] = [c.bindKeys, true];
    if (c.accelerator !== undefined && c.accelerator !== this.accelerator)
      [this.accelerator, changed] = [c.accelerator, true];
    if (c.mode !== undefined && c.mode !== this.mode) [this.mode, changed] = [c.mode, true];
    return changed ? this.sync() : this.keys.settled;
  }

  setCapturing(on: boolean): Promise<void> {
    if (on === this.store.get().capturing) return this.keys.settled;
    this.publish({ capturing: on });
    if (on) this.keys.releaseForCapture();
    return this.sync();
  }

  private sync(): Promise<void> {
    return this.keys.bind(
      () => {
        if (!this.enabled || !this.bindKeys || this.store.get().capturing || this.accelerator === "") return null;
        const mode = this.mode;
        return { accelerator: this.accelerator, onKey: (state) => this.onKey(mode, state) };
      },
      {
        begin: () => {
          this.publish({ registration: null });
          this.keyHeld = false;
        },
        bound: (shortcut) => this.publish({ registration: { shortcut, error: null } }),
        failed: (shortcut, e) => this.publish({ registration: { shortcut, error: errorMessage(e) } }),
      },
    );
  }

  dispose(): Promise<void> {
    if (this.hideTimer !== null) clearTimeout(this.hideTimer);
    return this.keys.dispose();
  }
}
