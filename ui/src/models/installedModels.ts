// The model files of the models folder: listing and checks, selection, display names, model
// downloads (default model with its mirrors, links, re-downloads) and the catalogue install.
import type {
  CommandAnswer,
  CommandArgList,
  CommandName,
  DownloadAnswer,
  DownloadIntegrity,
  Events,
  ModelFileCheck,
  ModelMetadata,
} from "../core/commands";
import type { Catalog, CatalogModel } from "./catalog";
import { defaultModel, helperModel, installedFileName, speakerRecognitionAvailable, urlFileName } from "./catalog";
import { SettingKeys } from "../core/settings/keys";

export const AUX_MODEL_FILES = [
  "ggml-silero-v6.2.0.bin",
  "nemotron-3-diarization-Q8_0.gguf",
  "diar_streaming_sortformer_4spk-v2.q8_0.gguf",
  "wespeaker_en_voxceleb_CAM++.onnx",
  "segmentation-3.0.onnx",
];
export const VAD_FILE = "ggml-silero-v6.2.0.bin";

export interface ModelFile {
  name: string;
  path: string;
  valid: boolean;
  reason: string | null;
}

export type { DownloadAnswer, ModelMetadata };

// What these operations need from the page: the backend, files, questions and settings.
export interface ModelServices {
  invoke<C extends CommandName>(command: C, ...args: CommandArgList<C>): Promise<CommandAnswer<C>>;
  readDir(path: string): Promise<{ name: string; isFile: boolean }[]>;
  exists(path: string): Promise<boolean>;
  ask(message: string, options: { title: string; kind: "info" | "warning" }): Promise<boolean>;
  getSetting<T>(key: string, fallback: T): T;
  setSetting(key: string, value: unknown): void;
  catalog(): Catalog; // the compiled-in one
  random?: () => number;
}

export const isModelFileName = (name: string) => /\.(bin|gguf)$/i.test(name);
const isAuxFile = (name: string) => AUX_MODEL_FILES.some((f) => f.toLowerCase() === name.toLowerCase());

export function joinPath(folder: string, name: string): string {
  return `${folder.replace(/\/+$/, "")}/${name}`;
}

function baseName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

// "ggml-large-v3-turbo.bin" -> "Large V3 Turbo"; a name with nothing left is "Custom model".
export function derivedDisplayName(fileName: string): string {
  const stem = fileName.replace(/\.(bin|gguf)$/i, "").replace(/^ggml[-_]?/i, "");
  if (stem === "" || stem.toLowerCase() === "model") return "Custom model";
  return stem
    .split(/[-_]+/)
    .filter((w) => w !== "")
    .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
    .join(" ");
}

export function displayNameFor(path: string, displayNames: Record<string, string> | null | undefined): string {
  const stored = displayNames?.[path];
  return typeof stored === "string" && stored.trim() !== "" ? stored : derivedDisplayName(baseName(path));
}

export async function listModelFiles(folder: string, s: ModelServices): Promise<ModelFile[]> {
  const entries = await s.readDir(folder);
  const files = entries
    .filter((e) => e.isFile && isModelFileName(e.name) && !isAuxFile(e.name))
    .map((e) => ({ name: e.name, path: joinPath(folder, e.name) }));
  let checks: ModelFileCheck[] = [];
  try {
    checks = await s.invoke("check_model_files", { paths: files.map((f) => f.path) });
  } catch (error) {
    console.error("failed to check model files:", error);
  }
  return files.map((f) => {
    const c = checks.find((x) => x.path === f.path);
    return { ...f, valid: c ? c.valid : true, reason: c ? c.reason : null };
  });
}

// Present and usable: it exists and, for a model file name, its check passes.
export async function isUsable(path: string, s: ModelServices): Promise<boolean> {
  if (!(await s.exists(path))) return false;
  if (!isModelFileName(baseName(path))) return true;
  try {
    const [check] = await s.invoke("check_model_files", { paths: [path] });
    return check?.valid ?? true;
  } catch {
    return true;
  }
}

async function modelsFolder(s: ModelServices): Promise<string> {
  return s.invoke("get_models_folder");
}

