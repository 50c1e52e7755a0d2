// The bar under the home panels: language choice and "More Options".
import { useState } from "react";
import { useSession, useSettingValue } from "../queue/SessionProvider";
import { LanguagePicker } from "./LanguagePicker";
import { t } from "../core/i18n/translate";

export function OptionsBar({ languageOnly = false }: { languageOnly?: boolean }) {
  const { services } = useSession();
  const speakers = useSettingValue(services, "transcription.recognizeSpeakers", false);
  const stable = useSettingValue(services, "transcription.stableTimestamps", false);
  const [open, setOpen] = useState(false);
  const openSettings = (scrollTo: string) => window.dispatchEvent(new CustomEvent("dividavido:open-settings", { detail: { scrollTo } }));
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
              <label>
                <input type="checkbox" checked={speakers} onChange={(e) => void services.setSetting("transcription.recognizeSpeakers", e.target.checked)} />
                {t("Recognize speakers")}
              </label>
              {speakers ? <p className="note">{t("Supports up to 8 speakers detection.")}</p> : null}
              <label>
                <input type="checkbox" checked={stable} onChange={(e) => void services.setSetting("transcription.stableTimestamps", e.target.checked)} />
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
