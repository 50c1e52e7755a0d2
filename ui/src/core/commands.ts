// The backend as the pages see it: every command of the backend and every shell plugin command
// that a page calls, each with its arguments and its answer, and every event on the bridge with
// its payload. Pages call `invoke`, `invokePlugin`, `listen` and `emit` from here; a name that is
// not in a table, or arguments of the wrong shape, do not compile.
import { currentBridge, type EventHandler, type Unlisten } from "./bridge";
import type { TranscriptSegment } from "./types";

interface Spec<Args, Answer> {
  args: Args;
  answer: Answer;
}
// A command without arguments.
type None = void;

// ---- Values the backend sends and takes ----

// What the session lets the shortcuts and typing use: their own keys (X11), the desktop's portal
// (Wayland), or a command the desktop's keyboard settings bind.
export interface ShortcutSupport {
  session: "x11" | "wayland" | "wayland-xwayland" | "none";
  shortcuts: "keys" | "portal" | "command";
  typing: "keys" | "portal" | "unavailable";
  // The program as a desktop binding runs it, quoted for a shell where needed.
  program: string;
}

export interface CommandLineAction {
  target: "dictation" | "recording";
  action: "start" | "stop" | "toggle";
}

export interface CommandError {
  code: string;
  message: string;
}

export interface ZavozaduzoOptions {
  path: string;
  lang?: string;
  verbose?: boolean;
  n_threads?: number;
  init_prompt?: string;
  temperature?: number;
  translate?: boolean;
  max_text_ctx?: number;
  word_timestamps?: boolean;
  max_sentence_len?: number;
  sampling_strategy?: string;
  best_of?: number;
  beam_size?: number;
  diarize_model?: string;
  stable_timestamps?: boolean;
  vad_model?: string;
}

export interface ZavozaduzoResult {
  processing_time_sec: number;
  segments: TranscriptSegment[];
}

export interface ModelCapabilities {
  requires_vad?: boolean;
  languages?: string[];
  language_detection?: boolean;
  translation?: boolean;
  text_prompts?: boolean;
  engine?: string;
  streaming?: boolean;
  timestamps?: boolean;
}

export interface ModelMetadata {
  format?: string;
  capabilities?: ModelCapabilities;
}

export interface GpuDevice {
  index: number;
  name: string;
  description: string;
  type: string;
}

// Either may be missing: the download then checks what it has.
export interface DownloadIntegrity {
  sha256?: string;
  size?: number;
}

export interface DownloadAnswer {
  status: "completed" | "cancelled";
  path?: string;
}

export interface ModelFileCheck {
  path: string;
  valid: boolean;
  size: number;
  reason: string | null;
}

export interface AudioDevice {
  id: string;
  name: string;
  isDefault: boolean;
  isInput: boolean;
}

export interface DeviceFallback {
  requested: string;
  used: string;
  isInput: boolean;
}

export interface StartRecordResult {
  deviceFallbacks: DeviceFallback[];
}

export interface RecordFinish {
  path: string;
  name: string;
  warning: string | null;
}

export interface DictationIndicatorPayload {
  sessionId: number;
  status: string;
  output: string | null;
  message: string | null;
}

export interface KeepAwakeFlags {
  idle?: boolean;
  display?: boolean;
}

export interface HandoffDevice {
  id: string;
  name: string;
  pairedAt: string;
}

export interface HandoffStatus {
  enabled: boolean;
  endpointId: string | null;
  pairingUrl: string | null;
  pairingId: string | null;
  devices: HandoffDevice[];
}

export interface HandoffActivity {
  state: "receiving" | "loading_model" | "transcribing" | "done" | "error" | "ready";
  message: string | null;
  savedPath?: string;
  name?: string;
  segments?: TranscriptSegment[];
  language?: string;
  modelPath?: string;
}

export interface PairedDevice {
  pairingId: string;
  device: HandoffDevice;
}

export interface TrayLabels {
  show: string;
  hide: string;
  quit: string;
}

