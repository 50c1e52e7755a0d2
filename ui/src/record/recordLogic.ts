// The record panel's logic: device choice, the start and stop of a recording with its keep-awake
// hold, the end of a recording (a new project), the level meter and the elapsed time.
import type {
  AudioDevice,
  CommandAnswer,
  CommandArgList,
  CommandName,
  DeviceFallback,
  EventName,
  EventPayloadList,
  RecordFinish,
} from "../core/commands";
import { getLocale } from "../core/i18n/locales";
import { t } from "../core/i18n/translate";
import { stripSupportedExtension } from "../core/media";
import type { ProjectRecord } from "../core/projects/projects";
import type { ToastKind, ToastOptions } from "../core/toast";
import type { ProjectsApi } from "../queue/queue";
import { SettingKeys } from "../core/settings/keys";

export type { AudioDevice, DeviceFallback, RecordFinish };

export interface DeviceChoice {
  device: AudioDevice | null;
  missing: boolean;
}

// An all-digit id was stored by an older version (an index); it counts as no choice.
const legacyId = (id: string) => /^[0-9]+$/.test(id);

export function chooseDevice(
  devices: AudioDevice[],
  storedId: string | null | undefined,
  isInput: boolean,
): DeviceChoice {
  const own = devices.filter((d) => d.isInput === isInput);
  const fallback = own.find((d) => d.isDefault) ?? null;
  if (storedId === "") return { device: null, missing: false };
  if (storedId === null || storedId === undefined || legacyId(storedId)) return { device: fallback, missing: false };
  const match = own.find((d) => d.id === storedId);
  if (match) return { device: match, missing: false };
  return { device: fallback, missing: true };
}

// Input first, then output; directions left at "None" are left out.
export function recordDevices(input: AudioDevice | null, output: AudioDevice | null): AudioDevice[] {
  return [input, output].filter((d): d is AudioDevice => d !== null);
}

export function formatElapsed(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${String(Math.floor(s / 60)).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
}

// When a recording was made, as its name shows it in the display language ("1 May 2024, 10:15").
export function recordingTime(when: Date, locale: string = getLocale()): string {
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(when);
}

// A recording is named after when it was made, in the display language ("Recording 1 May 2024,
// 10:15"), from the backend's file name "YYYYMMDD_HHMMSS…"; any other name is kept as it is.
export function recordingProjectName(name: string, locale: string = getLocale()): string {
  const base = stripSupportedExtension(name);
  const stamp = /^(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2})/.exec(base);
  if (!stamp) return t("Recording {when}", { when: base });
  const [y, mo, d, h, mi, s] = stamp.slice(1).map(Number);
  return t("Recording {when}", { when: recordingTime(new Date(y, mo - 1, d, h, mi, s), locale) });
}

export function recordErrorMessage(payload: unknown): string {
  if (typeof payload === "string") return payload;
  if (payload && typeof payload === "object" && typeof (payload as { message?: unknown }).message === "string") {
    return (payload as { message: string }).message;
  }
  return "Error";
}

export function deviceWarningText(name: string, fallback: string | null): string {
  return fallback
    ? t(
        "“{name}” is not connected, so Dividavido Zavozaduzo records from “{fallback}” instead. Your choice comes back when it reconnects.",
        { name, fallback },
      )
    : name;
}

export interface RecordDeps {
  invoke<C extends CommandName>(command: C, ...args: CommandArgList<C>): Promise<CommandAnswer<C>>;
  emit<E extends EventName>(event: E, ...payload: EventPayloadList<E>): Promise<void>;
  getSetting<T = unknown>(key: string): T | undefined;
  toast(kind: ToastKind, title: string, options?: ToastOptions): void;
  openErrorDialog(message: string): void;
  projects: ProjectsApi;
  hydrate(record: ProjectRecord, recordPath: string, mediaPath: string | null): string | null;
  zavozaduzoJob(id: string): void;
  setRecording(on: boolean): void;
  setPanel(panel: "none" | "record"): void;
  // A dictation recording keeps its result for itself.
  isDictating(): boolean;
  now(): Date;
}

const HOLD = { tag: "record", flags: { display: true, idle: true } };

export class RecordController {
  private holding = false;
  private warned = new Set<string>();
  // Stop clicked while the recorder had not answered the start yet: sent once it has.
  private starting = false;
  private stopRequested = false;

  constructor(private readonly deps: RecordDeps) {}

  // A warning given with a key is shown once per window load.
  warnDevice(name: string, fallback: string | null, key?: string): void {
    if (key !== undefined) {
      if (this.warned.has(key)) return;
      this.warned.add(key);
    }
    this.deps.toast("warning", t("Recording device not connected"), {
      description: deviceWarningText(name, fallback),
      duration: 10000,
    });
  }

  async start(devices: AudioDevice[]): Promise<boolean> {
    const d = this.deps;
    try {
      await d.invoke("keepawake_start", HOLD);
      this.holding = true;
    } catch (e) {
      console.error("Keep awake failed: ", e);
    }
    d.setPanel("record");
    d.setRecording(true);
    this.starting = true;
    this.stopRequested = false;
    try {
      const answer = await d.invoke("start_record", { devices, recordingName: null });
      for (const f of answer?.deviceFallbacks ?? []) this.warnDevice(f.requested, f.used);
    } catch (e) {
      this.starting = false;
      await this.release();
      d.setRecording(false);
      console.error("startRecord error: ", e);
      d.openErrorDialog(String(e));
      return false;
    }
    this.starting = false;
    if (this.stopRequested) await this.stop();
    return true;
  }

