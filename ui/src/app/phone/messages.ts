// Texts of the Phone section, its pairing view and the saved-transcription notice.
import type { MessageTexts } from "../../core/i18n/catalogue";
import { registerMessages, t, type MessageParams } from "../../core/i18n/messages";

function row(en: string, ar: string, es: string, fr: string, it: string, tr: string): MessageTexts {
  return { "en-US": en, "ar-SA": ar, "es-ES": es, "fr-FR": fr, "it-IT": it, "tr-TR": tr };
}

const P = "Dividavido Zavozaduzo";

export const phoneMessages = {
  phone_headerTitle: row("Record on the go", "سجّل أينما كنت", "Graba donde estés", "Enregistrez où que vous soyez", "Registra ovunque", "Her yerde kaydedin"),
  phone_headerText: row(
    "Record on your phone, transcribe on this computer.",
    "سجّل على هاتفك، وانسخ على هذا الحاسوب.",
    "Graba en tu teléfono y transcribe en este ordenador.",
    "Enregistrez sur votre téléphone, transcrivez sur cet ordinateur.",
    "Registra sul telefono, trascrivi su questo computer.",
    "Telefonunuzda kaydedin, bu bilgisayarda yazıya dökün.",
  ),
  phone_unavailable: row(
    `Phone handoff is not available in this build of ${P}.`,
    `تسليم التسجيلات من الهاتف غير متاح في هذا الإصدار من ${P}.`,
    `El envío desde el teléfono no está disponible en esta versión de ${P}.`,
    `Le transfert depuis le téléphone n’est pas disponible dans cette version de ${P}.`,
    `Il passaggio dal telefono non è disponibile in questa versione di ${P}.`,
    `Telefondan aktarma, ${P} uygulamasının bu sürümünde kullanılamıyor.`,
  ),
  phone_connection: row("Connection", "الاتصال", "Conexión", "Connexion", "Connessione", "Bağlantı"),
  phone_allow: row("Allow phone recordings", "السماح بتسجيلات الهاتف", "Permitir grabaciones del teléfono", "Autoriser les enregistrements du téléphone", "Consenti le registrazioni dal telefono", "Telefon kayıtlarına izin ver"),
  phone_allowHint: row(
    "Pair a phone once, then record from it any time.",
    "أقرِن هاتفًا مرة واحدة، ثم سجّل منه متى شئت.",
    "Vincula un teléfono una vez y graba desde él cuando quieras.",
    "Associez un téléphone une fois, puis enregistrez depuis celui-ci à tout moment.",
    "Associa un telefono una volta, poi registra da lì quando vuoi.",
    "Bir telefonu bir kez eşleyin, sonra istediğiniz zaman onunla kaydedin.",
  ),
  phone_pair: row("Pair a phone", "إقران هاتف", "Vincular un teléfono", "Associer un téléphone", "Associa un telefono", "Telefon eşle"),
  phone_pairHint: row("Connect with your phone’s camera.", "اتصل باستخدام كاميرا هاتفك.", "Conéctalo con la cámara de tu teléfono.", "Connectez-vous avec l’appareil photo de votre téléphone.", "Collegati con la fotocamera del telefono.", "Telefonunuzun kamerasıyla bağlanın."),
  phone_showCode: row("Show code", "إظهار الرمز", "Mostrar código", "Afficher le code", "Mostra codice", "Kodu göster"),
  phone_devices: row("Paired devices", "الأجهزة المقترنة", "Dispositivos vinculados", "Appareils associés", "Dispositivi associati", "Eşlenmiş cihazlar"),
  phone_noDevices: row("No phones paired yet.", "لا توجد هواتف مقترنة بعد.", "Aún no hay teléfonos vinculados.", "Aucun téléphone associé pour l’instant.", "Nessun telefono associato finora.", "Henüz eşlenmiş telefon yok."),
  phone_pairedOn: row("Paired {date}", "اقترن في {date}", "Vinculado el {date}", "Associé le {date}", "Associato il {date}", "Eşlenme: {date}"),
  phone_revoke: row("Revoke", "إلغاء الإقران", "Revocar", "Révoquer", "Revoca", "İptal et"),
  phone_revokeNamed: row("Revoke {name}", "إلغاء إقران {name}", "Revocar {name}", "Révoquer {name}", "Revoca {name}", "{name} erişimini iptal et"),
  phone_revokeAll: row("Revoke all", "إلغاء الكل", "Revocar todos", "Tout révoquer", "Revoca tutti", "Tümünü iptal et"),
  phone_revokeAllHint: row(
    "All phones must scan a new code to reconnect.",
    "يجب على كل الهواتف مسح رمز جديد لإعادة الاتصال.",
    "Todos los teléfonos tendrán que escanear un código nuevo para volver a conectarse.",
    "Tous les téléphones devront scanner un nouveau code pour se reconnecter.",
    "Tutti i telefoni dovranno scansionare un nuovo codice per ricollegarsi.",
    "Yeniden bağlanmak için tüm telefonların yeni bir kodu taraması gerekir.",
  ),
  phone_activity: row("Recording activity", "نشاط التسجيل", "Actividad de grabación", "Activité d’enregistrement", "Attività di registrazione", "Kayıt etkinliği"),
  phone_activityWaiting: row(
    "Waiting for a phone to send a recording.",
    "في انتظار أن يرسل هاتف تسجيلًا.",
    "Esperando a que un teléfono envíe una grabación.",
    "En attente d’un enregistrement envoyé par un téléphone.",
    "In attesa che un telefono invii una registrazione.",
    "Bir telefonun kayıt göndermesi bekleniyor.",
  ),
  phone_activityReceiving: row("Receiving audio from your phone…", "جارٍ استلام الصوت من هاتفك…", "Recibiendo el audio de tu teléfono…", "Réception de l’audio de votre téléphone…", "Ricezione dell’audio dal telefono…", "Telefonunuzdan ses alınıyor…"),
  phone_activityLoading: row("Loading the transcription model…", "جارٍ تحميل نموذج النسخ…", "Cargando el modelo de transcripción…", "Chargement du modèle de transcription…", "Caricamento del modello di trascrizione…", "Transkripsiyon modeli yükleniyor…"),
  phone_activityTranscribing: row("Transcribing the recording…", "جارٍ نسخ التسجيل…", "Transcribiendo la grabación…", "Transcription de l’enregistrement…", "Trascrizione della registrazione…", "Kayıt yazıya dökülüyor…"),
  phone_activityDone: row(
    "Done — the transcript went back to your phone.",
    "تم — أُرسل النص إلى هاتفك.",
    "Listo: la transcripción volvió a tu teléfono.",
    "Terminé — la transcription est repartie vers votre téléphone.",
    "Fatto: la trascrizione è tornata al telefono.",
    "Tamamlandı — transkript telefonunuza gönderildi.",
  ),
  phone_activityFailed: row("The last recording failed.", "فشل التسجيل الأخير.", "La última grabación falló.", "Le dernier enregistrement a échoué.", "L’ultima registrazione non è riuscita.", "Son kayıt başarısız oldu."),
  phone_footerDirect: row(
    `Audio comes straight to this computer or over your local network, end-to-end encrypted. ${P} must stay open here.`,
    `يصل الصوت مباشرة إلى هذا الحاسوب أو عبر شبكتك المحلية، مشفّرًا من طرف إلى طرف. يجب أن يبقى ${P} مفتوحًا هنا.`,
    `El audio llega directamente a este ordenador o por tu red local, cifrado de extremo a extremo. ${P} debe seguir abierto aquí.`,
    `L’audio arrive directement sur cet ordinateur ou par votre réseau local, chiffré de bout en bout. ${P} doit rester ouvert ici.`,
    `L’audio arriva direttamente a questo computer o tramite la rete locale, cifrato end-to-end. ${P} deve restare aperto qui.`,
    `Ses, uçtan uca şifreli olarak doğrudan bu bilgisayara veya yerel ağınız üzerinden gelir. ${P} burada açık kalmalıdır.`,
  ),
  phone_footer: row(
    `Audio goes through a relay, end-to-end encrypted. ${P} must stay open here.`,
    `يمر الصوت عبر خادم وسيط، مشفّرًا من طرف إلى طرف. يجب أن يبقى ${P} مفتوحًا هنا.`,
    `El audio pasa por un relé, cifrado de extremo a extremo. ${P} debe seguir abierto aquí.`,
    `L’audio passe par un relais, chiffré de bout en bout. ${P} doit rester ouvert ici.`,
    `L’audio passa da un relay, cifrato end-to-end. ${P} deve restare aperto qui.`,
    `Ses, uçtan uca şifreli olarak bir aktarıcıdan geçer. ${P} burada açık kalmalıdır.`,
  ),
  phone_scanHint: row(
    "Point your phone’s camera at this code, then keep the page it opens.",
    "وجّه كاميرا هاتفك إلى هذا الرمز، ثم احتفظ بالصفحة التي تفتحها.",
    "Apunta la cámara de tu teléfono a este código y conserva la página que se abre.",
    "Pointez l’appareil photo de votre téléphone vers ce code, puis gardez la page qui s’ouvre.",
    "Inquadra questo codice con la fotocamera del telefono, poi tieni la pagina che si apre.",
    "Telefonunuzun kamerasını bu koda doğrultun, sonra açılan sayfayı saklayın.",
  ),
  phone_noCode: row("No pairing code yet.", "لا يوجد رمز إقران بعد.", "Aún no hay código de vinculación.", "Pas encore de code d’association.", "Nessun codice di associazione per ora.", "Henüz eşleme kodu yok."),
  phone_copyLink: row("Copy pairing link", "نسخ رابط الإقران", "Copiar enlace de vinculación", "Copier le lien d’association", "Copia link di associazione", "Eşleme bağlantısını kopyala"),
  phone_copied: row("Copied!", "تم النسخ!", "¡Copiado!", "Copié !", "Copiato!", "Kopyalandı!"),
  phone_newCode: row("Generate a new pairing code", "إنشاء رمز إقران جديد", "Generar un código de vinculación nuevo", "Générer un nouveau code d’association", "Genera un nuovo codice di associazione", "Yeni eşleme kodu oluştur"),
  phone_qrLabel: row("Pairing QR code", "رمز QR للإقران", "Código QR de vinculación", "Code QR d’association", "Codice QR di associazione", "Eşleme QR kodu"),
  phone_qrFailed: row("Could not render the pairing code.", "تعذّر عرض رمز الإقران.", "No se pudo mostrar el código de vinculación.", "Impossible d’afficher le code d’association.", "Impossibile mostrare il codice di associazione.", "Eşleme kodu gösterilemedi."),
  phone_connected: row("Phone connected", "تم توصيل الهاتف", "Teléfono conectado", "Téléphone connecté", "Telefono collegato", "Telefon bağlandı"),
  phone_transcriptSaved: row("Phone transcription saved", "حُفظ نص الهاتف", "Transcripción del teléfono guardada", "Transcription du téléphone enregistrée", "Trascrizione dal telefono salvata", "Telefon transkripsiyonu kaydedildi"),
} satisfies Record<string, MessageTexts>;

registerMessages(phoneMessages);

export type PhoneMessageId = keyof typeof phoneMessages;

export function ph(id: PhoneMessageId, params?: MessageParams): string {
  return t(id, params);
}