export type PermissionStatus = "granted" | "denied" | "not_determined" | "restricted" | "not_applicable";
export type MeetingSource = "zoom" | "teams" | "meet";
export type AgentTarget = "claude" | "codex";

// ---- The backend's commands ----

export interface Commands {
  get_config_path: Spec<None, string>;
  write_config_atomically: Spec<{ contents: string }, null>;
  zavozaduzo: Spec<{ options: ZavozaduzoOptions; transcriptionId?: string | null }, ZavozaduzoResult>;
  load_model: Spec<
    { modelPath: string; gpuDevice?: number | null; unloadTimeoutMinutes: number; noGpu?: boolean | null },
    string
  >;
  get_model_metadata: Spec<{ modelPath: string }, ModelMetadata>;
  get_gpu_devices: Spec<None, GpuDevice[]>;
  start_api_server: Spec<{ unloadTimeoutMinutes: number }, string>;
  stop_api_server: Spec<None, boolean>;
  get_api_base_url: Spec<None, string | null>;
  download_model: Spec<{ url: string; path: string; integrity?: DownloadIntegrity | null }, DownloadAnswer>;
  check_model_files: Spec<{ paths: string[] }, ModelFileCheck[]>;
  cleanup_partial_downloads: Spec<{ folder: string }, string[]>;
  get_latest_ytdlp_version: Spec<None, string>;
  download_ytdlp: Spec<{ version: string }, null>;
  download_audio: Spec<{ url: string; outPath: string }, null>;
  // Null where the platform has no picker of its own: the page then opens the file dialog.
  pick_media_paths: Spec<{ extensions: string[] }, string[] | null>;
  glob_files: Spec<{ folder: string; patterns: string[]; recursive: boolean }, string[]>;
  open_path: Spec<{ path: string }, null>;
  get_path_dst: Spec<{ src: string; suffix: string }, string>;
  get_save_path: Spec<{ srcPath: string; targetExt: string }, { name: string; path: string }>;
  get_temp_path: Spec<{ ext: string }, string>;
  get_ffmpeg_path: Spec<None, string>;
  get_default_projects_path: Spec<None, string>;
  get_audio_devices: Spec<None, AudioDevice[]>;
  start_record: Spec<{ devices: AudioDevice[]; recordingName?: string | null }, StartRecordResult>;
  show_dictation_indicator: Spec<{ state: DictationIndicatorPayload }, null>;
  hide_dictation_indicator: Spec<{ sessionId: number }, null>;
  dictation_indicator_ready: Spec<None, null>;
  // A small window (indicator, meeting prompt) asks for the height its content needs, in CSS px.
  fit_small_window: Spec<{ height: number }, null>;
  get_dictation_indicator_state: Spec<None, DictationIndicatorPayload | null>;
  set_dictation_indicator_enabled: Spec<{ enabled: boolean }, null>;
  get_dictation_indicator_enabled: Spec<None, boolean>;
  keepawake_start: Spec<{ tag: string; flags: KeepAwakeFlags }, null>;
  keepawake_stop: Spec<{ tag: string }, null>;
  handoff_start: Spec<None, HandoffStatus>;
  handoff_stop: Spec<None, null>;
  handoff_status: Spec<None, HandoffStatus>;
  handoff_regenerate_token: Spec<None, HandoffStatus>;
  handoff_revoke_all: Spec<None, HandoffStatus>;
  handoff_revoke_device: Spec<{ deviceId: string }, HandoffStatus>;
  set_tray: Spec<{ enabled: boolean; labels: TrayLabels }, null>;
  get_logs: Spec<None, string>;
  get_argv: Spec<None, string[]>;
  window_painted: Spec<None, null>;
  is_online: Spec<{ timeout?: number }, boolean>;
  type_text: Spec<{ text: string }, null>;
  get_shortcut_support: Spec<None, ShortcutSupport>;
  show_log_path: Spec<None, null>;
  show_temp_path: Spec<None, null>;
  get_agent_paths: Spec<None, { app: string; server: string }>;
  get_commit_hash: Spec<None, string>;
  is_avx2_enabled: Spec<None, boolean>;
  get_logs_folder: Spec<None, string>;
  get_models_folder: Spec<None, string>;
  rename_crash_file: Spec<None, null>;
  get_build_features: Spec<None, string[]>;
  // Answers the written file's path.
  install_agent_skill: Spec<{ target: AgentTarget; contents: string }, string>;
  is_crashed_recently: Spec<None, boolean>;
  meeting_prompt_ready: Spec<None, null>;
  dismiss_meeting_prompt: Spec<None, null>;
  get_meeting_prompt_state: Spec<None, { source: MeetingSource } | null>;
  get_meeting_detection_enabled: Spec<None, boolean>;
  set_meeting_detection_enabled: Spec<{ enabled: boolean }, null>;
  open_microphone_settings: Spec<None, null>;
  open_system_audio_settings: Spec<None, null>;
  open_screen_recording_settings: Spec<None, null>;
  request_microphone_permission: Spec<None, PermissionStatus>;
  request_system_audio_permission: Spec<None, PermissionStatus>;
  request_screen_recording_permission: Spec<None, PermissionStatus>;
  get_microphone_permission_status: Spec<None, PermissionStatus>;
  get_system_audio_permission_status: Spec<None, PermissionStatus>;
  get_screen_recording_permission_status: Spec<None, PermissionStatus>;
  track_analytics_event: Spec<{ name: string; props: unknown }, null>;
}

