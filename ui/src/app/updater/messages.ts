// Texts of the update banner.
import type { MessageTexts } from "../../core/i18n/catalogue";
import { registerMessages, t, type MessageParams } from "../../core/i18n/messages";

function row(en: string, ar: string, es: string, fr: string, it: string, tr: string): MessageTexts {
  return { "en-US": en, "ar-SA": ar, "es-ES": es, "fr-FR": fr, "it-IT": it, "tr-TR": tr };
}

const updaterMessages = {
  updater_available: row(
    "Dividavido Zavozaduzo {version} is available",
    "Dividavido Zavozaduzo {version} متاح",
    "Dividavido Zavozaduzo {version} está disponible",
    "Dividavido Zavozaduzo {version} est disponible",
    "Dividavido Zavozaduzo {version} è disponibile",
    "Dividavido Zavozaduzo {version} kullanılabilir",
  ),
  updater_notes: row("What’s new", "ما الجديد", "Novedades", "Nouveautés", "Novità", "Yenilikler"),
  updater_notesLess: row("Show less", "عرض أقل", "Mostrar menos", "Afficher moins", "Mostra meno", "Daha az göster"),
};

registerMessages(updaterMessages);

export function um(id: keyof typeof updaterMessages, params?: MessageParams): string {
  return t(id, params);
}