  async stop(): Promise<void> {
    if (this.starting) {
      this.stopRequested = true;
      return;
    }
    this.stopRequested = false;
    try {
      await this.deps.emit("stop_record");
    } catch (e) {
      await this.release();
      this.deps.setRecording(false);
      console.error("stopRecord error: ", e);
      this.deps.openErrorDialog(String(e));
    }
  }

  async onFinish(payload: RecordFinish): Promise<void> {
    const d = this.deps;
    if (d.isDictating()) return;
    await this.release();
    d.setRecording(false);
    d.setPanel("none");
    if (payload.warning) {
      const { title, description } = recordWarning(payload.warning);
      d.toast("warning", title, { description });
    }
    const name = recordingProjectName(payload.name);
    const createdAt = d.now();
    const modelOptions = d.getSetting<Record<string, unknown>>(SettingKeys.modelOptions) ?? {};
    const language = typeof modelOptions.lang === "string" ? modelOptions.lang : undefined;
    const modelPath = d.getSetting<string | null>(SettingKeys.modelPath) ?? null;
    const saved = await d.projects.saveProject({
      name,
      sourcePath: payload.path,
      projectsPath: d.getSetting<string | null>(SettingKeys.projectsPath) ?? null,
      moveSourceMedia: true,
      segments: [],
      ...(language !== undefined ? { language } : {}),
      modelPath,
      createdAt,
    });
    if (!saved) {
      const text = t("Failed to save recording project; the recording remains at {path}", { path: payload.path });
      console.error(text);
      d.toast("error", t("Error"), { description: text });
      return;
    }
    const record: ProjectRecord = {
      version: 1,
      name,
      sourcePath: saved.mediaPath,
      createdAt: createdAt.toISOString(),
      ...(language !== undefined ? { language } : {}),
      modelPath,
      segments: [],
    };
    const id = d.hydrate(record, saved.recordPath, saved.mediaPath);
    d.projects.notifyProjectsChanged();
    if (id && d.getSetting<boolean>(SettingKeys.autoZavozaduzoAfterRecording) === true) d.zavozaduzoJob(id);
  }

  async onError(payload: unknown): Promise<void> {
    const d = this.deps;
    if (d.isDictating()) return;
    await this.release();
    d.setRecording(false);
    d.setPanel("none");
    const message = recordErrorMessage(payload);
    d.toast("error", t("Error"), { description: message });
    d.openErrorDialog(message);
  }

  private async release(): Promise<void> {
    if (!this.holding) return;
    this.holding = false;
    try {
      await this.deps.invoke("keepawake_stop", { tag: "record" });
    } catch (e) {
      console.error("Keep awake failed: ", e);
    }
  }
}

// The recorder's warnings, joined by "; ", with its silence warning first when the take is silent:
// that one is no "reduced processing" but a take to record again, so it gets its own title.
const SILENT =
  /^The recording is silent: no sound was captured from (.*?)\. Check that the right device is selected and not muted\.(?:; (.*))?$/s;

export function recordWarning(warning: string): { title: string; description: string } {
  const silent = SILENT.exec(warning);
  if (!silent) return { title: t("Recording saved with reduced processing"), description: warning };
  const sentence = t(
    "Nothing came from {devices}. Check that the right device is selected and not muted, then record again.",
    { devices: silent[1] },
  );
  return { title: t("No sound was recorded"), description: silent[2] ? `${sentence} ${silent[2]}` : sentence };
}

// The five-bar meter, fed by "record_level" and stepped every 60 ms.
export const BAR_WEIGHTS = [0.5, 0.78, 1, 0.78, 0.5];
export const BAR_MIN = 6;
export const BAR_MAX = 36;
// The recorder sends linear peaks; speech peaks at 0.05-0.3, which on a linear scale barely
// moves the bars. Drawn on a decibel scale over the top 48 dB, as level meters are.
const METER_RANGE_DB = 48;

export function loudness(level: number): number {
  if (!(level > 0)) return 0;
  return Math.min(1, Math.max(0, 1 + (20 * Math.log10(level)) / METER_RANGE_DB));
}

export class LevelMeterModel {
  stored = 0;
  shown = 0;
  private lastEvent = -Infinity;
  private lastSound = -Infinity;

  onLevel(value: unknown, now: number): void {
    const v = typeof value === "number" && Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
    this.stored = v;
    this.lastEvent = now;
    if (v > 0.03) this.lastSound = now;
  }

  tick(now: number): void {
    if (now - this.lastEvent > 160) this.stored *= 0.6;
    const diff = this.stored - this.shown;
    if (Math.abs(diff) < 0.004) this.shown = this.stored;
    else this.shown += diff * (diff > 0 ? 0.7 : 0.3);
  }

  quiet(now: number): boolean {
    return now - this.lastSound > 1000;
  }

  barHeights(now: number): number[] {
    const quiet = this.quiet(now);
    const level = loudness(this.shown);
    return BAR_WEIGHTS.map((w) => (quiet ? BAR_MIN : BAR_MIN + level * w * (BAR_MAX - BAR_MIN)));
  }
}