// ---- The shell's plugin commands that pages call ----

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export type DialogKind = "info" | "warning" | "error";
export interface DialogFilter {
  name: string;
  extensions: string[];
}
export interface AskOptions {
  message: string;
  title?: string;
  kind?: DialogKind;
  yesButtonLabel?: string;
  noButtonLabel?: string;
  defaultButton?: "yes" | "no";
}

// Every store command takes the store's file name; the shell serves only the settings file.
interface AtStore {
  path?: string;
}

export interface StoreChange {
  path?: string;
  key: string | null;
  value: unknown;
  exists: boolean;
}

// The http plugin: a request is made (`fetch`), sent (`fetch_send`, answering the head), then
// its body read piece by piece; ./http wraps it as the page's `fetch`.
export interface HttpRequestArgs {
  url: string;
  method?: string;
  headers?: [string, string][];
  body?: string;
}
export interface HttpHead {
  rid: number;
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
}
export interface HttpBodyChunk {
  chunk: string;
  done: boolean;
}

export type ProviderKeyName = "claudeApiKey" | "openaiApiKey";

export interface UpdateFound {
  version: string;
  currentVersion: string;
  date: string;
  body: string;
}

export type UpdateDownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface PluginCommands {
  app: {
    name: Spec<None, string>;
    version: Spec<None, string>;
  };
  autostart: {
    enable: Spec<None, null>;
    disable: Spec<None, null>;
    is_enabled: Spec<None, boolean>;
  };
  "clipboard-manager": {
    write_text: Spec<{ text: string }, null>;
  };
  dialog: {
    ask: Spec<AskOptions, boolean>;
    message: Spec<{ message: string; title?: string; kind?: DialogKind }, null>;
    open: Spec<{ directory?: boolean; multiple?: boolean; filters?: DialogFilter[] }, string | string[] | null>;
    save: Spec<{ defaultPath?: string; canCreateDirectories?: boolean; filters?: DialogFilter[] }, string | null>;
  };
  fs: {
    copy_file: Spec<{ fromPath: string; toPath: string }, null>;
    exists: Spec<{ path: string }, boolean>;
    mkdir: Spec<{ path: string; options?: { recursive?: boolean } }, null>;
    read_dir: Spec<{ path: string }, DirEntry[]>;
    read_text_file: Spec<{ path: string }, string>;
    remove: Spec<{ path: string; options?: { recursive?: boolean } }, null>;
    rename: Spec<{ oldPath: string; newPath: string }, null>;
    // `data`: the bytes as base64 text.
    write_file: Spec<{ path: string; data: string }, null>;
    write_text_file: Spec<{ path: string; contents: string }, null>;
    // Replaced whole or not at all, on disk before the answer (temporary file, sync, rename).
    write_text_file_atomically: Spec<{ path: string; contents: string }, null>;
  };
  "global-shortcut": {
    // The description names the shortcut where the desktop binds it (the Wayland portal).
    register: Spec<{ shortcuts: string[]; description?: string }, null>;
    unregister: Spec<{ shortcuts: string[] }, null>;
    unregister_all: Spec<None, null>;
    is_registered: Spec<{ shortcut: string }, boolean>;
  };
  http: {
    fetch: Spec<HttpRequestArgs, number>;
    fetch_send: Spec<{ rid: number }, HttpHead>;
    fetch_read_body: Spec<{ rid: number }, HttpBodyChunk>;
    fetch_cancel: Spec<{ rid: number }, null>;
    fetch_cancel_body: Spec<{ rid: number }, null>;
  };
  // The AI provider keys in the system's credential store.
  credentials: {
    get: Spec<{ name: ProviderKeyName }, string>;
    set: Spec<{ name: ProviderKeyName; value: string }, null>;
    clear: Spec<None, null>;
  };
  // The loopback media server: local files the page may play.
  media: {
    register: Spec<{ path: string }, string>;
    save_copy: Spec<{ from: string; to: string }, null>;
  };
  notification: {
    is_permission_granted: Spec<None, boolean>;
    request_permission: Spec<None, string>;
    notify: Spec<{ title: string; body: string }, null>;
  };
  opener: {
    open_url: Spec<{ url: string }, null>;
  };
  os: {
    arch: Spec<None, string>;
    logical_processor_count: Spec<None, number>;
    os_type: Spec<None, string>;
    platform: Spec<None, string>;
    version: Spec<None, string>;
  };
  path: {
    resolve_directory: Spec<{ directory: string }, string | null>;
  };
  process: {
    exit: Spec<{ code: number }, null>;
    relaunch: Spec<None, null>;
  };
  store: {
    clear: Spec<AtStore, null>;
    delete: Spec<AtStore & { key: string }, boolean>;
    entries: Spec<AtStore, [string, unknown][]>;
    get: Spec<AtStore & { key: string }, [unknown, boolean]>;
    load: Spec<AtStore & { options?: { autoSave?: number } }, null>;
    save: Spec<AtStore, null>;
    set: Spec<AtStore & { key: string; value: unknown }, null>;
  };
  // The update the last check found; the page never names a package itself.
  updater: {
    check: Spec<None, UpdateFound | null>;
    download: Spec<{ progress?: boolean }, null>;
    install: Spec<None, null>;
    download_and_install: Spec<{ progress?: boolean }, null>;
  };
  window: {
    hide: Spec<None, null>;
    intercept_close: Spec<{ enabled: boolean }, null>;
    set_focus: Spec<None, null>;
    set_theme: Spec<{ theme: "light" | "dark" | null }, null>;
    show: Spec<None, null>;
    unminimize: Spec<None, null>;
  };
}

