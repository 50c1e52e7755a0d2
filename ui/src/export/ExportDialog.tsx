// The export dialog: format and options, a preview, copy and save of one transcript.
import {
  Button,
  Group,
  Input,
  ScrollArea,
  SegmentedControl,
  Select,
  Stack,
  Switch,
  Text,
  type ComboboxItem,
} from "@mantine/core";
import {
  IconBraces,
  IconCopy,
  IconDeviceFloppy,
  IconFileText,
  IconFileTypeCsv,
  IconFileTypeDocx,
  IconFileTypeHtml,
  IconFileTypePdf,
  IconMarkdown,
  IconMoon,
  IconSubtitles,
  IconSun,
  IconTextDirectionLtr,
  IconTextDirectionRtl,
} from "@tabler/icons-react";
import { useMemo, useState, type CSSProperties, type ReactNode } from "react";
import ReactMarkdown from "react-markdown";
import remarkGfm from "remark-gfm";
import { invokePlugin } from "../core/commands";
import { Icon, type IconComponent } from "../core/design/Icon";
import { Modal } from "../core/design/Modal";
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
import "./ExportDialog.css";

const FORMAT_ICONS: Record<ExportFormat, IconComponent> = {
  normal: IconFileText,
  md: IconMarkdown,
  srt: IconSubtitles,
  vtt: IconSubtitles,
  html: IconFileTypeHtml,
  json: IconBraces,
  csv: IconFileTypeCsv,
  docx: IconFileTypeDocx,
  pdf: IconFileTypePdf,
};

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
  // Opens a web address in the system's browser; without it the opener plugin is asked.
  openUrl?(url: string): void;
}

export function ExportDialog({
  job,
  services,
  onClose,
}: {
  job: ExportDialogItem;
  services: ExportDialogServices;
  onClose(): void;
}) {
  const stored = useSettingValue<Partial<ExportOptions>>(services, SettingKeys.exportOptions, {});
  const options = readExportOptions(stored);
  const lines = useSettingValue(services, SettingKeys.transcriptLines, "original");
  const [direction, setDirection] = useState<Direction>(
    services.getSetting(SettingKeys.textAreaDirection) === "rtl" ? "rtl" : "ltr",
  );
  const [busy, setBusy] = useState(false);
  const hasSummary = !!job.summary && job.summary.trim() !== "";
  const write = (patch: Partial<ExportOptions>) =>
    void services.setSetting(SettingKeys.exportOptions, { ...options, ...patch });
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
  const segments = useMemo(
    () => exportSegmentsFor(options.format, job.segments, lines),
    [options.format, job.segments, lines],
  );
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

  const copyable = options.format !== "html" && options.format !== "docx" && options.format !== "pdf";
  const formatData = EXPORT_FORMATS.map((f) => ({ value: f.value, label: t(f.label) }));
  const segmented = (data: { value: string; label: string; icon?: IconComponent; disabled?: boolean }[]) =>
    data.map((d) => ({
      value: d.value,
      disabled: d.disabled,
      label: d.icon ? (
        <span className="export-choice">
          <Icon icon={d.icon} size={15} />
          <span>{d.label}</span>
        </span>
      ) : (
        d.label
      ),
    }));

  return (
    <Modal
      className="export-dialog"
      size="xl"
      title={t("Export")}
      subtitle={t("Choose what to export and how you'd like to use it.")}
      onClose={onClose}
      footer={
        <Group gap="xs" justify="flex-end">
          <Button variant="default" onClick={onClose}>
            {t("Cancel")}
          </Button>
          {copyable ? (
            <Button variant="light" leftSection={<Icon icon={IconCopy} size={16} />} onClick={() => void copy()}>
              {t("Copy")}
            </Button>
          ) : null}
          <Button
            data-testid="export-save"
            leftSection={<Icon icon={IconDeviceFloppy} size={16} />}
            loading={busy}
            onClick={() => void save()}
          >
            {t("Save")}
          </Button>
        </Group>
      }
    >
      <div className="export-body">
        <Stack gap="sm" className="export-options">
          <Select
            label={t("Format")}
            size="xs"
            data={formatData}
            value={options.format}
            allowDeselect={false}
            checkIconPosition="right"
            leftSection={<Icon icon={FORMAT_ICONS[options.format]} size={16} />}
            renderOption={({ option }: { option: ComboboxItem }) => (
              <span className="export-choice">
                <Icon icon={FORMAT_ICONS[option.value as ExportFormat]} size={16} />
                <span>{option.label}</span>
              </span>
            )}
            onChange={(value) => value && write({ format: value as ExportFormat })}
          />
          <Text size="xs" c="dimmed" className="description">
            {t(info.description)}
          </Text>
          <Text size="sm" fw={600} className="export-heading">
            {t("Export options")}
          </Text>
          <Input.Wrapper label={t("Content")} size="xs">
            <SegmentedControl
              fullWidth
              size="xs"
              value={options.content === "summary" ? "summary" : "transcript"}
              data={segmented([
                { value: "transcript", label: t("Transcript") },
                { value: "summary", label: t("Summary"), disabled: !hasSummary },
              ])}
              onChange={(value) => write({ content: value as ExportOptions["content"] })}
            />
          </Input.Wrapper>
          <Input.Wrapper label={t("Theme")} size="xs">
            <SegmentedControl
              fullWidth
              size="xs"
              value={options.theme}
              data={segmented([
                { value: "light", label: t("Light"), icon: IconSun },
                { value: "dark", label: t("Dark"), icon: IconMoon },
              ])}
              onChange={(value) => write({ theme: value as ExportOptions["theme"] })}
            />
          </Input.Wrapper>
          <Input.Wrapper label={t("Text direction")} size="xs">
            <SegmentedControl
              fullWidth
              size="xs"
              value={direction}
              data={segmented([
                { value: "ltr", label: t("Left to right"), icon: IconTextDirectionLtr },
                { value: "rtl", label: t("Right to left"), icon: IconTextDirectionRtl },
              ])}
              onChange={(value) => setDirection(value as Direction)}
            />
          </Input.Wrapper>
          <Switch
            size="sm"
            label={t("Show timestamps")}
            checked={subtitle || options.showTimestamps}
            disabled={subtitle}
            onChange={(e) => write({ showTimestamps: e.currentTarget.checked })}
          />
          <Switch
            size="sm"
            label={t("Show speakers")}
            checked={options.showSpeakers}
            onChange={(e) => write({ showSpeakers: e.currentTarget.checked })}
          />
        </Stack>
        <div className="export-preview-column">
          <Text size="sm" fw={600} id="export-preview-label">
            {t("Preview")}
          </Text>
          <ScrollArea
            className="export-preview"
            data-testid="export-preview"
            data-export-theme={options.theme}
            aria-labelledby="export-preview-label"
            type="auto"
            offsetScrollbars
            style={
              {
                "--export-bg": palette.background,
                "--export-fg": palette.foreground,
                "--export-muted": palette.muted,
                "--export-primary": palette.primary,
                "--export-border": palette.border,
              } as CSSProperties
            }
          >
            <div
              className="export-rows"
              dir={
                previewFormat === "html" || options.format === "md"
                  ? direction
                  : options.format === "json"
                    ? "ltr"
                    : undefined
              }
            >
              {preview.map((row, i) => (
                <PreviewRow key={i} format={options.format} row={row} openUrl={services.openUrl} />
              ))}
            </div>
          </ScrollArea>
        </div>
      </div>
    </Modal>
  );
}

