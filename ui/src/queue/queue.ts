// The main window's transcription queue: jobs, the batch runner that drives `load_model` and
// `zavozaduzo`, cancellation, the GPU fall-back, project saving and automatic export per job.
// Page state only; the services object carries everything outside the queue.
import {
  emit,
  invoke,
  listen,
  type EventName,
  type Events,
  type ModelCapabilities,
  type Unlisten,
} from "../core/commands";
import { SettingKeys, settingDefault } from "../core/settings/keys";
import type { ToastKind, ToastOptions } from "../core/toast";
import type { AutoExportResult, AutoExportSettings } from "../export/autoExport";
import { errorText } from "../export/autoExport";
import type { SpeakerNames } from "../export/formats";
import type { ProjectRecord, ProjectSaveRequest, ThreadEntry } from "../core/projects/projects";
import type { TranscriptSegment } from "../core/types";
import { analyticsFileExt, baseName, isSupportedMedia, jobName, type JobSource } from "../core/media";
import { identity } from "../core/identity";
import { explainFailure } from "../core/failures";

export type JobStatus = "queued" | "running" | "done" | "error" | "cancelled";

export type { ThreadEntry };

export interface QueueJob {
  id: string;
  name: string;
  path: string;
  source?: JobSource;
  status: JobStatus;
  progress: number | null;
  stage?: string;
  segments: TranscriptSegment[];
  error?: string;
  // The failure's code, when the backend gave one (the plain sentence is chosen by it).
  errorCode?: string;
  seconds?: number;
  savedPath?: string;
  exported?: AutoExportResult;
  hydrated?: boolean;
  summary?: string;
  thread?: ThreadEntry[];
  speakerNames?: SpeakerNames;
  // Its segments are what arrived before the transcription stopped (failed or cancelled).
  incomplete?: boolean;
}

export interface BatchProgress {
  total: number;
  done: number;
  startedAt: number;
  secondsPerFile: number | null;
}

export interface BatchSummary {
  total: number;
  // Files that finished: a cancelled or failed one is not among them.
  transcribed: number;
  seconds: number;
  exported: number;
  skipped: number;
  fallback: number;
  failed: number;
  folder: string | null;
  exceptions: { name: string; detail: string }[];
}

export interface QueueState {
  jobs: QueueJob[];
  activeId: string | null;
  selectedId: string | null;
  running: boolean;
  isAborting: boolean;
  batch: BatchProgress | null;
  batchSummary: BatchSummary | null;
}

export type { ProjectRecord };

// What the queue needs of the projects store (its operations never throw).
export interface ProjectsApi {
  saveProject(req: ProjectSaveRequest): Promise<{ recordPath: string; mediaPath: string } | null | undefined>;
  updateProjectSegments(recordPath: string, segments: TranscriptSegment[]): Promise<boolean>;
  updateProjectSpeakerNames(recordPath: string, names: SpeakerNames): Promise<boolean>;
  updateProjectSummary(recordPath: string, summary: string): Promise<boolean>;
  updateProjectThread(recordPath: string, thread: ThreadEntry[]): Promise<boolean>;
  renameProject(
    recordPath: string,
    name: string,
  ): Promise<{ path: string; name: string; mediaPath: string } | null | undefined>;
  notifyProjectsChanged(): void;
}

export type { ModelCapabilities };

export type { ToastKind, ToastOptions };

export interface QueueServices {
  getSetting<T = unknown>(key: string): T | undefined;
  setSetting(key: string, value: unknown): void | Promise<void>;
  t(message: string, vars?: Record<string, string | number>): string;
  toast(kind: ToastKind, title: string, options?: ToastOptions): void;
  // `retry` is what the dialog's "Try again" does, for failures that offer it.
  openErrorDialog(message: string, options?: { code?: string; retry?: () => void }): void;
  projects: ProjectsApi;
  // The selected model's, once its answer is in; null when unknown.
  modelCapabilities(): ModelCapabilities | null | Promise<ModelCapabilities | null>;
  // Present: true; declined: false; a failed download throws.
  ensureDiarizationModel(): Promise<boolean>;
  autoExport(
    item: { name: string; path: string; segments: TranscriptSegment[]; summary?: string; speakerNames?: SpeakerNames },
    settings: AutoExportSettings,
  ): Promise<AutoExportResult>;
  autoExportSettings(): AutoExportSettings;
  probeDuration(path: string): Promise<number | undefined>;
  notify(title: string, body: string): void;
  playSuccessSound(): void;
  focusMainWindow(): void;
  openFolder(path: string): void;
}

