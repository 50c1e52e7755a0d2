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

// The backend logs "window main painted" once the frame with this first render has been drawn:
// a timer set in the frame's callback runs after that frame is painted.
function useFirstPaintReport() {
  useEffect(() => {
    const frame = requestAnimationFrame(() => {
      setTimeout(() => invoke("window_painted").catch(() => {}), 0);
    });
    return () => cancelAnimationFrame(frame);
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