const WEB_LINK = /^https?:\/\//i;

function openWebLink(url: string, openUrl?: (url: string) => void): void {
  if (!WEB_LINK.test(url)) return;
  if (openUrl) return openUrl(url);
  void invokePlugin("opener", "open_url", { url }).catch((e) => console.error("failed to open the link:", e));
}

// JSON tokens for the preview's colouring: keys, texts, numbers and the three literals.
const JSON_TOKEN = /("(?:[^"\\]|\\.)*")(\s*:)?|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)|\b(true|false|null)\b/g;

export function jsonTokens(line: string): { text: string; kind: "key" | "string" | "number" | "literal" | null }[] {
  const out: { text: string; kind: "key" | "string" | "number" | "literal" | null }[] = [];
  let last = 0;
  for (const m of line.matchAll(JSON_TOKEN)) {
    const at = m.index ?? 0;
    if (at > last) out.push({ text: line.slice(last, at), kind: null });
    if (m[1] !== undefined) {
      out.push({ text: m[1], kind: m[2] ? "key" : "string" });
      if (m[2]) out.push({ text: m[2], kind: null });
    } else if (m[3] !== undefined) out.push({ text: m[3], kind: "number" });
    else out.push({ text: m[4], kind: "literal" });
    last = at + m[0].length;
  }
  if (last < line.length) out.push({ text: line.slice(last), kind: null });
  return out;
}

function PreviewRow({
  format,
  row,
  openUrl,
}: {
  format: ExportFormat;
  row: string;
  openUrl?: (url: string) => void;
}): ReactNode {
  if (format === "html" || format === "docx" || format === "pdf") {
    // The rows come from our own HTML export, which escapes every text it carries.
    return <div className="export-row export-html" dangerouslySetInnerHTML={{ __html: row }} />;
  }
  if (format === "md") {
    return (
      <div className="export-row export-md" dir="auto">
        <ReactMarkdown
          remarkPlugins={[remarkGfm]}
          components={{
            img: () => null,
            a: ({ href, children }) => (
              <a
                href={href}
                onClick={(e) => {
                  e.preventDefault();
                  if (href) openWebLink(href, openUrl);
                }}
              >
                {children}
              </a>
            ),
          }}
        >
          {row}
        </ReactMarkdown>
      </div>
    );
  }
  if (format === "json") {
    return (
      <pre className="export-row export-mono export-json" dir="ltr">
        {jsonTokens(row).map((tok, i) =>
          tok.kind ? (
            <span key={i} className={"json-" + tok.kind}>
              {tok.text}
            </span>
          ) : (
            tok.text
          ),
        )}
      </pre>
    );
  }
  return (
    <pre className="export-row export-mono" dir="auto">
      {row}
    </pre>
  );
}
