// The bar under the home panels: language choice and "More Options".
import { useState } from "react";
import { useSession, useSettingValue } from "../queue/SessionProvider";
import { LanguagePicker } from "./LanguagePicker";
import { t } from "../core/i18n/translate";
import { SettingKeys } from "../core/settings/keys";
import { openSettings } from "../core/pageEvents";
import { switchHelperSetting, type HelperId } from "../models/installedModels";
import { helperProgress, modelServices, speakersAvailable } from "../models/services";
import { m } from "../core/i18n/messages";
import { toast } from "../core/toast";

// Switching on asks for the helper model first and stays off without it.
function switchHelper(id: HelperId, on: boolean) {
  void switchHelperSetting(id, on, modelServices(), helperProgress, (text) => void toast.error(text), t);
}

export function OptionsBar({ languageOnly = false }: { languageOnly?: boolean }) {
  const { services } = useSession();
  const speakers = useSettingValue(services, SettingKeys.diarizeEnabled, false);
  const stable = useSettingValue(services, SettingKeys.stableTimestampsEnabled, false);
  const canRecognize = speakersAvailable();
  const [open, setOpen] = useState(false);
  return (
    <div className="options-bar">
      <LanguagePicker />
      {languageOnly ? null : (
        <div className="more-options">
          <button type="button" aria-expanded={open} onClick={() => setOpen(!open)}>
            {t("More Options")}
          </button>
          {open ? (
            <div role="menu" className="menu">
              <label data-disabled={!canRecognize || undefined}>
                <input type="checkbox" checked={speakers && canRecognize} disabled={!canRecognize} onChange={(e) => switchHelper("diarize", e.target.checked)} />
                {t("Recognize speakers")}
              </label>
              {!canRecognize ? (
                <p className="note speakers-unavailable">{m.speakersUnavailable()}</p>
              ) : speakers ? (
                <p className="note">{t("Supports up to 8 speakers detection.")}</p>
              ) : null}
              <label>
                <input type="checkbox" checked={stable} onChange={(e) => switchHelper("vad", e.target.checked)} />
                {t("Stable timestamps")}
              </label>
              {stable ? <p className="note">{t("Highly accurate timestamps, but around 4x slower.")}</p> : null}
              <button type="button" role="menuitem" onClick={() => openSettings("tuning")}>
                {t("Fine-tuning")}
              </button>
              <button type="button" role="menuitem" onClick={() => openSettings("models")}>
                {t("Select Model")}
              </button>
            </div>
          ) : null}
        </div>
      )}
    </div>
  );
}
