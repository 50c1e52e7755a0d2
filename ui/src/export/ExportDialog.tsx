// The export dialog: format and options, a preview, copy and save of one transcript.
import { useMemo, useState } from "react";
import { t } from "../core/i18n/translate";
import { dirName } from "../core/media";
import { useSettingValue, type SettingsSource } from "../core/settings/useSettingValue";
import type { ToastKind, ToastOptions } from "../core/toast";
import type { TranscriptSegment } from "../core/types";
import {
  EXPORT_FORMATS,
  buildTextExport,
  exportFileName,
  exportPalette,
  exportSegmentsFor,
  readExportOptions,
  type Direction,
  type ExportContext,
  type ExportFormat,
  type ExportOptions,
  type SpeakerNames,
  type TextFormat,
} from "./formats";
import { buildPdfExport } from "./pdf";
import { SettingKeys } from "../core/settings/keys";

// Preview rows: the HTML export's main children (sections unfolded), else the text's lines/blocks.
export function previewRows(format: ExportFormat, text: string): string[] {
  if (format === "html" || format === "docx" || format === "pdf") {
    const doc = new DOMParser().parseFromString(text, "text/html");
    const main = doc.querySelector("main");
    if (!main) return [];
    const rows: string[] = [];
    for (const child of Array.from(main.children)) {
      if (child.tagName === "SECTION") for (const c of Array.from(child.children)) rows.push(c.outerHTML);
      else rows.push(child.outerHTML);
    }
    return rows;
  }
  if (format === "md") return text.split(/\n\n+/);
  return text.split("\n");
}

// The transcript the dialog exports.
export interface ExportDialogItem {
  name: string;
  path: string;
  segments: TranscriptSegment[];
  summary?: string;
  speakerNames?: SpeakerNames;
}

// What the dialog needs of the page; the transcript screen hands in its session's services.
export interface ExportDialogServices extends SettingsSource {
  setSetting(key: string, value: unknown): void | Promise<void>;
  downloadsFolder(): Promise<string | null>;
  saveDialog(defaultPath: string, extension: string | null): Promise<string | null>;
  writeText(path: string, text: string): Promise<void>;
  writeBytes(path: string, bytes: Uint8Array): Promise<void>;
  copyText(text: string): Promise<void>;
  toast(kind: ToastKind, title: string, options?: ToastOptions): void;
  openFolder(path: string): void;
}