export interface EnqueueEntry {
  name: string;
  path: string;
  source?: JobSource;
  projectName?: string;
}

const DIARIZE_MODEL = "nemotron-3-diarization-Q8_0.gguf";
const VAD_MODEL = "ggml-silero-v6.2.0.bin";
const DIED = `${identity.serverProgram} process died`;

export function isGpuOutOfMemory(code: string | undefined, message: string): boolean {
  if (code === "gpu_out_of_memory") return true;
  return message.includes(DIED) && /memory allocation of \d+ bytes failed/.test(message);
}

export type StopVerdict = "no_model" | "engine_died" | null;

export function stopVerdict(code: string | undefined, message: string): StopVerdict {
  if (code === "no_model" || message.includes("no model loaded")) return "no_model";
  if (message.includes(DIED)) return "engine_died";
  return null;
}

function errorParts(e: unknown): { code?: string; message: string } {
  if (e && typeof e === "object") {
    const o = e as { code?: unknown; message?: unknown };
    return {
      code: typeof o.code === "string" ? o.code : undefined,
      message: typeof o.message === "string" ? o.message : errorText(e),
    };
  }
  return { message: errorText(e) };
}

function analyticsCode(code: string | undefined): string {
  return code && /^[A-Za-z0-9_-]{1,40}$/.test(code) ? code : "unknown";
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const sameSegments = (a: TranscriptSegment[], b: TranscriptSegment[]) =>
  a === b || JSON.stringify(a) === JSON.stringify(b);

export class TranscriptionQueue {
  private state: QueueState = {
    jobs: [],
    activeId: null,
    selectedId: null,
    running: false,
    isAborting: false,
    batch: null,
    batchSummary: null,
  };
  private listeners = new Set<() => void>();
  private counter = 0;
  private pinned = false;
  private cancelCurrentFlag = false;
  private cancelAllFlag = false;
  private runFlag = false;
  private chains = new Map<string, Promise<void>>();
  private exportResults = new Map<string, AutoExportResult>();
  private unlisteners: Unlisten[] = [];
  // Settles when the current run has ended (tests and the bench wait on it).
  runDone: Promise<void> = Promise.resolve();

  constructor(private services: QueueServices) {}

  async attach(): Promise<void> {
    const on = async <E extends EventName>(event: E, fn: (payload: Events[E]) => void) => {
      this.unlisteners.push(await listen(event, (e) => fn(e.payload)));
    };
    await on("zavozaduzo_progress", (p) => {
      if (p === null) this.updateActive({ progress: null });
      else if (typeof p === "number" && p >= 0 && p <= 100) this.updateActive({ progress: p });
    });
    await on("zavozaduzo_stage", (s) => {
      if (typeof s === "string") this.updateActive({ stage: s });
    });
    await on("new_segment", (seg) => {
      const job = this.active();
      if (job) this.updateJob(job.id, { segments: [...job.segments, seg] });
    });
    await on("zavozaduzo_restart", (id) => {
      const job = this.active();
      if (job && id === job.id) this.updateJob(job.id, { progress: 0, stage: "preparing", segments: [] });
    });
  }

  detach(): void {
    for (const u of this.unlisteners.splice(0)) u();
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getState = (): QueueState => this.state;

  get selectedJob(): QueueJob | null {
    return this.state.jobs.find((j) => j.id === this.state.selectedId) ?? null;
  }

  get unexportedCount(): number {
    return this.state.jobs.filter((j) => j.status === "done" && j.segments.length > 0 && !j.exported).length;
  }

  get mode(): "idle" | "working" | "done" {
    if (this.state.jobs.length === 0) return "idle";
    return this.state.running || this.state.jobs.some((j) => j.status === "queued") ? "working" : "done";
  }

  job(id: string): QueueJob | undefined {
    return this.state.jobs.find((j) => j.id === id);
  }

  private set(patch: Partial<QueueState>) {
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.listeners]) fn();
  }

  private updateJob(id: string, patch: Partial<QueueJob>) {
    if (!this.job(id)) return;
    this.set({ jobs: this.state.jobs.map((j) => (j.id === id ? { ...j, ...patch } : j)) });
  }

  private active(): QueueJob | undefined {
    return this.state.activeId ? this.job(this.state.activeId) : undefined;
  }

  private updateActive(patch: Partial<QueueJob>) {
    const job = this.active();
    if (job) this.updateJob(job.id, patch);
  }

  private markRemaining(status: JobStatus, error?: string) {
    this.set({
      jobs: this.state.jobs.map((j) =>
        j.status === "queued" || j.status === "running"
          ? { ...j, status, progress: 0, ...(error !== undefined ? { error } : {}) }
          : j,
      ),
    });
  }

  // Per-job chain of project writes: each link starts after the previous one settled.
  private chain(id: string, fn: () => Promise<void>): Promise<void> {
    const prev = this.chains.get(id) ?? Promise.resolve();
    const next = prev.then(fn, fn).catch((e) => console.error("project update failed:", e));
    this.chains.set(id, next);
    void next.then(() => {
      if (this.chains.get(id) === next) this.chains.delete(id);
    });
    return next;
  }

  private newId(): string {
    this.counter += 1;
    return `job-${this.counter}`;
  }

  enqueue(entries: EnqueueEntry[]): void {
    const kept = entries.filter((e) => isSupportedMedia(e.path));
    if (kept.length === 0) {
      if (entries.length > 0) this.services.toast("error", this.services.t("Supports audio and video files"));
      return;
    }
    const jobs: QueueJob[] = kept.map((e) => ({
      id: this.newId(),
      name: jobName(e.name, e.source, e.projectName),
      path: e.path,
      ...(e.source ? { source: e.source } : {}),
      status: "queued",
      progress: 0,
      segments: [],
    }));
    this.set({ jobs: [...this.state.jobs, ...jobs], selectedId: this.state.selectedId ?? jobs[0].id });
    this.start();
  }

  zavozaduzoJob(id: string): void {
    const job = this.job(id);
    if (!job || !job.hydrated || !job.savedPath || !job.path) return;
    if (!["done", "error", "cancelled"].includes(job.status) || job.segments.length > 0) return;
    this.pinned = true;
    this.set({ selectedId: id });
    this.updateJob(id, { status: "queued", progress: 0, error: undefined });
    this.start();
  }

  // "Try again" after a routine failure: the jobs that failed run once more.
  retryFailed(): void {
    const failed = this.state.jobs.filter((j) => j.status === "error");
    if (failed.length === 0) return;
    this.set({
      jobs: this.state.jobs.map((j) =>
        j.status === "error"
          ? { ...j, status: "queued", progress: 0, error: undefined, errorCode: undefined, incomplete: undefined }
          : j,
      ),
    });
    this.start();
  }

  hydrate(record: ProjectRecord, recordPath: string, mediaPath: string | null, source?: JobSource): string | null {
    if (this.runFlag && source !== "record") return null;
    const job: QueueJob = {
      id: this.newId(),
      name: record.name,
      path: mediaPath ?? record.sourcePath,
      ...(source ? { source } : {}),
      status: "done",
      progress: 100,
      segments: record.segments ?? [],
      savedPath: recordPath,
      hydrated: true,
      ...(record.summary !== undefined ? { summary: record.summary } : {}),
      ...(record.thread ? { thread: record.thread } : {}),
      ...(record.speakerNames ? { speakerNames: record.speakerNames } : {}),
      ...(record.incomplete ? { incomplete: true } : {}),
    };
    this.pinned = true;
    this.set({ jobs: this.runFlag ? [...this.state.jobs, job] : [job], selectedId: job.id });
    return job.id;
  }

  selectJob(id: string): void {
    this.pinned = true;
    this.set({ selectedId: id });
  }

  cancelCurrent(): void {
    const job = this.active();
    if (!job || job.status !== "running") return;
    this.cancelCurrentFlag = true;
    this.set({ isAborting: true });
    void emit("abort_zavozaduzo", job.id).catch((e) => console.error("Failed to abort transcription:", e));
  }

  cancelAll(): void {
    this.cancelAllFlag = true;
    this.cancelCurrentFlag = true;
    this.set({ isAborting: true });
    const job = this.active();
    if (job && job.status === "running")
      void emit("abort_zavozaduzo", job.id).catch((e) => console.error("Failed to abort transcription:", e));
    this.set({ jobs: this.state.jobs.map((j) => (j.status === "queued" ? { ...j, status: "cancelled" } : j)) });
  }

  reset(): void {
    this.pinned = false;
    const jobs = this.runFlag ? this.state.jobs.filter((j) => j.status === "queued" || j.status === "running") : [];
    this.set({ jobs, selectedId: this.runFlag ? this.state.activeId : null });
  }

  setSegments(id: string, segments: TranscriptSegment[]): void {
    const job = this.job(id);
    if (!job || sameSegments(job.segments, segments)) return;
    this.updateJob(id, { segments });
    if (job.savedPath) void this.services.projects.updateProjectSegments(job.savedPath, segments);
  }

  previewJobName(id: string, name: string): void {
    this.updateJob(id, { name });
  }

  renameJob(id: string, name: string): Promise<boolean> {
    const trimmed = name.trim();
    if (!trimmed || !this.job(id)) return Promise.resolve(false);
    let ok = false;
    return this.chain(id, async () => {
      const job = this.job(id);
      if (!job) return;
      if (!job.savedPath) {
        this.updateJob(id, { name: trimmed });
        ok = true;
        return;
      }
      const r = await this.services.projects.renameProject(job.savedPath, trimmed);
      if (!r) return;
      const now = this.job(id);
      const typedMeanwhile = now && now.name !== job.name && now.name !== trimmed;
      this.updateJob(id, { savedPath: r.path, path: r.mediaPath, ...(typedMeanwhile ? {} : { name: trimmed }) });
      this.services.projects.notifyProjectsChanged();
      ok = true;
    }).then(() => ok);
  }

  setJobSummary(id: string, summary: string): void {
    const job = this.job(id);
    if (!job || job.summary === summary) return;
    this.updateJob(id, { summary });
    if (job.savedPath) void this.services.projects.updateProjectSummary(job.savedPath, summary);
  }

  setJobThread(id: string, thread: ThreadEntry[]): void {
    const job = this.job(id);
    if (!job) return;
    this.updateJob(id, { thread });
    if (job.savedPath) void this.services.projects.updateProjectThread(job.savedPath, thread);
  }

  setSpeakerName(id: string, speaker: number, name: string): void {
    const job = this.job(id);
    if (!job) return;
    const names: SpeakerNames = { ...(job.speakerNames ?? {}) };
    const key = String(speaker);
    const trimmed = name.trim();
    if ((names[key] ?? "") === trimmed) return;
    if (trimmed) names[key] = trimmed;
    else delete names[key];
    this.updateJob(id, { speakerNames: names });
    if (job.savedPath) void this.services.projects.updateProjectSpeakerNames(job.savedPath, names);
  }

  dismissBatchSummary(): void {
    this.set({ batchSummary: null });
  }

  // Writes every finished, not yet exported transcript with the automatic-export settings, and
  // reports only what was written.
  async exportFinished(): Promise<void> {
    const settings = this.services.autoExportSettings();
    const results: AutoExportResult[] = [];
    for (const job of this.state.jobs.filter((j) => j.status === "done" && j.segments.length > 0 && !j.exported)) {
      const current = this.job(job.id) ?? job;
      const result = await this.services.autoExport(
        {
          name: current.name,
          path: current.path,
          segments: current.segments,
          summary: current.summary,
          speakerNames: current.speakerNames,
        },
        settings,
      );
      this.updateJob(job.id, { exported: result });
      results.push(result);
    }
    const written = results.filter((r) => r.status === "exported" || r.status === "fallback");
    const folders = new Set(results.map((r) => r.folder));
    const folder = results.length > 0 && folders.size === 1 ? results[0].folder : null;
    this.services.toast("success", this.services.t("{count} transcripts exported", { count: written.length }), {
      ...(folder
        ? { action: { label: this.services.t("Open folder"), onClick: () => this.services.openFolder(folder) } }
        : {}),
    });
  }

  private track(name: string, props: Record<string, unknown>) {
    if (this.services.getSetting<boolean>(SettingKeys.analyticsEnabled) === false) return;
    void invoke("track_analytics_event", { name, props: { source: "main", ...props } }).catch((e) =>
      console.debug("analytics track failed", e),
    );
  }

  private keepAwake(on: boolean) {
    const call = on
      ? invoke("keepawake_start", { tag: "queue", flags: { display: true, idle: true } })
      : invoke("keepawake_stop", { tag: "queue" });
    void call.catch((e) => console.error(`Keep awake failed: ${errorText(e)}`));
  }

  private async auxOptions(modelRequiresVad: boolean): Promise<Record<string, unknown>> {
    const speakers = this.services.getSetting<boolean>(SettingKeys.diarizeEnabled) === true;
    const stable = this.services.getSetting<boolean>(SettingKeys.stableTimestampsEnabled) === true;
    if (!speakers && !stable && !modelRequiresVad) return {};
    const folder = await invoke("get_models_folder");
    const out: Record<string, unknown> = {};
    if (speakers) out.diarize_model = `${folder}/${DIARIZE_MODEL}`;
    if (stable || modelRequiresVad) out.vad_model = `${folder}/${VAD_MODEL}`;
    if (stable) out.stable_timestamps = true;
    return out;
  }

  private modelOptions(caps: ModelCapabilities | null): Record<string, unknown> {
    const stored = this.services.getSetting<Record<string, unknown>>(SettingKeys.modelOptions) ?? {};
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(stored)) {
      if (v === undefined) continue;
      if (k === "init_prompt" && caps && caps.text_prompts === false) continue;
      if (k === "translate" && caps && caps.translation === false) continue;
      out[k] = v;
    }
    return out;
  }

  start(): void {
    if (this.runFlag) return;
    this.runDone = this.run();
  }

  private async run(): Promise<void> {
    if (this.runFlag) return;
    this.runFlag = true;
    const s = this.services;
    this.cancelAllFlag = false;
    this.set({ running: true, isAborting: false });
    this.keepAwake(true);
    const startedAt = Date.now();
    const initialIds = this.state.jobs.filter((j) => j.status === "queued").map((j) => j.id);
    const n = initialIds.length;
    this.exportResults = new Map();
    if (n > 1) this.set({ batchSummary: null, batch: { total: n, done: 0, startedAt, secondsPerFile: null } });
    let successes = 0;
    let totalSeconds = 0;
    try {
      const modelPath = s.getSetting<string | null>(SettingKeys.modelPath) ?? null;
      if (!modelPath) {
        const text = s.t("Select a model in Settings to get started");
        this.markRemaining("error", text);
        s.toast("error", text);
        return;
      }
      const gpuDevice = s.getSetting<number | null>(SettingKeys.gpuDevice) ?? null;
      const unloadTimeoutMinutes =
        s.getSetting<number>(SettingKeys.unloadTimeoutMinutes) ?? (settingDefault("unloadTimeoutMinutes") as number);
      const oomModels = s.getSetting<string[]>(SettingKeys.gpuOutOfMemoryModels) ?? [];
      let onCpu = s.getSetting<boolean>(SettingKeys.noGpu) === true || oomModels.includes(modelPath);
      let aux: Record<string, unknown>;
      let caps: ModelCapabilities | null = null;
      try {
        const answer = await invoke("load_model", { modelPath, gpuDevice, noGpu: onCpu, unloadTimeoutMinutes });
        if (answer === "gpu_fallback")
          s.toast("warning", s.t("GPU failed to load model. Falling back to CPU."), { duration: 8000 });
        if (s.getSetting<boolean>(SettingKeys.diarizeEnabled) === true) {
          let present = false;
          try {
            present = await s.ensureDiarizationModel();
          } catch (e) {
            console.error("diarization model download failed:", e);
            s.toast("error", errorText(e));
          }
          if (!present) await s.setSetting(SettingKeys.diarizeEnabled, false);
        }
        caps = await s.modelCapabilities();
        aux = await this.auxOptions(caps?.requires_vad === true);
      } catch (e) {
        const message = errorParts(e).message;
        this.markRemaining("error", message);
        s.openErrorDialog(message, { retry: () => this.retryFailed() });
        return;
      }

      while (!this.cancelAllFlag) {
        const job = this.state.jobs.find((j) => j.status === "queued");
        if (!job) break;
        const hadProject = job.savedPath;
        this.set({ activeId: job.id, ...(this.pinned ? {} : { selectedId: job.id }) });
        this.updateJob(job.id, { status: "running", progress: 0, stage: "preparing", segments: [], error: undefined });
        this.cancelCurrentFlag = false;
        const t0 = Date.now();
        const fileExt = analyticsFileExt(job.path);
        void s.probeDuration(job.path).then((d) =>
          this.track("zavozaduzo_started", {
            file_ext: fileExt,
            ...(d !== undefined ? { audio_duration_seconds: d } : {}),
          }),
        );
        const options = { path: job.path, ...this.modelOptions(caps), ...aux };
        try {
          const answer = await invoke("zavozaduzo", {
            transcriptionId: job.id,
            options,
          });
          const seconds = Math.round((Date.now() - t0) / 1000);
          const segments = answer?.segments ?? [];
          const cancelled = this.cancelCurrentFlag || this.cancelAllFlag;
          if (cancelled) {
            // What arrived before the abort is kept, marked as stopped early; the file did not finish.
            this.updateJob(job.id, {
              status: "cancelled",
              progress: 0,
              segments,
              ...(segments.length > 0 ? { incomplete: true } : {}),
            });
            if (!hadProject) this.saveNewProject(job.id, segments, true);
            else if (segments.length > 0) {
              void this.chain(job.id, async () => {
                const current = this.job(job.id);
                if (current?.savedPath && (await s.projects.updateProjectSegments(current.savedPath, segments)))
                  s.projects.notifyProjectsChanged();
              });
            }
            this.track("zavozaduzo_cancelled", { file_ext: fileExt });
            continue;
          }
          this.updateJob(job.id, { status: "done", progress: 100, segments, seconds });
          successes += 1;
          totalSeconds += seconds;
          if (n > 1 && this.state.batch) {
            this.set({
              batch: { ...this.state.batch, done: this.state.batch.done + 1, secondsPerFile: totalSeconds / successes },
            });
          }
          if (hadProject) {
            void this.chain(job.id, async () => {
              const current = this.job(job.id);
              if (current?.savedPath && (await s.projects.updateProjectSegments(current.savedPath, segments)))
                s.projects.notifyProjectsChanged();
            });
          } else {
            this.saveNewProject(job.id, segments);
          }
          this.autoExport(job, segments);
          this.track("zavozaduzo_succeeded", { duration_seconds: seconds, segments_count: segments.length });
        } catch (e) {
          if (this.cancelCurrentFlag || this.cancelAllFlag) {
            this.updateJob(job.id, { status: "cancelled", progress: 0 });
            this.track("zavozaduzo_cancelled", { file_ext: fileExt });
            continue;
          }
          const { code, message } = errorParts(e);
          if (!onCpu && isGpuOutOfMemory(code, message)) {
            let reloaded = false;
            try {
              await invoke("load_model", { modelPath, gpuDevice, noGpu: true, unloadTimeoutMinutes });
              reloaded = true;
            } catch (reloadError) {
              console.error("reloading on the CPU after the GPU ran out of memory failed", reloadError);
            }
            if (reloaded) {
              onCpu = true;
              const list = s.getSetting<string[]>(SettingKeys.gpuOutOfMemoryModels) ?? [];
              if (!list.includes(modelPath)) await s.setSetting(SettingKeys.gpuOutOfMemoryModels, [...list, modelPath]);
              this.track("gpu_out_of_memory", {
                signal: code === "gpu_out_of_memory" ? "error_code" : "process_death",
              });
              s.toast("warning", s.t("GPU failed to load model. Falling back to CPU."), { duration: 8000 });
              this.updateJob(job.id, { status: "queued", progress: 0 });
              continue;
            }
          }
          // The lines that arrived before the failure are kept in a project marked as stopped early.
          const arrived = this.job(job.id)?.segments ?? [];
          this.updateJob(job.id, {
            status: "error",
            progress: 0,
            error: message,
            ...(code ? { errorCode: code } : {}),
            ...(arrived.length > 0 ? { incomplete: true } : {}),
          });
          if (!hadProject && arrived.length > 0) this.saveNewProject(job.id, arrived, true);
          const userError = code === "invalid_audio" || code === "invalid_request";
          this.track("zavozaduzo_failed", {
            error_code: analyticsCode(code),
            error_message: message,
            file_ext: fileExt,
            error_kind: userError ? "user" : "internal",
          });
          const known = userError ? explainFailure(message, code) : null;
          if (known) {
            s.toast("error", known.title, { description: known.sentence });
          } else if (userError) {
            s.toast("error", `${s.t("Error")}: ${message}`);
          } else {
            s.openErrorDialog(message, { ...(code ? { code } : {}), retry: () => this.retryFailed() });
            const verdict = stopVerdict(code, message);
            if (verdict) {
              s.toast(
                "error",
                s.t(
                  verdict === "no_model"
                    ? "Model not loaded. Stopping batch."
                    : "The transcription engine stopped. Stopping batch.",
                ),
              );
              this.markRemaining("error", message);
              break;
            }
          }
        } finally {
          this.cancelCurrentFlag = false;
          this.set({ isAborting: false });
        }
      }
      if (this.cancelAllFlag) {
        this.set({ jobs: this.state.jobs.map((j) => (j.status === "queued" ? { ...j, status: "cancelled" } : j)) });
      }
    } finally {
      this.keepAwake(false);
      this.set({ activeId: null, running: false, isAborting: false, batch: null });
      if (successes > 0 && n > 1) {
        await sleep(50);
        this.showSummary(initialIds, Math.round((Date.now() - startedAt) / 1000), successes);
      }
      if (successes > 0) {
        if (s.getSetting<boolean>(SettingKeys.soundOnFinish) === true) s.playSuccessSound();
        if (s.getSetting<boolean>(SettingKeys.focusOnFinish) === true) s.focusMainWindow();
      }
      this.runFlag = false;
      if (!this.cancelAllFlag && this.state.jobs.some((j) => j.status === "queued")) this.start();
    }
  }

  private showSummary(initialIds: string[], seconds: number, successes: number) {
    const s = this.services;
    const summary: BatchSummary = {
      total: initialIds.length,
      transcribed: successes,
      seconds,
      exported: 0,
      skipped: 0,
      fallback: 0,
      failed: 0,
      folder: null,
      exceptions: [],
    };
    const folders = new Set<string>();
    for (const id of initialIds) {
      const r = this.exportResults.get(id);
      if (!r) continue;
      summary[r.status] += 1;
      folders.add(r.folder);
      if (r.status !== "exported")
        summary.exceptions.push({ name: this.job(id)?.name ?? "", detail: r.detail || r.status || "" });
    }
    summary.folder = folders.size === 1 ? [...folders][0] || null : null;
    this.set({ batchSummary: summary });
    const body = s.autoExportSettings().enabled
      ? s.t("{count} transcripts exported", { count: summary.exported + summary.fallback })
      : s.t("{count} files transcribed", { count: successes });
    s.notify(s.t("Batch finished"), body);
  }

  private saveNewProject(id: string, segments: TranscriptSegment[], incomplete = false) {
    const s = this.services;
    const job = this.job(id);
    if (!job || s.getSetting<boolean>(SettingKeys.saveTranscripts) === false || segments.length === 0) return;
    const savedName = job.name;
    const modelOptions = s.getSetting<Record<string, unknown>>(SettingKeys.modelOptions) ?? {};
    void s.projects
      .saveProject({
        name: savedName,
        sourcePath: job.path,
        projectsPath: s.getSetting<string | null>(SettingKeys.projectsPath) ?? null,
        moveSourceMedia: job.source === "record" || job.source === "url",
        segments,
        ...(typeof modelOptions.lang === "string" ? { language: modelOptions.lang } : {}),
        modelPath: s.getSetting<string | null>(SettingKeys.modelPath) ?? null,
        ...(incomplete ? { incomplete: true } : {}),
      })
      .then((saved) => {
        if (!saved) return;
        this.updateJob(id, { savedPath: saved.recordPath, path: saved.mediaPath });
        void this.chain(id, async () => {
          let lastName = savedName;
          for (;;) {
            const current = this.job(id);
            if (!current?.savedPath || current.name.trim() === lastName || !current.name.trim()) break;
            const target = current.name.trim();
            const r = await s.projects.renameProject(current.savedPath, target);
            if (!r) break;
            this.updateJob(id, { savedPath: r.path, path: r.mediaPath });
            lastName = target;
          }
          s.projects.notifyProjectsChanged();
        });
      });
  }

  private autoExport(job: QueueJob, segments: TranscriptSegment[]) {
    const settings = this.services.autoExportSettings();
    if (!settings.enabled || segments.length === 0) return;
    void this.services
      .autoExport(
        { name: job.name, path: job.path, segments, summary: job.summary, speakerNames: job.speakerNames },
        settings,
      )
      .then((result) => {
        this.exportResults.set(job.id, result);
        this.updateJob(job.id, { exported: result });
      });
  }
}

export { baseName };
