// What the settings dialog places: the capture control and the recording shortcut's state.
export { ShortcutCapture, type ShortcutCaptureProps } from "./ShortcutCapture";
export { useRecordingShortcut, setDictationRecordingForShortcut } from "./RecordingShortcutHost";
export { RECORDING_SHORTCUT_DEFAULT, POPULAR_SHORTCUTS, keyCaps } from "./shortcutCapture";
export { actionCommand, useShortcutSupport } from "./shortcutSupport";
