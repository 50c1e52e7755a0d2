// The Settings dialog's body: the navigation of eleven sections in four groups, and the current
// section or sub-page with its title and, on a sub-page, a Back button.
import { ActionIcon, Divider, NavLink, ScrollArea, Title, Tooltip, UnstyledButton } from "@mantine/core";
import {
  IconAdjustmentsHorizontal,
  IconArrowLeft,
  IconCpu,
  IconCube,
  IconDeviceMobile,
  IconMessage,
  IconMicrophone,
  IconSettings,
  IconShieldCheck,
  IconSparkles,
  IconTerminal2,
  IconWorld,
  type Icon,
} from "@tabler/icons-react";
import { Fragment, useState, type ReactNode } from "react";
import { m } from "../../core/i18n/messages";
import ModelsPage from "../../models/ModelsPage";
import { ChangelogDialog } from "../frame/Changelog";
import { st, type SettingsMessageId } from "./messages";
import { navigate, SECTIONS, startingPlace, type SectionId, type SettingsPlace, type SubPageKey } from "./navigation";
import { SettingsViewModelProvider, useSettingsViewModel } from "./settingsViewModel";
import { AdvancedSection } from "./sections/AdvancedSection";
import { AgentsSection } from "./sections/AgentsSection";
import { AiPromptSection, AiSection } from "./sections/AiSection";
import { AutoExportPage } from "./sections/AutoExportPage";
import { GeneralSection } from "./sections/GeneralSection";
import { DictationSection } from "./sections/DictationSection";
import { PhoneSection } from "../phone/PhoneSection";
import { PrivacySection } from "./sections/PrivacySection";
import { RecordingSection } from "./sections/RecordingSection";
import { TranscriptionSection } from "./sections/TranscriptionSection";
import { AudioProcessingPage, TuningSection, WhisperOptionsPage } from "./sections/TuningSection";
import "./settings.css";

const SECTION_LOOK: Record<SectionId, { label: SettingsMessageId; icon: Icon }> = {
  general: { label: "nav_general", icon: IconWorld },
  privacy: { label: "nav_privacy", icon: IconShieldCheck },
  transcription: { label: "nav_transcription", icon: IconAdjustmentsHorizontal },
  models: { label: "nav_models", icon: IconCube },
  tuning: { label: "nav_tuning", icon: IconCpu },
  recording: { label: "nav_recording", icon: IconMicrophone },
  dictation: { label: "nav_dictation", icon: IconMessage },
  ai: { label: "nav_ai", icon: IconSparkles },
  phone: { label: "nav_phone", icon: IconDeviceMobile },
  api: { label: "nav_api", icon: IconTerminal2 },
  advanced: { label: "nav_advanced", icon: IconSettings },
};

const SUB_PAGE_TITLE: Record<SubPageKey, SettingsMessageId> = {
  "whisper-options": "sub_whisperOptions",
  "audio-processing": "sub_audioProcessing",
  "model-catalog": "sub_modelCatalog",
  "auto-export": "sub_autoExport",
  "phone-pairing": "sub_phonePairing",
  "ai-summary": "sub_aiSummary",
  "ai-dictation": "sub_aiDictation",
};

export function settingsTitle(place: SettingsPlace): string {
  // The Models page keeps its own "Get models" view; the Phone section draws its pairing view.
  if (place.subPage && place.subPage !== "model-catalog") return st(SUB_PAGE_TITLE[place.subPage]);
  return st(SECTION_LOOK[place.section].label);
}

