// The indicator card: the application mark, a divider, the status icon and its label.
import { useEffect, useState } from "react";
import { invoke, listen } from "../core/commands";
import { Loader } from "@mantine/core";
import { IconCheck, IconExclamationCircle } from "@tabler/icons-react";
import { AppMark } from "../core/design/AppMark";
import { Icon } from "../core/design/Icon";
import { useFitWindow } from "../core/smallWindow";
import "./indicator.css";
import { INITIAL_INDICATOR, indicatorView, isIndicatorPayload, type IndicatorState } from "./indicator";

// The last state the backend gave: the stored one at mount, then each event.
export function useIndicatorState(): IndicatorState {
  const [state, setState] = useState<IndicatorState>(INITIAL_INDICATOR);
  useEffect(() => {
    let live = true;
    invoke("dictation_indicator_ready").catch((e) => console.error("dictation_indicator_ready failed:", e));
    invoke("get_dictation_indicator_state")
      .then((s) => {
        if (live && isIndicatorPayload(s)) setState(s);
      })
      .catch((e) => console.error("get_dictation_indicator_state failed:", e));
    const off = listen("dictation-indicator-state", (e) => {
      if (isIndicatorPayload(e.payload)) setState(e.payload);
    });
    return () => {
      live = false;
      void off.then((u) => u()).catch(() => {});
    };
  }, []);
  return state;
}

export function DictationIndicator({ state }: { state: IndicatorState }) {
  const view = indicatorView(state);
  const fitRef = useFitWindow([view.label, view.icon]);
  return (
    <div ref={fitRef} role="status" className="dictation-indicator" data-status={state.status}>
      <AppMark size={26} />
      <span className="divider" aria-hidden="true" />
      <span className={`indicator-icon ${view.icon}`} data-icon={view.icon} aria-hidden="true">
        {view.icon === "dot" && <span className="pulse-dot" />}
        {view.icon === "spinner" && <Loader size={18} color="accent" />}
        {view.icon === "check" && <Icon icon={IconCheck} size={20} stroke={2.5} />}
        {view.icon === "alert" && <Icon icon={IconExclamationCircle} size={20} stroke={2.25} />}
      </span>
      {/* An error may come in English while the page is Arabic: the text takes its own direction. */}
      <span className="indicator-label" dir="auto">
        {view.label}
      </span>
    </div>
  );
}