// ---- Events on the bridge, both ways ----

export interface Events {
  // Backend to the main window.
  zavozaduzo_stage: string;
  zavozaduzo_progress: number | null;
  new_segment: TranscriptSegment;
  zavozaduzo_restart: string;
  download_started: { filename: string; total: number | null };
  // [bytes done, bytes total]
  download_progress: [number, number];
  download_finished: { filename: string; outcome: "completed" | "cancelled" | "failed" };
  "ytdlp-progress": number;
  record_level: number;
  record_finish: RecordFinish;
  record_error: { message: string };
  handoff_activity: HandoffActivity;
  handoff_paired: PairedDevice;
  // Backend to every window.
  tray_shown: boolean;
  "config-changed": Record<string, unknown>;
  "single-instance": string[];
  "deep-link://new-url": string[];
  "meeting-prompt-state": { source: MeetingSource };
  "dictation-indicator-state": DictationIndicatorPayload;
  // The shell's own.
  "store://change": StoreChange;
  "updater://download": UpdateDownloadEvent;
  "close-requested": null;
  "drag-enter": null;
  "drag-leave": null;
  "drag-drop": { paths: string[]; position?: { x: number; y: number } };
  // Page to backend.
  abort_zavozaduzo: string;
  abort_download: void;
  "ytdlp-cancel": void;
  stop_record: void;
  // A registered global shortcut, to the window that registered it.
  "global-shortcut": { shortcut: string; state: "Pressed" | "Released" };
  // A shortcut's action from a later launch ("--dictation toggle"), to the main window.
  "command-line-action": CommandLineAction;
  // Between the meeting prompt and the main window.
  "meeting-prompt-start-recording": { microphone: boolean; systemAudio: boolean };
  "meeting-prompt-recording-result": { started: boolean };
  // The main window's resolved theme, for the windows that may not read the settings store.
  "app-theme": "light" | "dark";
  "app-theme-request": void;
}