async function metadataOf(path: string, s: ModelServices): Promise<ModelMetadata | null> {
  try {
    return await s.invoke("get_model_metadata", { modelPath: path });
  } catch (error) {
    console.error("failed to read GGUF metadata:", error);
    return null;
  }
}

function integrityOf(entry: { size?: number; sha256?: string }): DownloadIntegrity | undefined {
  if (entry.size === undefined && entry.sha256 === undefined) return undefined;
  return { size: entry.size, sha256: entry.sha256 };
}

export async function downloadVad(folder: string, s: ModelServices): Promise<void> {
  const vad = helperModel(s.catalog(), "vad");
  await s.invoke("download_model", { url: vad.url, path: joinPath(folder, vad.filename), integrity: integrityOf(vad) });
}

export const VAD_QUESTION = "This transcription model requires Silero VAD. Download it before selecting the model?";
export const VAD_TITLE = "Download required VAD model";

function randomName(s: ModelServices, ext: string): string {
  const alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  const rnd = s.random ?? Math.random;
  let out = "";
  for (let i = 0; i < 8; i++) out += alphabet[Math.floor(rnd() * alphabet.length)];
  return `ggml-model_${out}.${ext}`;
}

// The target in the models folder for a URL: its file name, or a fresh name next to a good file.
export async function targetForUrl(url: string, folder: string, s: ModelServices): Promise<string> {
  const segment = urlFileName(url);
  const name = isModelFileName(segment) ? segment : "ggml-model.bin";
  const path = joinPath(folder, name);
  if (!(await isUsable(path, s))) return path;
  const ext = /\.(bin|gguf)$/i.exec(segment)?.[1] ?? "bin";
  return joinPath(folder, randomName(s, ext));
}

export type ModelDownloadResult =
  | { status: "busy" }
  | { status: "cancelled"; path?: string }
  | { status: "completed"; path: string }
  | { status: "failed"; error: unknown };

let modelDownloadRunning = false;

// One download at a time: a URL alone, or the default model with each of its mirrors.
export async function downloadModelFile(
  url: string | null,
  target: string | null,
  s: ModelServices,
): Promise<ModelDownloadResult> {
  if (modelDownloadRunning) return { status: "busy" };
  modelDownloadRunning = true;
  try {
    const candidates: { url: string; integrity?: { size?: number; sha256?: string } }[] = [];
    if (url) {
      candidates.push({ url });
    } else {
      const model = defaultModel(s.catalog());
      if (model)
        for (const u of [model.url, ...model.mirrors]) candidates.push({ url: u, integrity: integrityOf(model) });
    }
    let lastError: unknown = new Error("The model catalog has no default model");
    const folder = await modelsFolder(s);
    for (const candidate of candidates) {
      try {
        const path = target ?? (await targetForUrl(candidate.url, folder, s));
        const answer = await s.invoke("download_model", {
          url: candidate.url,
          path,
          ...(candidate.integrity ? { integrity: candidate.integrity } : {}),
        });
        if (answer.status !== "completed") return { status: "cancelled" };
        const meta = await metadataOf(path, s);
        if (meta?.capabilities?.requires_vad && !(await isUsable(joinPath(folder, VAD_FILE), s))) {
          if (!(await s.ask(VAD_QUESTION, { title: VAD_TITLE, kind: "info" }))) return { status: "cancelled", path };
          await downloadVad(folder, s);
        }
        return { status: "completed", path };
      } catch (error) {
        console.error(`[model] failed to download from ${candidate.url}:`, error);
        lastError = error;
      }
    }
    return { status: "failed", error: lastError };
  } finally {
    modelDownloadRunning = false;
  }
}

