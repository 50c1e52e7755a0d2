// Settings > Advanced: yt-dlp checks, model unloading, the CPU build, troubleshooting and reset.
import { Divider, NativeSelect } from "@mantine/core";
import { IconAlertTriangle, IconClipboard, IconFolder, IconFiles } from "@tabler/icons-react";
import { invoke, invokePlugin } from "../../../core/commands";
import { SettingKeys, UNLOAD_TIMEOUT_RANGE } from "../../../core/settings/keys";
import { useSetting } from "../../../core/settings/store";
import { toast } from "../../../core/toast";
import { copyLogsText } from "../../errors/diagnostics";
import { NumberStepper } from "../NumberStepper";
import { resetApp } from "../reset";
import { st } from "../messages";
import { ActionRow, FieldRow, SettingsGroup, SwitchRow } from "./rows";

const logError = (what: string) => (e: unknown) => {
  console.error(what, e);
  toast.error(String(e));
};

async function copyLogs(): Promise<void> {
  const text = await copyLogsText();
  await invokePlugin("clipboard-manager", "write_text", { text });
  toast.success(st("advanced_logsCopied"));
}

export function AdvancedSection() {
  const [checkYtDlp, setCheckYtDlp] = useSetting<boolean>(SettingKeys.shouldCheckYtDlpVersion, true);
  const [unload, setUnload] = useSetting<number>(SettingKeys.unloadTimeoutMinutes, 5);
  const [cpu, setCpu] = useSetting<string>(SettingKeys.cpuVariant, "auto");
  const reset = async () => {
    const yes = await invokePlugin("dialog", "ask", { message: st("advanced_resetAsk"), kind: "warning" }).catch(
      () => false,
    );
    if (yes) await resetApp();
  };
  return (
    <>
      <SettingsGroup>
        <SwitchRow
          label={st("advanced_ytdlp")}
          description={st("advanced_ytdlpHint")}
          checked={checkYtDlp !== false}
          onChange={setCheckYtDlp}
        />
        <FieldRow
          label={st("advanced_unload")}
          help={[st("advanced_unloadHint1"), st("advanced_unloadHint2")]}
          htmlFor="advanced-unload"
        >
          <NumberStepper
            id="advanced-unload"
            label={st("advanced_unload")}
            value={typeof unload === "number" ? unload : 5}
            {...UNLOAD_TIMEOUT_RANGE}
            suffix={st("advanced_minutes")}
            format={(v) => (v === 0 ? st("advanced_never") : null)}
            onChange={setUnload}
          />
        </FieldRow>
        <FieldRow label={st("advanced_cpu")} help={st("advanced_cpuHint")} htmlFor="advanced-cpu">
          <NativeSelect
            id="advanced-cpu"
            value={["auto", "avx2", "baseline", "sse"].includes(cpu) ? cpu : "auto"}
            data={[
              { value: "auto", label: st("advanced_cpuAuto") },
              { value: "avx2", label: "AVX2" },
              { value: "baseline", label: st("advanced_cpuBaseline") },
              { value: "sse", label: "SSE4.2" },
            ]}
            onChange={(e) => setCpu(e.currentTarget.value)}
          />
        </FieldRow>
      </SettingsGroup>
      <SettingsGroup title={st("advanced_troubleshooting")}>
        <ActionRow
          label={st("advanced_copyLogs")}
          icon={<IconClipboard size={18} />}
          onClick={() => void copyLogs().catch(logError("failed to copy the logs:"))}
        />
        <ActionRow
          label={st("advanced_logsFolder")}
          icon={<IconFolder size={18} />}
          onClick={() => void invoke("show_log_path").catch(logError("failed to show the logs folder:"))}
        />
        <ActionRow
          label={st("advanced_tempFiles")}
          icon={<IconFiles size={18} />}
          onClick={() => void invoke("show_temp_path").catch(logError("failed to show the temporary files:"))}
        />
      </SettingsGroup>
      <Divider />
      <ActionRow
        label={st("advanced_reset")}
        icon={<IconAlertTriangle size={18} />}
        destructive
        onClick={() => void reset()}
      />
    </>
  );
}
