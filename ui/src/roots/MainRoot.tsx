// The main window: the frame around the home screen, the session view and the models screen.
import { MainApp } from "../app/MainApp";
import { SettingsDialog } from "../app/settings/SettingsDialog";
import HomePage from "../home/HomePage";
import { ModelDownloadsHost } from "../models/ModelDownloadsHost";
import { DictationProvider } from "../dictation/DictationProvider";
import { RecordingShortcutHost } from "../shortcuts/RecordingShortcutHost";
import TranscriptPage from "../transcript/TranscriptPage";

export default function MainRoot() {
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
