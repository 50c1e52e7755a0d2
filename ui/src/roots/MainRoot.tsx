// The main window: the frame around the home screen, the session view and the models screen.
// The home screen is in the entry chunk; the transcript view and the Settings dialog are chunks of
// their own, fetched once the first frame is drawn, so that the start evaluates neither.
import { Suspense, useEffect } from "react";
import { invoke } from "../core/commands";
import { afterNextFrame } from "../core/afterFrame";
import { MainApp } from "../app/MainApp";
import HomePage from "../home/HomePage";
import { ModelDownloadsHost } from "../models/ModelDownloadsHost";
import { DictationProvider } from "../dictation/DictationProvider";
import { RecordingShortcutHost } from "../shortcuts/RecordingShortcutHost";
import { getSetting } from "../core/settings/store";
import { SettingKeys } from "../core/settings/keys";
import type { ViewSettings } from "../transcript/TranscriptView";
import { chunkScreen } from "./chunkScreen";

const transcriptPage = chunkScreen(() => import("../transcript/TranscriptPage").then((m) => m.default));
const settingsDialog = chunkScreen(() => import("../app/settings/SettingsDialog").then((m) => m.SettingsDialog));
const TranscriptPage = transcriptPage.Screen;
const SettingsDialog = settingsDialog.Screen;

// After the first frame, while the user looks at the home screen: opening a transcript or the
// Settings then finds its chunk evaluated, and the rows' fonts made.
function preloadScreens() {
  void transcriptPage
    .fetch()
    .then(() => import("../transcript/TranscriptView"))
    .then((m) => m.prepareRowFonts(getSetting<ViewSettings["textSize"]>(SettingKeys.textSize, "md")))
    .then(settingsDialog.fetch)
    .catch((e) => console.error("failed to load a screen:", e));
}

// The backend logs "window main painted" once the frame with this first render has been drawn.
function useFirstPaintReport() {
  useEffect(
    () =>
      afterNextFrame(() => {
        invoke("window_painted").catch(() => {});
        setTimeout(preloadScreens, 0);
      }),
    [],
  );
}

export default function MainRoot() {
  useFirstPaintReport();
  return (
    <MainApp
      home={<HomePage />}
      sessionView={
        <Suspense fallback={null}>
          <TranscriptPage />
        </Suspense>
      }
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