// ---- Calls ----

export type CommandName = keyof Commands;
export type PluginName = keyof PluginCommands;
export type EventName = keyof Events;

type ArgsOf<S> = S extends Spec<infer A, unknown> ? A : never;
type AnswerOf<S> = S extends Spec<unknown, infer R> ? R : never;
// No arguments: none may be given; only optional ones: they may be left out.
type ArgList<A> = [A] extends [void] ? [] : object extends A ? [args?: A] : [args: A];
type PayloadList<P> = [P] extends [void] ? [] : [payload: P];

export type CommandArgs<C extends CommandName> = ArgsOf<Commands[C]>;
export type CommandArgList<C extends CommandName> = ArgList<CommandArgs<C>>;
export type CommandAnswer<C extends CommandName> = AnswerOf<Commands[C]>;

export function invoke<C extends CommandName>(command: C, ...args: CommandArgList<C>): Promise<CommandAnswer<C>> {
  return currentBridge().invoke<CommandAnswer<C>>(command, (args[0] ?? {}) as Record<string, unknown>);
}

// Plugin commands travel as "plugin:NAME|cmd".
export function invokePlugin<P extends PluginName, C extends keyof PluginCommands[P] & string>(
  plugin: P,
  command: C,
  ...args: ArgList<ArgsOf<PluginCommands[P][C]>>
): Promise<AnswerOf<PluginCommands[P][C]>> {
  return currentBridge().invoke<AnswerOf<PluginCommands[P][C]>>(
    `plugin:${plugin}|${command}`,
    (args[0] ?? {}) as Record<string, unknown>,
  );
}

// plugin:fs|read_text_file as a fetch of the shell's app scheme, the same command with the same
// grant and scope: a project record of 10,000 lines reaches the page as the file's bytes instead of
// a reply string of the bridge, and a refusal as the same text. Under a test's fake bridge (or a
// page the shell did not serve) the bridge call.
export async function readTextFileFetched(path: string): Promise<string> {
  const shell =
    typeof window !== "undefined" && window.location.protocol === "app:" && currentBridge() === window.__DZ_BRIDGE__;
  if (!shell) return invokePlugin("fs", "read_text_file", { path });
  const answer = await fetch(`/.fs/read_text_file?path=${encodeURIComponent(path)}`);
  const text = await answer.text();
  if (!answer.ok) throw text;
  return text;
}

export function listen<E extends EventName>(event: E, handler: EventHandler<Events[E]>): Promise<Unlisten> {
  return currentBridge().listen<Events[E]>(event, handler);
}

export type EventPayloadList<E extends EventName> = PayloadList<Events[E]>;
export function emit<E extends EventName>(event: E, ...payload: EventPayloadList<E>): Promise<void> {
  return currentBridge().emit(event, payload[0]);
}

export type { EventHandler, Unlisten };
