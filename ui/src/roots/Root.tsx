// One page for three windows: `?window=` picks the root.
import { lazy, Suspense } from "react";

export type WindowKind = "main" | "dictation-indicator" | "meeting-prompt";

export function windowKind(search: string): WindowKind {
  const w = new URLSearchParams(search).get("window");
  return w === "dictation-indicator" || w === "meeting-prompt" ? w : "main";
}

const MainRoot = lazy(() => import("./MainRoot"));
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
