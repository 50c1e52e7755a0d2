// Whether a dictation recording runs: its "record_finish" belongs to the dictation flow, not to
// the record panel. The dictation flow sets it.
let dictating = false;

export function setDictationRecording(on: boolean): void {
  dictating = on;
}

export function isDictationRecording(): boolean {
  return dictating;
}