// Selecting a model: its VAD first when it needs one, then the transcription language.
export async function selectModel(
  path: string,
  s: ModelServices,
  onVadDownload?: (running: boolean) => void,
): Promise<boolean> {
  const meta = await metadataOf(path, s);
  const caps = meta?.capabilities;
  if (caps?.requires_vad) {
    const folder = await modelsFolder(s);
    if (!(await isUsable(joinPath(folder, VAD_FILE), s))) {
      if (!(await s.ask(VAD_QUESTION, { title: VAD_TITLE, kind: "info" }))) return false;
      onVadDownload?.(true);
      try {
        await downloadVad(folder, s);
      } finally {
        onVadDownload?.(false);
      }
    }
  }
  const options = s.getSetting<Record<string, unknown> | null>(SettingKeys.modelOptions, null);
  if (caps && options && typeof options.lang === "string") {
    const lang = options.lang;
    const supported = lang === "auto" ? caps.language_detection === true : (caps.languages ?? []).includes(lang);
    if (!supported) {
      const next = caps.language_detection ? "auto" : (caps.languages?.[0] ?? "en");
      s.setSetting(SettingKeys.modelOptions, { ...options, lang: next });
    }
  }
  s.setSetting(SettingKeys.modelPath, path);
  return true;
}

// The auxiliary models that speaker recognition and stable timestamps need.
export type HelperId = "diarize" | "vad";

export const HELPER_TEXTS: Record<HelperId, { title: string; question: string; downloading: string; failed: string }> =
  {
    diarize: {
      title: "Diarization",
      question: "Speaker diarization requires a model (~25MB). Download it now?",
      downloading: "Downloading diarization model...",
      failed: "diarization setup failed:",
    },
    vad: {
      title: "Stable timestamps",
      question: "Stable timestamps requires a VAD model (~1MB). Download it now?",
      downloading: "Downloading VAD model...",
      failed: "stable timestamps setup failed:",
    },
  };

// How a helper download shows itself: the loading indicator (null closes it) and the success notice.
export interface HelperProgress {
  loading(message: string | null): void;
  success(message: string): void;
}

// Present and usable: true. Otherwise the user is asked; "No" is false. A failed download throws.
export async function ensureHelperModel(
  id: HelperId,
  s: ModelServices,
  progress: HelperProgress,
  t: (text: string) => string = (x) => x,
): Promise<boolean> {
  // A speaker setting left on from elsewhere: the run goes on without speakers, nothing is asked.
  if (id === "diarize" && !speakerRecognitionAvailable(s.catalog())) return false;
  const helper = helperModel(s.catalog(), id);
  const path = joinPath(await modelsFolder(s), helper.filename);
  if (await isUsable(path, s)) return true;
  const texts = HELPER_TEXTS[id];
  if (!(await s.ask(t(texts.question), { title: t(texts.title), kind: "info" }))) return false;
  progress.loading(t(texts.downloading));
  try {
    const answer = await s.invoke("download_model", { url: helper.url, path, integrity: integrityOf(helper) });
    if (answer.status !== "completed") return false;
    progress.success(t("Download complete"));
    return true;
  } finally {
    progress.loading(null);
  }
}

// Switching off writes false at once; switching on writes true only once the helper is present.
export async function switchHelperSetting(
  id: HelperId,
  on: boolean,
  s: ModelServices,
  progress: HelperProgress,
  showError: (text: string) => void,
  t: (text: string) => string = (x) => x,
): Promise<void> {
  const key = id === "diarize" ? SettingKeys.diarizeEnabled : SettingKeys.stableTimestampsEnabled;
  if (!on) {
    s.setSetting(key, false);
    return;
  }
  try {
    if (await ensureHelperModel(id, s, progress, t)) s.setSetting(key, true);
  } catch (error) {
    console.error(HELPER_TEXTS[id].failed, error);
    showError(error instanceof Error ? error.message : String(error));
  }
}

// The catalogue download state shared by every view of the window.
export interface CatalogDownloadState {
  active: { id: string; name: string; progress: number | null } | null;
  unverified: string | null;
  completed: number;
}

let catalogState: CatalogDownloadState = { active: null, unverified: null, completed: 0 };
const catalogListeners = new Set<() => void>();

function setCatalogState(update: Partial<CatalogDownloadState>): void {
  catalogState = { ...catalogState, ...update };
  for (const l of [...catalogListeners]) l();
}

export function catalogDownloadState(): CatalogDownloadState {
  return catalogState;
}