function Content({
  place,
  open,
  back,
}: {
  place: SettingsPlace;
  open: (key: SubPageKey) => void;
  back: () => void;
}): ReactNode {
  switch (place.subPage) {
    case "whisper-options":
      return <WhisperOptionsPage />;
    case "audio-processing":
      return <AudioProcessingPage />;
    case "auto-export":
      return <AutoExportPage />;
    case "ai-summary":
      return <AiPromptSection task="summary" />;
    case "ai-dictation":
      return <AiPromptSection task="dictation" />;
    default:
      break;
  }
  switch (place.section) {
    case "general":
      return <GeneralSection />;
    case "privacy":
      return <PrivacySection />;
    case "transcription":
      return <TranscriptionSection open={open} />;
    case "models":
      return <ModelsPage scrollTo={place.subPage ?? ""} />;
    case "tuning":
      return <TuningSection open={open} />;
    case "recording":
      return <RecordingSection />;
    case "dictation":
      return <DictationSection open={open} />;
    case "ai":
      return <AiSection open={open} />;
    case "phone":
      return (
        <PhoneSection
          pairingOpen={place.subPage === "phone-pairing"}
          openPairing={() => open("phone-pairing")}
          closePairing={back}
        />
      );
    case "api":
      return <AgentsSection />;
    case "advanced":
      return <AdvancedSection />;
  }
}

function VersionButton() {
  const vm = useSettingsViewModel();
  const [changelog, setChangelog] = useState(false);
  if (!vm.version) return null;
  return (
    <>
      <Tooltip label={m.whatsNew()}>
        <UnstyledButton className="settings-version" aria-label={m.whatsNew()} onClick={() => setChangelog(true)}>
          {"v" + vm.version}
        </UnstyledButton>
      </Tooltip>
      {changelog && <ChangelogDialog version={vm.version} onClose={() => setChangelog(false)} />}
    </>
  );
}

function SettingsBody({ scrollTo }: { scrollTo: string }) {
  const [place, setPlace] = useState<SettingsPlace>(() => startingPlace(scrollTo));
  const [first] = useState(place.section);
  const open = (key: SubPageKey) => setPlace((p) => navigate(p, { type: "open", key }));
  const back = () => setPlace((p) => navigate(p, { type: "back" }));
  let previousGroup = SECTIONS[0].group;
  return (
    <div className="settings-layout">
      <nav className="settings-nav" aria-label={st("sectionsNav")}>
        <ScrollArea className="settings-nav-scroll" type="auto">
          {SECTIONS.map(({ id, group }) => {
            const look = SECTION_LOOK[id];
            const separator = group !== previousGroup;
            previousGroup = group;
            const active = place.section === id;
            return (
              <Fragment key={id}>
                {separator && <Divider my={6} />}
                <NavLink
                  component="button"
                  type="button"
                  data-section={id}
                  data-autofocus={id === first || undefined}
                  active={active}
                  aria-current={active ? "page" : undefined}
                  label={st(look.label)}
                  leftSection={<look.icon size={18} stroke={1.6} />}
                  onClick={(e) => {
                    // The focus ring follows the section shown, also when the click came from an
                    // assistive tool or a script rather than the pointer.
                    e.currentTarget.focus();
                    setPlace((p) => navigate(p, { type: "section", id }));
                  }}
                />
              </Fragment>
            );
          })}
        </ScrollArea>
        <div className="settings-nav-foot">
          <VersionButton />
        </div>
      </nav>
      <section className="settings-content" aria-labelledby="settings-content-title">
        <header className="settings-content-header">
          {place.subPage && place.subPage !== "model-catalog" && (
            <ActionIcon variant="subtle" aria-label={st("back")} data-action="back" onClick={back}>
              <IconArrowLeft size={18} className="dz-flip-rtl" />
            </ActionIcon>
          )}
          <Title order={3} id="settings-content-title" data-section-title={place.subPage ?? place.section}>
            {settingsTitle(place)}
          </Title>
        </header>
        <div className="settings-content-body" data-place={place.subPage ?? place.section}>
          {/* The Phone section draws its pairing view itself and keeps its listeners across it. */}
          <Content
            key={place.section === "phone" ? "phone" : place.section + "/" + (place.subPage ?? "")}
            place={place}
            open={open}
            back={back}
          />
        </div>
      </section>
    </div>
  );
}

export function SettingsDialog({ scrollTo }: { scrollTo: string }) {
  return (
    <SettingsViewModelProvider>
      <SettingsBody scrollTo={scrollTo} />
    </SettingsViewModelProvider>
  );
}
