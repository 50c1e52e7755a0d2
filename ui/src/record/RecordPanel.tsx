// The record panel: microphone and speaker choice, the live level meter and elapsed time, and
// the end of a recording made from the main window.
import { useEffect, useMemo, useRef, useState } from "react";
import { emit, invoke, listen } from "../core/commands";
import { t } from "../core/i18n/translate";
import { useSession, useSettingValue } from "../queue/SessionProvider";
import {
  chooseDevice,
  formatElapsed,
  LevelMeterModel,
  RecordController,
  recordDevices,
  type AudioDevice,
} from "./recordLogic";
import { isDictationRecording } from "./dictationFlag";
import { SettingKeys } from "../core/settings/keys";
import { IconMicrophone, IconPlayerStopFilled } from "@tabler/icons-react";
import { Icon } from "../core/design/Icon";
import { Button, NativeSelect } from "@mantine/core";
import "./record.css";

function LevelMeter() {
  const model = useRef(new LevelMeterModel());
  const [heights, setHeights] = useState<number[]>(() => model.current.barHeights(Date.now()));
  const [quiet, setQuiet] = useState(true);
  useEffect(() => {
    const off = listen("record_level", (e) => model.current.onLevel(e.payload, Date.now()));
    const timer = setInterval(() => {
      const now = Date.now();
      model.current.tick(now);
      setHeights(model.current.barHeights(now));
      setQuiet(model.current.quiet(now));
    }, 60);
    return () => {
      clearInterval(timer);
      void off.then((u) => u()).catch(() => {});
    };
  }, []);
  return (
    <div className="level-meter" data-testid="level-meter" aria-hidden="true" style={{ opacity: quiet ? 0.5 : 1 }}>
      {heights.map((h, i) => (
        <span key={i} className="level-bar" style={{ height: `${h}px` }} />
      ))}
    </div>
  );
}

function Elapsed() {
  const [start] = useState(() => Date.now());
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setSeconds(Math.floor((Date.now() - start) / 1000)), 500);
    return () => clearInterval(timer);
  }, [start]);
  return <span className="record-elapsed">{formatElapsed(seconds)}</span>;
}

export default function RecordPanel() {
  const session = useSession();
  const { services, isRecording, queue } = session;
  const homeTab = useSettingValue<string>(services, SettingKeys.homeTab, "file");
  const inputId = useSettingValue<string | null>(services, SettingKeys.inputDeviceId, null);
  const outputId = useSettingValue<string | null>(services, SettingKeys.outputDeviceId, null);
  const modelPath = useSettingValue<string | null>(services, SettingKeys.modelPath, null);
  const autoTranscribe = useSettingValue(services, SettingKeys.autoZavozaduzoAfterRecording, false);
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [pendingPanel, setPendingPanel] = useState<"none" | null>(null);
  const sessionRef = useRef(session);
  sessionRef.current = session;

  const controller = useMemo(
    () =>
      new RecordController({
        invoke,
        emit,
        getSetting: (k) => services.getSetting(k),
        toast: (kind, title, options) => services.toast(kind, title, options),
        openErrorDialog: (m) => services.openErrorDialog(m),
        projects: services.projects,
        hydrate: (record, recordPath, mediaPath) => queue.hydrate(record, recordPath, mediaPath, "record"),
        zavozaduzoJob: (id) => queue.zavozaduzoJob(id),
        setRecording: (on) => sessionRef.current.setRecording(on),
        // The session refuses panel changes until it has seen the recording end.
        setPanel: (p) => (p === "none" ? setPendingPanel("none") : sessionRef.current.setPanel(p)),
        isDictating: isDictationRecording,
        now: () => new Date(),
      }),
    [services, queue],
  );

  useEffect(() => {
    if (pendingPanel && !isRecording) {
      setPendingPanel(null);
      session.setPanel(pendingPanel);
    }
  }, [pendingPanel, isRecording, session]);

  // The device list follows the tab turning to "record", at load too.
  useEffect(() => {
    if (homeTab !== "record") return;
    let live = true;
    invoke("get_audio_devices")
      .then((list) => live && setDevices(Array.isArray(list) ? list : []))
      .catch((e) => console.error("get_audio_devices failed:", e));
    return () => {
      live = false;
    };
  }, [homeTab]);

  useEffect(() => {
    const offs = [
      listen("record_finish", (e) => void controller.onFinish(e.payload)),
      listen("record_error", (e) => void controller.onError(e.payload)),
    ];
    return () => {
      for (const off of offs) void off.then((u) => u()).catch(() => {});
    };
  }, [controller]);

  const input = chooseDevice(devices, inputId, true);
  const output = chooseDevice(devices, outputId, false);
  useEffect(() => {
    if (devices.length === 0) return;
    for (const [choice, id, prefix, nameKey] of [
      [input, inputId, "in:", SettingKeys.inputDeviceName],
      [output, outputId, "out:", SettingKeys.outputDeviceName],
    ] as const) {
      if (!choice.missing || !id) continue;
      const stored = services.getSetting<string>(nameKey) || id;
      controller.warnDevice(stored, choice.device?.name ?? null, prefix + id);
    }
  }, [devices, input, output, inputId, outputId, controller, services]);

  const choose = (isInput: boolean, id: string) => {
    const device = devices.find((d) => d.isInput === isInput && d.id === id) ?? null;
    const idKey = isInput ? SettingKeys.inputDeviceId : SettingKeys.outputDeviceId;
    const nameKey = isInput ? SettingKeys.inputDeviceName : SettingKeys.outputDeviceName;
    void services.setSetting(idKey, device ? device.id : "");
    void services.setSetting(nameKey, device ? device.name : null);
  };

  if (isRecording) {
    return (
      <div data-panel="record" className="record-panel recording">
        <div className="record-live">
          <span className="record-dot" aria-hidden="true" />
          <LevelMeter />
          <Elapsed />
        </div>
        <Button
          className="record-stop"
          color="red"
          size="md"
          radius="xl"
          leftSection={<Icon icon={IconPlayerStopFilled} size={16} />}
          onClick={() => void controller.stop()}
        >
          {t("Stop recording")}
        </Button>
      </div>
    );
  }

  const chosen = recordDevices(input.device, output.device);
  const select = (label: string, isInput: boolean, current: AudioDevice | null) => (
    <NativeSelect
      className="record-device"
      label={label}
      value={current?.id ?? "none"}
      onChange={(e) => choose(isInput, e.currentTarget.value)}
      data={[
        { value: "none", label: t("None") },
        ...devices.filter((d) => d.isInput === isInput).map((d) => ({ value: d.id, label: d.name })),
      ]}
    />
  );
  return (
    <div data-panel="record" className="record-panel">
      {select(t("Microphone"), true, input.device)}
      {select(t("Speakers"), false, output.device)}
      <Button
        className="record-start"
        size="md"
        radius="xl"
        disabled={!modelPath || chosen.length === 0}
        leftSection={<Icon icon={IconMicrophone} size={16} />}
        onClick={() => void controller.start(chosen)}
      >
        {autoTranscribe ? t("Record and transcribe") : t("Start recording")}
      </Button>
    </div>
  );
}
