// Settings > Transcription > Auto-export: formats, where the files go, and the export options.
import { Button, Checkbox, Group, Radio, Stack } from "@mantine/core";
import { invokePlugin } from "../../../core/commands";
import { SettingKeys } from "../../../core/settings/keys";
import { useSetting } from "../../../core/settings/store";
import {
  readAutoExportSettings,
  type AutoExportDestination,
  type AutoExportSettings,
} from "../../../export/autoExport";
import { exportFileName, formatExtension, readExportOptions, type ExportFormat } from "../../../export/formats";
import { st } from "../messages";
import { SettingsGroup, SwitchRow } from "./rows";

export const AUTO_EXPORT_FORMAT_ORDER: ExportFormat[] = [
  "vtt",
  "srt",
  "normal",
  "md",
  "json",
  "csv",
  "docx",
  "pdf",
  "html",
];

export const formatLabel = (f: ExportFormat) => formatExtension(f).replace(/^\./, "").toUpperCase();

// Ticking appends (the order of ticking is kept); the last remaining format cannot be unticked.
export function toggleFormat(formats: ExportFormat[], format: ExportFormat, on: boolean): ExportFormat[] {
  if (on) return formats.includes(format) ? formats : [...formats, format];
  const next = formats.filter((f) => f !== format);
  return next.length === 0 ? formats : next;
}

export function autoExportSummary(s: AutoExportSettings): string {
  const formats = s.formats.map(formatLabel).join(", ");
  const where =
    s.destination === "beside"
      ? st("export_beside")
      : s.destination === "projects"
        ? st("export_projects")
        : (s.folder ?? st("export_chooseFolder"));
  return formats + " · " + where;
}

export function AutoExportPage() {
  const [raw, setRaw] = useSetting<unknown>(SettingKeys.autoExport, undefined);
  const [rawLook, setLook] = useSetting<unknown>(SettingKeys.exportOptions, undefined);
  const s = readAutoExportSettings(raw);
  const look = readExportOptions(rawLook);
  const write = (patch: Partial<AutoExportSettings>) => setRaw({ ...s, ...patch });
  const choose = async () => {
    try {
      const picked = await invokePlugin("dialog", "open", { directory: true, multiple: false });
      if (typeof picked === "string" && picked) write({ destination: "folder", folder: picked });
    } catch (e) {
      console.error("failed to pick the export folder:", e);
    }
  };
  const source = "interview.mp4";
  return (
    <>
      <SettingsGroup>
        <SwitchRow label={st("sub_autoExport")} checked={s.enabled} onChange={(on) => write({ enabled: on })} />
      </SettingsGroup>
      <SettingsGroup title={st("autoexport_formats")}>
        <Group gap="md">
          {AUTO_EXPORT_FORMAT_ORDER.map((f) => (
            <Checkbox
              key={f}
              label={formatLabel(f)}
              checked={s.formats.includes(f)}
              onChange={(e) => write({ formats: toggleFormat(s.formats, f, e.currentTarget.checked) })}
            />
          ))}
        </Group>
      </SettingsGroup>
      <SettingsGroup title={st("autoexport_where")}>
        <Radio.Group value={s.destination} onChange={(v) => write({ destination: v as AutoExportDestination })}>
          <Stack gap="sm">
            <Radio
              value="beside"
              label={st("export_beside")}
              description={st("autoexport_besideHint", {
                source,
                target: exportFileName(source, formatExtension(s.formats[0])),
              })}
            />
            <Radio value="projects" label={st("export_projects")} description={st("autoexport_projectsHint")} />
            <Radio
              value="folder"
              label={st("export_chooseFolder")}
              description={s.folder ?? st("autoexport_noFolder")}
            />
          </Stack>
        </Radio.Group>
        <div>
          <Button size="xs" variant="default" onClick={() => void choose()}>
            {st("autoexport_choose")}
          </Button>
        </div>
      </SettingsGroup>
      <SettingsGroup title={st("autoexport_options")}>
        <SwitchRow
          label={st("autoexport_replace")}
          description={st("autoexport_replaceHint")}
          checked={s.replace}
          onChange={(on) => write({ replace: on })}
        />
        <SwitchRow
          label={st("autoexport_timestamps")}
          checked={look.showTimestamps}
          onChange={(on) => setLook({ ...look, showTimestamps: on })}
        />
        <SwitchRow
          label={st("autoexport_speakers")}
          checked={look.showSpeakers}
          onChange={(on) => setLook({ ...look, showSpeakers: on })}
        />
      </SettingsGroup>
    </>
  );
}
