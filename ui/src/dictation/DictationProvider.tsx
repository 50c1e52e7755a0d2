// Mounts the dictation flow in the main window, inside the session: settings in, the recorder's events to the flow,
// the state out to the Settings dialog through `useDictation`. It runs whether the window is
// shown or not.
import { useEffect, useRef, type ReactNode } from "react";
import { emit, invoke, invokePlugin, listen } from "../core/commands";
import { getLocale } from "../core/i18n/locales";
import { t } from "../core/i18n/translate";
import { selectedModelCapabilities } from "../core/modelMetadata";
import { useStoreSnapshot } from "../core/snapshotStore";
import { SettingKeys, settingDefault } from "../core/settings/keys";
import { getSetting, setSetting, useSetting } from "../core/settings/store";
import { toast } from "../core/toast";
import { cleanUpDictatedText } from "../ai/aiSettings";
import { useSession } from "../queue/SessionProvider";
import { setDictationRecording } from "../record/dictationFlag";
import { setDictationRecordingForShortcut } from "../shortcuts";
import { isShortcutRegistered, registerShortcut, unregisterShortcut } from "../shortcuts/globalShortcut";
import { useShortcutSupport } from "../shortcuts/shortcutSupport";
import { DictationController, type ActivationMode, type DictationSnapshot, type OutputMode } from "./dictation";

let current: DictationController | null = null;
const idle: DictationSnapshot = { isHotkeyRecording: false, registration: null, capturing: false };

async function notify(title: string, body: string): Promise<void> {
  try {
    let granted = await invokePlugin("notification", "is_permission_granted");
    if (!granted) granted = (await invokePlugin("notification", "request_permission")) === "granted";
    if (granted) await invokePlugin("notification", "notify", { title, body });
  } catch (e) {
    console.error("failed to send the notification:", e);
  }
}

const defaultShortcut = () => settingDefault("hotkeyShortcut") as string;

export function DictationProvider({ children }: { children?: ReactNode }) {
  // A recording of the main window (the record panel's or the recording shortcut's).
  const otherRecordingActive = useSession().isRecording;
  const [enabled] = useSetting<boolean>(SettingKeys.hotkeyEnabled, false);
  const [shortcut] = useSetting<string>(SettingKeys.hotkeyShortcut, defaultShortcut());
  const [mode] = useSetting<string>(SettingKeys.hotkeyActivationMode, "push-to-talk");
  const support = useShortcutSupport();
  const other = useRef(otherRecordingActive);
  other.current = otherRecordingActive;

  useEffect(() => {
    const controller = new DictationController({
      invoke,
      emit,
      register: (accelerator, handler) => registerShortcut(accelerator, handler, "Dictation"),
      unregister: unregisterShortcut,
      isRegistered: isShortcutRegistered,
      getSetting: (k) => getSetting(k, undefined),
      modelCapabilities: selectedModelCapabilities,
      cleanUp: (text) => cleanUpDictatedText(text, getLocale()),
      writeClipboard: async (text) => void (await invokePlugin("clipboard-manager", "write_text", { text })),
      notify,
      toast: (title) => void toast.error(t(title)),
      otherRecordingActive: () => other.current,
      setDictating: (on) => {
        setDictationRecording(on);
        setDictationRecordingForShortcut(on);
      },
      track: (name, props) =>
        void invoke("track_analytics_event", { name, props: { source: "hotkey", ...props } }).catch((e) =>
          console.debug("analytics track failed", e),
        ),
      speakerWord: () => t("Speaker"),
      uuid: () => crypto.randomUUID(),
    });
    current = controller;
    const offs = [
      listen("record_finish", (e) => void controller.onRecordFinish(e.payload)),
      listen("record_error", (e) => controller.onRecordError(e.payload)),
      listen("command-line-action", (e) => {
        if (e.payload?.target === "dictation") void controller.commandLineAction(e.payload.action);
      }),
    ];
    return () => {
      if (current === controller) current = null;
      for (const off of offs) void off.then((u) => u()).catch(() => {});
      void controller.dispose();
    };
  }, []);

  useEffect(() => {
    void current?.configure({
      enabled: enabled === true,
      // Nothing is registered before the session is known: a desktop that binds commands has no key of ours.
      bindKeys: support !== undefined && support.shortcuts !== "command",
      accelerator: typeof shortcut === "string" ? shortcut : "",
      mode: mode === "toggle" ? "toggle" : "push-to-talk",
    });
  }, [enabled, shortcut, mode, support]);

  return <>{children}</>;
}

// What the Settings dialog shows and changes of dictation.
export function useDictation() {
  const [enabled] = useSetting<boolean>(SettingKeys.hotkeyEnabled, false);
  const [shortcut] = useSetting<string>(SettingKeys.hotkeyShortcut, defaultShortcut());
  const [output] = useSetting<string>(SettingKeys.hotkeyOutputMode, "clipboard");
  const [mode] = useSetting<string>(SettingKeys.hotkeyActivationMode, "push-to-talk");
  const [normalize] = useSetting<boolean>(SettingKeys.hotkeyNormalizeOutput, true);
  const snapshot = useStoreSnapshot(() => current?.store, idle);
  const on = enabled === true;
  const accelerator = typeof shortcut === "string" ? shortcut : "";
  const r = snapshot.registration;
  const current_ = !snapshot.capturing && on && r !== null && r.shortcut === accelerator;
  return {
    hotkeyEnabled: on,
    setHotkeyEnabled: (v: boolean) => setSetting(SettingKeys.hotkeyEnabled, v),
    hotkeyShortcut: accelerator,
    setHotkeyShortcut: (v: string) => setSetting(SettingKeys.hotkeyShortcut, v),
    hotkeyShortcutRegistered: current_ && r.error === null,
    hotkeyShortcutError: current_ ? r.error : null,
    setHotkeyCapturing: (v: boolean) => void current?.setCapturing(v),
    hotkeyOutputMode: (output === "type" ? "type" : "clipboard") as OutputMode,
    setHotkeyOutputMode: (v: OutputMode) => setSetting(SettingKeys.hotkeyOutputMode, v),
    hotkeyActivationMode: (mode === "toggle" ? "toggle" : "push-to-talk") as ActivationMode,
    setHotkeyActivationMode: (v: ActivationMode) => setSetting(SettingKeys.hotkeyActivationMode, v),
    hotkeyNormalizeOutput: normalize !== false,
    setHotkeyNormalizeOutput: (v: boolean) => setSetting(SettingKeys.hotkeyNormalizeOutput, v),
    isHotkeyRecording: snapshot.isHotkeyRecording,
  };
}
