// The main window: the frame around the home screen, the session view and the models screen.
import { useEffect } from "react";
import { invoke } from "../core/commands";
import { MainApp } from "../app/MainApp";
import { SettingsDialog } from "../app/settings/SettingsDialog";
import HomePage from "../home/HomePage";
import { ModelDownloadsHost } from "../models/ModelDownloadsHost";
import { DictationProvider } from "../dictation/DictationProvider";
import { RecordingShortcutHost } from "../shortcuts/RecordingShortcutHost";
import TranscriptPage from "../transcript/TranscriptPage";
import { prepareRowFonts, type ViewSettings } from "../transcript/TranscriptView";
import { getSetting } from "../core/settings/store";
import { SettingKeys } from "../core/settings/keys";

// After the start's own work, before a first project is likely to be opened.
const ROW_FONTS_DELAY_MS = 100;

// The backend logs "window main painted" once the frame with this first render has been drawn:
// a timer set in the frame's callback runs after that frame is painted. The fonts of the
// transcript's rows are made a moment later.
function useFirstPaintReport() {
  useEffect(() => {
    let idle: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      setTimeout(() => invoke("window_painted").catch(() => {}), 0);
      idle = setTimeout(
        () => prepareRowFonts(getSetting<ViewSettings["textSize"]>(SettingKeys.textSize, "md")),
        ROW_FONTS_DELAY_MS,
      );
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(idle);
    };
  }, []);
}

export default function MainRoot() {
  useFirstPaintReport();
  return (
    <MainApp
      home={<HomePage />}
      sessionView={<TranscriptPage />}
      settings={(scrollTo) => <SettingsDialog scrollTo={scrollTo} />}
      models={
        <>
          <ModelDownloadsHost />
          <DictationProvider />
          <RecordingShortcutHost />
        </>
      }
    />
  );
}
