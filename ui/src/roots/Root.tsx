// One page for three windows: `?window=` picks the root. The main root is in the entry chunk: a
// chunk fetched after the page's load would hold back the first frame of the home screen.
import { lazy, Suspense } from "react";
import MainRoot from "./MainRoot";

export type WindowKind = "main" | "dictation-indicator" | "meeting-prompt";

export function windowKind(search: string): WindowKind {
  const w = new URLSearchParams(search).get("window");
  return w === "dictation-indicator" || w === "meeting-prompt" ? w : "main";
}

const DictationIndicatorRoot = lazy(() => import("./DictationIndicatorRoot"));
const MeetingPromptRoot = lazy(() => import("./MeetingPromptRoot"));

export function Root({ search }: { search: string }) {
  const kind = windowKind(search);
  return (
    <Suspense fallback={null}>
      {kind === "main" && <MainRoot />}
      {kind === "dictation-indicator" && <DictationIndicatorRoot />}
      {kind === "meeting-prompt" && <MeetingPromptRoot />}
    </Suspense>
  );
}
