// "Re-transcribe" from the Recents menu: the project's name, the language and the options of
// the next run, then the media is queued again under the project's name.
import { m } from "../../core/i18n/messages";
import { t } from "../../core/i18n/translate";
import { openSettings } from "../../core/pageEvents";
import { SettingKeys } from "../../core/settings/keys";
import { OptionsBar } from "../../home/OptionsBar";
import { speakersAvailable } from "../../models/services";
import { useSession, useSettingValue } from "../../queue/SessionProvider";
import { Modal } from "../../core/design/Modal";

export function RetranscribeDialog({ name, onCancel, onConfirm }: { name: string; onCancel: () => void; onConfirm: () => void }) {
  const { services } = useSession();
  const speakers = useSettingValue(services, SettingKeys.diarizeEnabled, false);
  const stable = useSettingValue(services, SettingKeys.stableTimestampsEnabled, false);
  const canRecognize = speakersAvailable();
  return (
    <Modal
      title={m.retranscribe()}
      onClose={onCancel}
      className="retranscribe-dialog"
      footer={
        <>
          <button type="button" onClick={onCancel}>
            {m.ui_cancel()}
          </button>
          <button type="button" data-autofocus onClick={onConfirm}>
            {m.retranscribe()}
          </button>
        </>
      }
    >
      <p className="retranscribe-name">{name}</p>
      <OptionsBar languageOnly />
      <label data-disabled={!canRecognize || undefined}>
        <input
          type="checkbox"
          checked={speakers && canRecognize}
          disabled={!canRecognize}
          onChange={(e) => void services.setSetting(SettingKeys.diarizeEnabled, e.target.checked)}
        />
        {t("Recognize speakers")}
      </label>
      {!canRecognize && <p className="note speakers-unavailable">{m.speakersUnavailable()}</p>}
      <label>
        <input type="checkbox" checked={stable} onChange={(e) => void services.setSetting(SettingKeys.stableTimestampsEnabled, e.target.checked)} />
        {t("Stable timestamps")}
      </label>
      <button type="button" onClick={() => openSettings("models")}>
        {t("Select Model")}
      </button>
    </Modal>
  );
}
