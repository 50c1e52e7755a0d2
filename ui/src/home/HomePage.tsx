// The home screen: where the audio comes from, the file panel with its drop zone, the options bar.
import { useRef, type DragEvent } from "react";
import RecordPanel from "../record/RecordPanel";
import LinkPanel, { useLinkTab } from "../link/LinkPanel";
import { useSession, useSettingValue, type HomePanel } from "../queue/SessionProvider";
import { OptionsBar } from "./OptionsBar";
import { DefaultModelCard } from "../models/DefaultModelCard";
import { Loader } from "@mantine/core";
import { IconFile, IconFileUpload, IconLink, IconMicrophone } from "@tabler/icons-react";
import { Icon, type IconComponent } from "../core/design/Icon";
import "./home.css";
import { t } from "../core/i18n/translate";
import { SettingKeys } from "../core/settings/keys";

const TABS: { value: HomePanel; label: string; icon: IconComponent }[] = [
  { value: "none", label: "File", icon: IconFile },
  { value: "record", label: "Record", icon: IconMicrophone },
  { value: "link", label: "From link", icon: IconLink },
];

export function usePageDropGuard() {
  const { services } = useSession();
  const depth = useRef(0);
  return {
    onDragEnter: (e: DragEvent) => {
      e.preventDefault();
      depth.current += 1;
    },
    onDragLeave: () => {
      depth.current = Math.max(0, depth.current - 1);
    },
    onDragOver: (e: DragEvent) => e.preventDefault(),
    // A drop that reaches the page carries no paths: the shell's own drop hook did not take it.
    onDrop: (e: DragEvent) => {
      e.preventDefault();
      depth.current = 0;
      const name = e.dataTransfer?.files?.[0]?.name;
      if (name)
        services.toast(
          "info",
          t("Browser preview can't read “{name}” from disk. Use Browse to pick a file.", { name }),
        );
    },
  };
}

export default function HomePage() {
  const session = useSession();
  const { panel, setPanel, isRecording, dragging, collectingFolder, browse, services, waiting } = session;
  useSettingValue(services, SettingKeys.homeTab, "file");
  const modelPath = useSettingValue<string | null>(services, SettingKeys.modelPath, null);
  const guard = usePageDropGuard();
  const linkTab = useLinkTab();
  const choose = (value: HomePanel) => {
    if (isRecording || value === panel) return;
    setPanel(value);
    if (value === "record") void services.setSetting(SettingKeys.homeTab, "record");
    if (value === "link") void linkTab.switchToLinkTab();
  };
  return (
    <div data-page="home" className="home" {...guard}>
      <div role="radiogroup" aria-label={t("Transcribe from")} className="home-tabs">
        {TABS.map((tab) => (
          <button
            key={tab.value}
            type="button"
            role="radio"
            aria-checked={panel === tab.value}
            disabled={isRecording && panel !== tab.value}
            onClick={() => choose(tab.value)}
          >
            <Icon icon={tab.icon} size={16} />
            <span>{t(tab.label)}</span>
          </button>
        ))}
      </div>
      {panel === "record" ? (
        <RecordPanel />
      ) : panel === "link" ? (
        <LinkPanel />
      ) : !modelPath ? (
        // Without a model a file could only fail: the file panel is the model's download.
        <DefaultModelCard place="home" waiting={waiting.map((w) => w.name)} />
      ) : (
        <button
          type="button"
          className={`drop-zone${dragging ? " dragging" : ""}`}
          data-testid="drop-zone"
          onClick={() => void browse()}
        >
          <span className="drop-zone-icon" aria-hidden="true">
            {collectingFolder ? (
              <Loader size={28} data-testid="collecting" />
            ) : (
              <Icon icon={IconFileUpload} size={36} stroke={1.5} />
            )}
          </span>
          <span className="drop-zone-title">{t("Drop audio, video or a folder here")}</span>
          <span className="drop-zone-hint">{t("or click to browse your files")}</span>
        </button>
      )}
      <OptionsBar />
    </div>
  );
}
