// "about 3 min left" from a rate measured so far: the downloads' and the transcriptions' estimate.
import type { MessageTexts } from "./i18n/catalogue";
import { registerMessages, t } from "./i18n/messages";
import { t as tr } from "./i18n/translate";

const under: MessageTexts = {
  "en-US": "less than a minute left",
  "ar-SA": "بقي أقل من دقيقة",
  "es-ES": "queda menos de un minuto",
  "fr-FR": "moins d’une minute restante",
  "it-IT": "meno di un minuto rimanente",
  "tr-TR": "bir dakikadan az kaldı",
};
registerMessages({ timeLeft_underMinute: under });

export function timeLeftText(seconds: number | null): string | null {
  if (seconds === null || !Number.isFinite(seconds)) return null;
  if (seconds < 60) return t("timeLeft_underMinute");
  return tr("about {minutes} min left", { minutes: Math.round(seconds / 60) });
}

// Seconds left of work that went from `from` to `to` percent in `elapsedMs`; null until it moved.
export function secondsLeftAt(from: number, to: number, elapsedMs: number, minElapsedMs = 3000): number | null {
  if (elapsedMs < minElapsedMs || to <= from) return null;
  return ((100 - to) * elapsedMs) / (to - from) / 1000;
}
