// The download of the catalogue's default model that the "No models installed" card starts: its
// progress for the card (bytes, time left) and a failure that stays until the user tries again.
import { emit, listen } from "../core/commands";
import { downloadFailure, type KnownFailure } from "../core/failures";
import { SettingKeys } from "../core/settings/keys";
import { SnapshotStore } from "../core/snapshotStore";
import { defaultModel, type CatalogModel } from "./catalog";
import { downloadModelFile, type ModelServices } from "./installedModels";

export interface DefaultDownloadState {
  phase: "idle" | "running" | "failed";
  done: number;
  total: number;
  // Bytes per second of the current attempt, once enough has arrived to tell.
  rate: number | null;
  failure: KnownFailure | null;
  // Cards that show this download on screen: the frame's card steps aside for the home screen's.
  homeCards: number;
}

const IDLE: DefaultDownloadState = { phase: "idle", done: 0, total: 0, rate: null, failure: null, homeCards: 0 };

export const defaultDownloadStore = new SnapshotStore<DefaultDownloadState>(IDLE);

// The rate is measured from the first bytes of each attempt (a mirror starts its own).
let attempt: { at: number; done: number } | null = null;
const RATE_AFTER_MS = 1500;

export function noteProgress(done: number, total: number, now = Date.now()): void {
  const s = defaultDownloadStore.get();
  if (s.phase !== "running") return;
  if (!attempt || done < attempt.done) attempt = { at: now, done };
  const elapsed = now - attempt.at;
  const rate = elapsed >= RATE_AFTER_MS && done > attempt.done ? ((done - attempt.done) * 1000) / elapsed : null;
  defaultDownloadStore.update({ done, total: total > 0 ? total : s.total, rate });
}

export function secondsLeft(s: DefaultDownloadState): number | null {
  if (s.rate === null || s.rate <= 0 || s.total <= 0) return null;
  return Math.max(0, (s.total - s.done) / s.rate);
}

export function defaultModelOf(services: ModelServices): CatalogModel | undefined {
  return defaultModel(services.catalog());
}

export async function startDefaultDownload(services: ModelServices, onBusy: () => void): Promise<void> {
  if (defaultDownloadStore.get().phase === "running") return;
  attempt = null;
  defaultDownloadStore.update({
    phase: "running",
    done: 0,
    total: defaultModelOf(services)?.size ?? 0,
    rate: null,
    failure: null,
  });
  const offs = [
    // Each copy (the host, then a mirror) is its own attempt: its rate is measured afresh, while
    // the bar stays where the bytes already kept put it.
    listen("download_started", () => {
      attempt = null;
    }),
    listen("download_progress", (e) => noteProgress(e.payload[0], e.payload[1])),
  ];
  try {
    const r = await downloadModelFile(null, null, services);
    if (r.status === "busy") onBusy();
    if (r.status === "completed") services.setSetting(SettingKeys.modelPath, r.path);
    defaultDownloadStore.update(
      r.status === "failed"
        ? { phase: "failed", failure: downloadFailure(String(r.error)), rate: null }
        : { phase: "idle", done: 0, rate: null },
    );
  } catch (e) {
    defaultDownloadStore.update({ phase: "failed", failure: downloadFailure(String(e)), rate: null });
  } finally {
    for (const off of offs) void off.then((u) => u()).catch(() => {});
  }
}

export function cancelDefaultDownload(): void {
  void emit("abort_download").catch((e) => console.error("failed to cancel the download:", e));
}

export function showOnHome(): () => void {
  defaultDownloadStore.update({ homeCards: defaultDownloadStore.get().homeCards + 1 });
  return () => void defaultDownloadStore.update({ homeCards: Math.max(0, defaultDownloadStore.get().homeCards - 1) });
}

export function resetDefaultDownloadForTests(): void {
  attempt = null;
  defaultDownloadStore.update(IDLE);
}
