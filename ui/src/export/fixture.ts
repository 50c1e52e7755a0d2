// The transcript every export test and the export golden files are built from.
import type { TranscriptSegment } from "../core/types";
import type { ExportContext } from "./formats";

// One fixture for every golden file: two speakers (one named), an arrow in a text, a time past
// one hour, an empty segment and a summary with a blank line.
export const FIXTURE: TranscriptSegment[] = [
  { start: 0, stop: 512, text: " Hello there. How are", speaker: 0 },
  { start: 512, stop: 830, text: "you today? Fine --> thanks.", speaker: 0 },
  { start: 900, stop: 1210, text: 'Good & "quoted" <b>.', speaker: 1 },
  { start: 1300, stop: 1300, text: "   " },
  { start: 372345, stop: 372600, text: "Late line,\nsecond line.", speaker: 1 },
];
export const SUMMARY = "  Two people greet.\n\nThey part.  ";

export const baseContext = (over: Partial<ExportContext> = {}): ExportContext => ({
  content: "both",
  showTimestamps: true,
  showSpeakers: true,
  speakerLabel: "Speaker",
  speakerNames: { "1": " Ada ", "0": "  " },
  title: " Team call ",
  direction: "ltr",
  theme: "light",
  labels: { transcript: "Transcript", summary: "Summary" },
  ...over,
});
