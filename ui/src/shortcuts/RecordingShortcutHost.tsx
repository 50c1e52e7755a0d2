// Mounts the recording shortcut in the main window: settings in, recordings started here shown
// by the record panel, the meeting prompt's "Record" carried out. Other screens reach it with
// `useRecordingShortcut`.
import { useEffect } from "react";
import { emit, invoke, listen } from "../core/commands";
import { useStoreSnapshot } from "../core/snapshotStore";
import { SettingKeys } from "../core/settings/keys";
import { getSetting, setSetting, useSetting } from "../core/settings/store";
import { useSession } from "../queue/SessionProvider";
import { isShortcutRegistered, registerShortcut, unregisterShortcut } from "./globalShortcut";
import { RecordingShortcutController } from "./recordingShortcut";
import { useShortcutSupport } from "./shortcutSupport";
import { RECORDING_SHORTCUT_DEFAULT } from "./shortcutCapture";

let current: RecordingShortcutController | null = null;
const idle = { isShortcutRecording: false };

export function RecordingShortcutHost() {
  const session = useSession();
  const [enabled] = useSetting<boolean>(SettingKeys.recordingShortcutEnabled, false);
  const [accelerator] = useSetting<string>(SettingKeys.recordingShortcut, RECORDING_SHORTCUT_DEFAULT);
  const support = useShortcutSupport();
  const sessionRef = { current: session };
  sessionRef.current = session;

  useEffect(() => {
    const controller = new RecordingShortcutController({
      invoke,
      emit,
      register: (accel, handler) => registerShortcut(accel, handler, "Start or stop a recording"),
      unregister: unregisterShortcut,
      isRegistered: isShortcutRegistered,
      getSetting: (k) => getSetting(k, undefined),
      toast: (kind, title, options) => sessionRef.current.services.toast(kind, title, options),
      showRecording: (on) => {
        if (!on) return;
        sessionRef.current.setPanel("record");
        sessionRef.current.setRecording(true);
      },
    });
    current = controller;
    const offs = [
      listen("record_finish", () => controller.onRecordingEnded()),
      listen("record_error", () => controller.onRecordingEnded()),
      listen("meeting-prompt-start-recording", (e) => void controller.onMeetingPromptRecord(e.payload)),
      listen("command-line-action", (e) => {
        if (e.payload?.target === "recording") void controller.commandLineAction();
      }),
    ];
    return () => {
      if (current === controller) current = null;
      for (const off of offs) void off.then((u) => u()).catch(() => {});
      void controller.dispose();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    // Nothing is registered before the session is known: a desktop that binds commands has no key of ours.
    void current?.configure({
      enabled: enabled === true,
      bindKeys: support !== undefined && support.shortcuts !== "command",
      accelerator: typeof accelerator === "string" ? accelerator : "",
    });
  }, [enabled, accelerator, support]);

  useEffect(() => {
    current?.setNormalRecordingActive(session.isRecording);
  }, [session.isRecording]);
  return null;
}

// What the settings and the record panel use of the recording shortcut.
export function useRecordingShortcut() {
  const [enabled] = useSetting<boolean>(SettingKeys.recordingShortcutEnabled, false);
  const [accelerator] = useSetting<string>(SettingKeys.recordingShortcut, RECORDING_SHORTCUT_DEFAULT);
  const snapshot = useStoreSnapshot(() => current?.store, idle);
  return {
    recordingShortcutEnabled: enabled === true,
    setRecordingShortcutEnabled: (on: boolean) => setSetting(SettingKeys.recordingShortcutEnabled, on),
    recordingShortcut: accelerator,
    setRecordingShortcut: (value: string) => setSetting(SettingKeys.recordingShortcut, value),
    setRecordingShortcutCapturing: (on: boolean) => void current?.setCapturing(on),
    setNormalRecordingActive: (on: boolean) => current?.setNormalRecordingActive(on),
    isShortcutRecording: snapshot.isShortcutRecording,
  };
}

// The dictation flow says when its recording runs: the shortcut lets go of its keys meanwhile.
export function setDictationRecordingForShortcut(on: boolean): void {
  void current?.configure({ dictating: on });
}
