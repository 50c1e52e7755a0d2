// Every finished phone transcription becomes a project, once per page life, Settings open or not.
import { useEffect } from "react";
import { listen } from "../../core/commands";
import { getLocale } from "../../core/i18n/locales";
import { t } from "../../core/i18n/translate";
import { stripSupportedExtension } from "../../core/media";
import { notifyProjectsChanged, saveProject, type ProjectSaveRequest } from "../../core/projects/projects";
import { SettingKeys } from "../../core/settings/keys";
import { getSetting } from "../../core/settings/store";
import { toast } from "../../core/toast";
import type { TranscriptSegment } from "../../core/types";
import { recordingTime } from "../../record/recordLogic";
import { ph } from "./messages";

export interface PhoneTranscriptDeps {
  getSetting<T>(key: string, fallback: T): T;
  saveProject(request: ProjectSaveRequest): Promise<unknown>;
  notifyProjectsChanged(): void;
  notifySaved(projectName: string): void;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function usableSegments(v: unknown): TranscriptSegment[] {
  if (!Array.isArray(v)) return [];
  return v.filter(
    (s): s is TranscriptSegment =>
      isObject(s) &&
      typeof s.text === "string" &&
      typeof s.start === "number" &&
      Number.isFinite(s.start) &&
      typeof s.stop === "number" &&
      Number.isFinite(s.stop),
  );
}

// The desktop's name for a recording the phone gave no file name: it holds the local time it came.
const UNNAMED = "Phone recording";
const STAGED_AT = /(?:^|\/)phone-(\d{4})-(\d{2})-(\d{2})-(\d{2})-(\d{2})-(\d{2})(?:-\d+)?\.[a-z0-9]+$/;

function stagedAt(savedPath: string): Date | null {
  const m = STAGED_AT.exec(savedPath);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
  const when = new Date(y, mo - 1, d, h, mi, s);
  return Number.isNaN(when.getTime()) ? null : when;
}

// After the phone's file name as the desktop gave it (without its extension), else "Phone recording"
// and the time the recording came, in the display language as other recordings show it.
export function phoneProjectName(
  name: unknown,
  savedPath = "",
  locale: string = getLocale(),
  now: () => Date = () => new Date(),
): string {
  const trimmed = typeof name === "string" ? name.trim() : "";
  if (trimmed !== "" && trimmed !== UNNAMED) return stripSupportedExtension(trimmed);
  return t("Phone recording {when}", { when: recordingTime(stagedAt(savedPath) ?? now(), locale) });
}

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

// Answers the listener with its own set of handled keys.
export function createPhoneTranscriptSaver(deps: PhoneTranscriptDeps): (activity: unknown) => Promise<void> {
  const handled = new Set<string>();
  return async (activity) => {
    if (!isObject(activity) || activity.state !== "done") return;
    const segments = usableSegments(activity.segments);
    if (segments.length === 0) return;
    const savedPath = text(activity.savedPath) ?? text(activity.saved_path) ?? "";
    const name = phoneProjectName(activity.name, savedPath);
    if (deps.getSetting<unknown>(SettingKeys.saveTranscripts, true) === false) return;
    // A made-up name holds the time of this event: the name the desktop sent keys it instead.
    const key = savedPath !== "" ? savedPath : `${String(activity.name)}:${segments.length}:${segments[0].start}`;
    if (handled.has(key)) return;
    handled.add(key);
    const language = text(activity.language);
    let saved: unknown = null;
    try {
      saved = await deps.saveProject({
        name,
        sourcePath: savedPath,
        projectsPath: deps.getSetting<string | null>(SettingKeys.projectsPath, null),
        moveSourceMedia: true,
        segments,
        ...(language !== null ? { language } : {}),
        modelPath: text(activity.modelPath) ?? text(activity.model_path),
      });
    } catch (e) {
      console.error("failed to save the phone transcription:", e);
    }
    if (!saved) {
      // saveProject has logged why; a repeated event may try again.
      handled.delete(key);
      return;
    }
    deps.notifyProjectsChanged();
    deps.notifySaved(name);
  };
}

// The main window's one saver: its keys last as long as the page.
export const savePhoneTranscript = createPhoneTranscriptSaver({
  getSetting,
  saveProject,
  notifyProjectsChanged,
  notifySaved: (projectName) => void toast.success(ph("phone_transcriptSaved"), { description: projectName }),
});

export function usePhoneTranscripts(): void {
  useEffect(() => {
    const off = listen("handoff_activity", (e) => void savePhoneTranscript(e.payload));
    return () => void off.then((u) => u()).catch(() => {});
  }, []);
}
