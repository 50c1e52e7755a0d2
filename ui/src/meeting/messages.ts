// Texts of the meeting prompt.
import type { MessageTexts } from "../core/i18n/catalogue";
import { registerMessages, t, type MessageParams } from "../core/i18n/messages";

function row(en: string, ar: string, es: string, fr: string, it: string, tr: string): MessageTexts {
  return { "en-US": en, "ar-SA": ar, "es-ES": es, "fr-FR": fr, "it-IT": it, "tr-TR": tr };
}

const meetingMessages = {
  meetingPromptTitle: row(
    "{source} meeting detected",
    "تم اكتشاف اجتماع {source}",
    "Reunión de {source} detectada",
    "Réunion {source} détectée",
    "Riunione {source} rilevata",
    "{source} toplantısı algılandı",
  ),
  meetingPromptQuestion: row(
    "Record this meeting with Dividavido Zavozaduzo?",
    "هل تريد تسجيل هذا الاجتماع باستخدام Dividavido Zavozaduzo؟",
    "¿Grabar esta reunión con Dividavido Zavozaduzo?",
    "Enregistrer cette réunion avec Dividavido Zavozaduzo ?",
    "Registrare questa riunione con Dividavido Zavozaduzo?",
    "Bu toplantı Dividavido Zavozaduzo ile kaydedilsin mi?",
  ),
  meetingPromptControls: row(
    "Recording controls",
    "عناصر التحكم في التسجيل",
    "Controles de grabación",
    "Commandes d’enregistrement",
    "Controlli di registrazione",
    "Kayıt denetimleri",
  ),
  meetingPromptMicrophone: row("Microphone", "الميكروفون", "Micrófono", "Microphone", "Microfono", "Mikrofon"),
  meetingPromptSystemAudio: row(
    "System audio",
    "صوت النظام",
    "Audio del sistema",
    "Audio du système",
    "Audio di sistema",
    "Sistem sesi",
  ),
  meetingPromptNotNow: row("Not now", "ليس الآن", "Ahora no", "Pas maintenant", "Non ora", "Şimdi değil"),
  meetingPromptRecord: row("Record", "تسجيل", "Grabar", "Enregistrer", "Registra", "Kaydet"),
};

registerMessages(meetingMessages);

export type MeetingMessageId = keyof typeof meetingMessages;

export function mt(id: MeetingMessageId, params?: MessageParams): string {
  return t(id, params);
}
