// The meeting prompt card: which meeting was found, what to record, "Not now" and "Record".
import { Button, Checkbox } from "@mantine/core";
import { IconBrandGoogle, IconBrandTeams, IconBrandZoom } from "@tabler/icons-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { emit, invoke, listen } from "../core/commands";
import { AppMark } from "../core/design/AppMark";
import { useFitWindow } from "../core/smallWindow";
import { mt } from "./messages";
import {
  AUTO_DISMISS_MS,
  INITIAL_OPTIONS,
  isPromptState,
  sourceIcon,
  sourceName,
  toggleOption,
  type PromptState,
  type RecordOptions,
} from "./meetingPrompt";
import "./meetingPrompt.css";

const ICONS = { meet: IconBrandGoogle, zoom: IconBrandZoom, teams: IconBrandTeams };

export function MeetingPrompt() {
  const [prompt, setPrompt] = useState<PromptState | null>(null);
  const [busy, setBusy] = useState(false);
  const [options, setOptions] = useState<RecordOptions>(INITIAL_OPTIONS);
  // The stored state has been read (and its card drawn and measured): the window may show.
  const [loaded, setLoaded] = useState(false);
  const busyRef = useRef(false);
  busyRef.current = busy;
  const fitRef = useFitWindow([prompt?.source]);

  useEffect(() => {
    let live = true;
    const offState = listen("meeting-prompt-state", (e) => {
      if (live && isPromptState(e.payload)) setPrompt({ source: e.payload.source });
    });
    const offResult = listen("meeting-prompt-recording-result", (e) => {
      if (!live) return;
      setBusy(false);
      if (e.payload?.started === true) setPrompt(null);
    });
    void (async () => {
      try {
        await offState;
        const state = await invoke("get_meeting_prompt_state");
        if (live) setPrompt(isPromptState(state) ? { source: state.source } : null);
      } catch (e) {
        console.error("Failed to initialize meeting prompt:", e);
      }
      if (live) setLoaded(true);
    })();
    return () => {
      live = false;
      for (const off of [offState, offResult]) void off.then((u) => u()).catch(() => {});
    };
  }, []);

  // After the render that drew the card: its height has gone to the backend before this shows it.
  useEffect(() => {
    if (!loaded) return;
    invoke("meeting_prompt_ready").catch((e) => console.error("Failed to mark meeting prompt ready:", e));
  }, [loaded]);

  // Each new prompt restarts the count to its automatic dismissal.
  useEffect(() => {
    if (!prompt) return;
    const timer = setTimeout(() => {
      invoke("dismiss_meeting_prompt")
        .catch((e) => console.error("Failed to auto-dismiss meeting prompt:", e))
        .finally(() => setPrompt(null));
    }, AUTO_DISMISS_MS);
    return () => clearTimeout(timer);
  }, [prompt]);

  const dismiss = useCallback(async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await invoke("dismiss_meeting_prompt");
      setPrompt(null);
    } catch (e) {
      console.error("Failed to dismiss meeting prompt:", e);
    }
    busyRef.current = false;
    setBusy(false);
  }, []);

  const record = useCallback(async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await emit("meeting-prompt-start-recording", options);
    } catch (e) {
      console.error("Failed to start recording from meeting prompt:", e);
      busyRef.current = false;
      setBusy(false);
    }
  }, [options]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") void dismiss();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [dismiss]);

  if (!prompt) return null;
  const Icon = ICONS[sourceIcon(prompt.source)];
  const name = sourceName(prompt.source);
  return (
    <div ref={fitRef} className="meeting-prompt" data-source={prompt.source}>
      <div className="meeting-prompt-head">
        <span className="meeting-prompt-icon" data-icon={sourceIcon(prompt.source)} aria-hidden="true">
          <Icon size={22} stroke={1.6} />
          <AppMark size={16} />
        </span>
        <div className="meeting-prompt-text">
          <div className="meeting-prompt-title">{mt("meetingPromptTitle", { source: name })}</div>
          <div className="meeting-prompt-question" title={mt("meetingPromptQuestion")}>
            {mt("meetingPromptQuestion")}
          </div>
        </div>
      </div>
      <div className="meeting-prompt-options" role="group" aria-label={mt("meetingPromptControls")}>
        {(["microphone", "systemAudio"] as const).map((key) => (
          <Checkbox
            key={key}
            size="xs"
            className="meeting-prompt-option"
            label={mt(key === "microphone" ? "meetingPromptMicrophone" : "meetingPromptSystemAudio")}
            checked={options[key]}
            disabled={busy}
            onChange={() => setOptions((o) => toggleOption(o, key))}
          />
        ))}
      </div>
      <div className="meeting-prompt-actions">
        <Button size="xs" variant="default" disabled={busy} onClick={() => void dismiss()}>
          {mt("meetingPromptNotNow")}
        </Button>
        <Button size="xs" disabled={busy} onClick={() => void record()}>
          {mt("meetingPromptRecord")}
        </Button>
      </div>
    </div>
  );
}