export function ExportDialog({ job, services, onClose }: { job: ExportDialogItem; services: ExportDialogServices; onClose(): void }) {
  const stored = useSettingValue<Partial<ExportOptions>>(services, SettingKeys.exportOptions, {});
  const options = readExportOptions(stored);
  const lines = useSettingValue(services, SettingKeys.transcriptLines, "original");
  const [direction, setDirection] = useState<Direction>(services.getSetting(SettingKeys.textAreaDirection) === "rtl" ? "rtl" : "ltr");
  const [busy, setBusy] = useState(false);
  const hasSummary = !!job.summary && job.summary.trim() !== "";
  const write = (patch: Partial<ExportOptions>) => void services.setSetting(SettingKeys.exportOptions, { ...options, ...patch });
  const subtitle = options.format === "srt" || options.format === "vtt";
  const ctx: ExportContext = {
    content: options.content,
    showTimestamps: options.showTimestamps,
    showSpeakers: options.showSpeakers,
    speakerLabel: t("Speaker"),
    speakerNames: job.speakerNames,
    title: job.name,
    direction,
    theme: options.theme,
    labels: { transcript: t("Transcript"), summary: t("Summary") },
  };
  const segments = useMemo(() => exportSegmentsFor(options.format, job.segments, lines), [options.format, job.segments, lines]);
  const previewFormat: TextFormat = options.format === "docx" || options.format === "pdf" ? "html" : options.format;
  const preview = useMemo(() => {
    try {
      const s = exportSegmentsFor(previewFormat, job.segments, lines);
      return previewRows(options.format, buildTextExport(previewFormat, s, job.summary, ctx));
    } catch (e) {
      return [String(e instanceof Error ? e.message : e)];
    }
  }, [options.format, previewFormat, job.segments, job.summary, lines, JSON.stringify(ctx)]); // eslint-disable-line react-hooks/exhaustive-deps
  const palette = exportPalette(options.theme);
  const info = EXPORT_FORMATS.find((f) => f.value === options.format)!;

  const save = async () => {
    if (job.segments.length === 0 && !hasSummary) return;
    const name = exportFileName(job.name, info.extension.slice(1));
    const downloads = await services.downloadsFolder();
    const suggested = `${downloads ?? dirName(job.path)}/${name}`;
    const target = await services.saveDialog(suggested, info.extension.slice(1));
    if (!target) return;
    setBusy(true);
    try {
      if (options.format === "docx") {
        const { buildDocxExport } = await import("./docx");
        await services.writeBytes(
          target,
          await buildDocxExport(job.name, segments, direction, ctx.speakerLabel, {
            content: ctx.content,
            showTimestamps: ctx.showTimestamps,
            showSpeakers: ctx.showSpeakers,
            speakerNames: job.speakerNames,
            summary: job.summary,
            transcriptLabel: ctx.labels.transcript,
            summaryLabel: ctx.labels.summary,
          }),
        );
      } else if (options.format === "pdf") {
        await services.writeBytes(target, await buildPdfExport(segments, job.summary, ctx, ctx.labels));
      } else {
        await services.writeText(target, buildTextExport(options.format, segments, job.summary, ctx));
      }
      services.toast("success", t("Saved Successfully!"), {
        description: name,
        action: { label: t("Show in folder"), onClick: () => services.openFolder(target) },
      });
      onClose();
    } catch (e) {
      console.error("export failed:", e);
    } finally {
      setBusy(false);
    }
  };

  const copy = async () => {
    await services.copyText(buildTextExport(options.format as TextFormat, segments, job.summary, ctx));
    services.toast("success", t("Copied to clipboard"));
  };

  return (
    <div role="dialog" aria-label={t("Export")} className="dialog export-dialog">
      <h2>{t("Export")}</h2>
      <p>{t("Choose what to export and how you'd like to use it.")}</p>
      <div className="export-body">
        <div className="export-options">
          <label>
            {t("Format")}
            <select aria-label={t("Format")} value={options.format} onChange={(e) => write({ format: e.target.value as ExportFormat })}>
              {EXPORT_FORMATS.map((f) => (
                <option key={f.value} value={f.value}>
                  {t(f.label)}
                </option>
              ))}
            </select>
          </label>
          <p className="description">{t(info.description)}</p>
          <h3>{t("Export options")}</h3>
          <label>
            {t("Content")}
            <select value={options.content === "summary" ? "summary" : "transcript"} onChange={(e) => write({ content: e.target.value as ExportOptions["content"] })}>
              <option value="transcript">{t("Transcript")}</option>
              <option value="summary" disabled={!hasSummary}>
                {t("Summary")}
              </option>
            </select>
          </label>
          <label>
            {t("Theme")}
            <select value={options.theme} onChange={(e) => write({ theme: e.target.value as ExportOptions["theme"] })}>
              <option value="light">{t("Light")}</option>
              <option value="dark">{t("Dark")}</option>
            </select>
          </label>
          <label>
            {t("Text direction")}
            <select value={direction} onChange={(e) => setDirection(e.target.value as Direction)}>
              <option value="ltr">{t("Left to right")}</option>
              <option value="rtl">{t("Right to left")}</option>
            </select>
          </label>
          <label>
            <input
              type="checkbox"
              checked={subtitle || options.showTimestamps}
              disabled={subtitle}
              onChange={(e) => write({ showTimestamps: e.target.checked })}
            />
            {t("Show timestamps")}
          </label>
          <label>
            <input type="checkbox" checked={options.showSpeakers} onChange={(e) => write({ showSpeakers: e.target.checked })} />
            {t("Show speakers")}
          </label>
        </div>
        <div className="export-preview" aria-label={t("Preview")} style={{ background: palette.background, color: palette.foreground, height: 360, overflowY: "auto" }}>
          <h3>{t("Preview")}</h3>
          {preview.map((row, i) =>
            previewFormat === "html" ? (
              <div key={i} dir={direction} dangerouslySetInnerHTML={{ __html: row }} />
            ) : (
              <pre key={i} dir={options.format === "json" ? "ltr" : undefined} className={options.format === "json" ? "json" : "mono"}>
                {row}
              </pre>
            ),
          )}
        </div>
      </div>
      <div className="buttons">
        <button type="button" onClick={onClose}>
          {t("Cancel")}
        </button>
        {options.format !== "html" && options.format !== "docx" && options.format !== "pdf" ? (
          <button type="button" onClick={() => void copy()}>
            {t("Copy")}
          </button>
        ) : null}
        <button type="button" disabled={busy} onClick={() => void save()}>
          {t("Save")}
        </button>
      </div>
    </div>
  );
}
