// Transcript values shared by the backend's answers, the projects store, the view and the exports.

// Times are integer hundredths of a second from the start of the audio.
export interface WordTiming {
  start: number;
  stop: number;
  text: string;
}

// No index signature, on purpose: a misspelt field must fail to compile. Segments read from a
// project record may carry other keys at run time; the projects store keeps them and writes them
// back untouched, and no reader relies on them.
export interface TranscriptSegment {
  start: number;
  stop: number;
  text: string;
  speaker?: number | null;
  words?: WordTiming[];
}