export function subscribeCatalogDownload(listener: () => void): () => void {
  catalogListeners.add(listener);
  return () => catalogListeners.delete(listener);
}

export type InstallResult =
  { status: "installed"; path: string } | { status: "offline" | "cancelled" | "busy" | "unverified" };

export interface InstallServices extends ModelServices {
  listen<E extends keyof Events>(event: E, handler: (payload: Events[E]) => void): Promise<() => void>;
}

const VERIFICATION_FAILURES = ["Corrupt download: expected sha256", "Incomplete download: expected"];

export async function installCatalogModel(model: CatalogModel, s: InstallServices): Promise<InstallResult> {
  if (catalogState.active) return { status: "busy" };
  setCatalogState({ active: { id: model.id, name: model.name, progress: null }, unverified: null });
  let unlisten: (() => void) | undefined;
  try {
    unlisten = await s.listen("download_progress", (payload) => {
      const [done, total] = Array.isArray(payload) ? (payload as number[]) : [0, 0];
      const active = catalogState.active;
      if (!active || active.id !== model.id || !(total > 0)) return;
      const percent = Math.min(100, (done / total) * 100);
      if (active.progress === null || percent > active.progress)
        setCatalogState({ active: { ...active, progress: percent } });
    });
    if (!(await s.invoke("is_online"))) return { status: "offline" };
    const path = joinPath(await modelsFolder(s), installedFileName(model));
    try {
      const answer = await s.invoke("download_model", {
        url: model.url,
        path,
        ...(integrityOf(model) ? { integrity: integrityOf(model) } : {}),
      });
      if (answer.status === "completed") {
        setCatalogState({ completed: catalogState.completed + 1 });
        return { status: "installed", path };
      }
      return { status: "cancelled" };
    } catch (error) {
      const text = String(error);
      if (VERIFICATION_FAILURES.some((f) => text.includes(f))) {
        console.error("[models] the download did not match the catalog:", error);
        setCatalogState({ unverified: model.id });
        return { status: "unverified" };
      }
      throw error;
    }
  } finally {
    unlisten?.();
    setCatalogState({ active: null });
  }
}

// Installed test of a catalogue model against the valid files of the models folder.
export function installedFileOf(
  model: CatalogModel,
  catalog: CatalogModel[],
  validFiles: ModelFile[],
): ModelFile | undefined {
  const own = installedFileName(model).toLowerCase();
  const byOwn = validFiles.find((f) => f.name.toLowerCase() === own);
  if (byOwn) return byOwn;
  const urlName = urlFileName(model.url).toLowerCase();
  const shared = catalog.some((m) => m.id !== model.id && urlFileName(m.url).toLowerCase() === urlName);
  return shared ? undefined : validFiles.find((f) => f.name.toLowerCase() === urlName);
}

// Tests only.
export function resetModelDownloadsForTests(): void {
  modelDownloadRunning = false;
  catalogState = { active: null, unverified: null, completed: 0 };
  catalogListeners.clear();
}

// At start: clear leftovers, report damaged files, and keep a valid model selected.
export async function checkModelsAtStart(s: ModelServices, reportDamaged: (file: ModelFile) => void): Promise<void> {
  try {
    const folder = await modelsFolder(s);
    try {
      await s.invoke("cleanup_partial_downloads", { folder });
    } catch (error) {
      console.error("failed to clean up partial downloads:", error);
    }
    const files = await listModelFiles(folder, s);
    for (const f of files.filter((x) => !x.valid)) {
      console.error(`corrupt model file ${f.path}: ${f.reason}`);
      reportDamaged(f);
    }
    const valid = files.filter((f) => f.valid);
    if (valid.length === 0) {
      s.setSetting(SettingKeys.modelPath, null);
      return;
    }
    const selected = s.getSetting<string | null>(SettingKeys.modelPath, null);
    if (!selected || !valid.some((f) => f.path === selected)) s.setSetting(SettingKeys.modelPath, valid[0].path);
  } catch (error) {
    console.error("failed to check the models folder:", error);
  }
}
