// The messages of the page-wide frame, in all six locales. Other screens add their own tables
// with `registerMessages`. Placeholders in braces name parameters.
import type { Locale } from "./locales";

export type MessageTexts = Record<Locale, string>;

function row(en: string, ar: string, es: string, fr: string, it: string, tr: string): MessageTexts {
  return { "en-US": en, "ar-SA": ar, "es-ES": es, "fr-FR": fr, "it-IT": it, "tr-TR": tr };
}

export const frameMessages = {
  // Page-wide controls, asked for as "ui:<name>".
  ui_close: row("Close", "إغلاق", "Cerrar", "Fermer", "Chiudi", "Kapat"),
  ui_loading: row("Loading...", "جارٍ التحميل...", "Cargando...", "Chargement...", "Caricamento...", "Yükleniyor..."),
  ui_retry: row("Retry", "إعادة المحاولة", "Reintentar", "Réessayer", "Riprova", "Yeniden dene"),
  ui_dismiss: row("Dismiss", "تجاهل", "Descartar", "Ignorer", "Ignora", "Kapat"),
  ui_cancel: row("Cancel", "إلغاء", "Cancelar", "Annuler", "Annulla", "İptal"),
  ui_ok: row("OK", "موافق", "Aceptar", "OK", "OK", "Tamam"),

  skipToContent: row("Skip to main content", "انتقل إلى المحتوى الرئيسي", "Saltar al contenido principal", "Aller au contenu principal", "Vai al contenuto principale", "Ana içeriğe geç"),
  settingsTitle: row("Settings", "الإعدادات", "Ajustes", "Paramètres", "Impostazioni", "Ayarlar"),
  dropToQueue: row("Drop to add to the queue", "أفلت الملفات لإضافتها إلى قائمة الانتظار", "Suelta para añadir a la cola", "Déposez pour ajouter à la file d’attente", "Rilascia per aggiungere alla coda", "Kuyruğa eklemek için bırakın"),
  toggleRecents: row("Toggle recents", "إظهار الأحدث أو إخفاؤها", "Mostrar u ocultar recientes", "Afficher ou masquer les récents", "Mostra o nascondi i recenti", "Son kullanılanları aç/kapat"),
  phone: row("Phone", "الهاتف", "Teléfono", "Téléphone", "Telefono", "Telefon"),
  appearance: row("Appearance", "المظهر", "Apariencia", "Apparence", "Aspetto", "Görünüm"),
  language: row("Language", "اللغة", "Idioma", "Langue", "Lingua", "Dil"),
  openSettings: row("Open settings", "فتح الإعدادات", "Abrir ajustes", "Ouvrir les paramètres", "Apri impostazioni", "Ayarları aç"),
  newTranscription: row("New transcription", "نسخ جديد", "Nueva transcripción", "Nouvelle transcription", "Nuova trascrizione", "Yeni transkripsiyon"),
  searchRecents: row("Search recents", "البحث في الأحدث", "Buscar en recientes", "Rechercher dans les récents", "Cerca nei recenti", "Son kullanılanlarda ara"),
  inProgress: row("In progress", "قيد التنفيذ", "En curso", "En cours", "In corso", "Devam ediyor"),
  recents: row("Recents", "الأحدث", "Recientes", "Récents", "Recenti", "Son kullanılanlar"),
  recentsEmpty: row("Transcripts you create appear here", "تظهر هنا النصوص التي تنشئها", "Las transcripciones que crees aparecen aquí", "Les transcriptions que vous créez apparaissent ici", "Le trascrizioni che crei compaiono qui", "Oluşturduğunuz transkriptler burada görünür"),
  noMatches: row("No matches", "لا توجد نتائج", "Sin coincidencias", "Aucun résultat", "Nessun risultato", "Eşleşme yok"),
  settings: row("Settings", "الإعدادات", "Ajustes", "Paramètres", "Impostazioni", "Ayarlar"),
  resizeSidebar: row("Resize sidebar", "تغيير حجم الشريط الجانبي", "Cambiar el tamaño de la barra lateral", "Redimensionner la barre latérale", "Ridimensiona la barra laterale", "Kenar çubuğunu yeniden boyutlandır"),
  themeAuto: row("Auto (device)", "تلقائي (الجهاز)", "Automático (dispositivo)", "Automatique (appareil)", "Automatico (dispositivo)", "Otomatik (cihaz)"),
  themeLight: row("Light", "فاتح", "Claro", "Clair", "Chiaro", "Açık"),
  themeDark: row("Dark", "داكن", "Oscuro", "Sombre", "Scuro", "Koyu"),
  trayShow: row("Open Dividavido Zavozaduzo", "فتح Dividavido Zavozaduzo", "Abrir Dividavido Zavozaduzo", "Ouvrir Dividavido Zavozaduzo", "Apri Dividavido Zavozaduzo", "Dividavido Zavozaduzo'yu aç"),
  trayHide: row("Hide Dividavido Zavozaduzo", "إخفاء Dividavido Zavozaduzo", "Ocultar Dividavido Zavozaduzo", "Masquer Dividavido Zavozaduzo", "Nascondi Dividavido Zavozaduzo", "Dividavido Zavozaduzo'yu gizle"),
  trayQuit: row("Quit Dividavido Zavozaduzo", "إنهاء Dividavido Zavozaduzo", "Salir de Dividavido Zavozaduzo", "Quitter Dividavido Zavozaduzo", "Esci da Dividavido Zavozaduzo", "Dividavido Zavozaduzo'dan çık"),
  exitUnsaved: row("Do you want to exit? Unsaved changes will be lost.", "هل تريد الخروج؟ ستفقد التغييرات غير المحفوظة.", "¿Quieres salir? Se perderán los cambios no guardados.", "Voulez-vous quitter ? Les modifications non enregistrées seront perdues.", "Vuoi uscire? Le modifiche non salvate andranno perse.", "Çıkmak istiyor musunuz? Kaydedilmemiş değişiklikler kaybolacak."),
  crashedRecently: row(
    "Since the app is crashed recently, the GPU is disabled. you can enable it in the settings.",
    "نظرًا لتعطل التطبيق مؤخرًا، تم تعطيل معالج الرسوميات. يمكنك تفعيله من الإعدادات.",
    "Como la aplicación se cerró inesperadamente hace poco, la GPU está desactivada. Puedes activarla en los ajustes.",
    "L’application ayant planté récemment, le GPU est désactivé. Vous pouvez le réactiver dans les paramètres.",
    "Poiché l’app si è arrestata di recente, la GPU è disattivata. Puoi riattivarla nelle impostazioni.",
    "Uygulama kısa süre önce çöktüğü için GPU devre dışı bırakıldı. Ayarlardan yeniden etkinleştirebilirsiniz.",
  ),
  whatsNew: row("What's new", "ما الجديد", "Novedades", "Nouveautés", "Novità", "Yenilikler"),
  justNow: row("just now", "الآن", "ahora mismo", "à l’instant", "proprio ora", "az önce"),
  minutesAgo: row("{minutes}m ago", "قبل {minutes} د", "hace {minutes} min", "il y a {minutes} min", "{minutes} min fa", "{minutes} dk önce"),
  hoursAgo: row("{hours}h ago", "قبل {hours} س", "hace {hours} h", "il y a {hours} h", "{hours} h fa", "{hours} sa önce"),
  daysAgo: row("{days}d ago", "قبل {days} ي", "hace {days} d", "il y a {days} j", "{days} g fa", "{days} g önce"),

  // Recents menu.
  rename: row("Rename", "إعادة التسمية", "Cambiar nombre", "Renommer", "Rinomina", "Yeniden adlandır"),
  showInFolder: row("Show in folder", "إظهار في المجلد", "Mostrar en la carpeta", "Afficher dans le dossier", "Mostra nella cartella", "Klasörde göster"),
  delete: row("Delete", "حذف", "Eliminar", "Supprimer", "Elimina", "Sil"),
  transcriptName: row("Transcript name", "اسم النص", "Nombre de la transcripción", "Nom de la transcription", "Nome della trascrizione", "Transkript adı"),
  retranscribe: row("Re-transcribe", "إعادة النسخ", "Volver a transcribir", "Retranscrire", "Trascrivi di nuovo", "Yeniden yazıya dök"),
  queued: row("Queued", "في الانتظار", "En cola", "En attente", "In coda", "Sırada"),
  transcribingProgress: row("Transcribing... {progress}%", "جارٍ النسخ... {progress}%", "Transcribiendo... {progress}%", "Transcription... {progress}%", "Trascrizione... {progress}%", "Yazıya dökülüyor... %{progress}"),
  jobError: row("Error", "خطأ", "Error", "Erreur", "Errore", "Hata"),
  jobCancelled: row("Cancel", "إلغاء", "Cancelar", "Annuler", "Annulla", "İptal"),
  transcriptMenu: row("More actions", "إجراءات أخرى", "Más acciones", "Plus d’actions", "Altre azioni", "Diğer işlemler"),
  deleteTranscriptTitle: row("Delete transcript", "حذف النص", "Eliminar transcripción", "Supprimer la transcription", "Elimina trascrizione", "Transkripti sil"),
  deleteTranscriptBody: row(
    "Delete “{name}”? The transcript and its copy of the audio will be removed.",
    "هل تريد حذف «{name}»؟ ستتم إزالة النص ونسخته من الصوت.",
    "¿Eliminar «{name}»? Se quitarán la transcripción y su copia del audio.",
    "Supprimer « {name} » ? La transcription et sa copie de l’audio seront supprimées.",
    "Eliminare «{name}»? La trascrizione e la sua copia dell’audio verranno rimosse.",
    "“{name}” silinsin mi? Transkript ve sesin kopyası kaldırılacak.",
  ),
  failedSaveRecordingProject: row(
    "Failed to save recording project; the recording remains at {path}",
    "تعذّر حفظ مشروع التسجيل؛ يبقى التسجيل في {path}",
    "No se pudo guardar el proyecto de la grabación; la grabación sigue en {path}",
    "Impossible d’enregistrer le projet de l’enregistrement ; l’enregistrement reste dans {path}",
    "Impossibile salvare il progetto della registrazione; la registrazione resta in {path}",
    "Kayıt projesi kaydedilemedi; kayıt {path} konumunda duruyor",
  ),

  // Error dialog.
  error: row("Error", "خطأ", "Error", "Erreur", "Errore", "Hata"),
  bugHappened: row("A bug happened!", "حدث خطأ برمجي!", "¡Se produjo un error!", "Un bogue s’est produit !", "Si è verificato un bug!", "Bir hata oluştu!"),
  details: row("Details", "التفاصيل", "Detalles", "Détails", "Dettagli", "Ayrıntılar"),
  copy: row("Copy", "نسخ", "Copiar", "Copier", "Copia", "Kopyala"),
  resetApp: row("Reset Dividavido Zavozaduzo", "إعادة تعيين Dividavido Zavozaduzo", "Restablecer Dividavido Zavozaduzo", "Réinitialiser Dividavido Zavozaduzo", "Reimposta Dividavido Zavozaduzo", "Dividavido Zavozaduzo'yu sıfırla"),
  resetAppQuestion: row(
    "Are you sure you want to reset Dividavido Zavozaduzo? App data will be cleared including models files.",
    "هل أنت متأكد من إعادة تعيين Dividavido Zavozaduzo؟ سيتم مسح بيانات التطبيق بما في ذلك ملفات النماذج.",
    "¿Seguro que quieres restablecer Dividavido Zavozaduzo? Se borrarán los datos de la aplicación, incluidos los archivos de modelos.",
    "Voulez-vous vraiment réinitialiser Dividavido Zavozaduzo ? Les données de l’application seront effacées, y compris les fichiers de modèles.",
    "Vuoi davvero reimpostare Dividavido Zavozaduzo? I dati dell’app verranno cancellati, compresi i file dei modelli.",
    "Dividavido Zavozaduzo'yu sıfırlamak istediğinizden emin misiniz? Model dosyaları dahil uygulama verileri silinecek.",
  ),
  noSupportAddress: row(
    "This build has no support address.",
    "لا يتضمن هذا الإصدار عنوانًا للدعم.",
    "Esta compilación no tiene dirección de soporte.",
    "Cette version n’a pas d’adresse d’assistance.",
    "Questa build non ha un indirizzo di assistenza.",
    "Bu sürümde destek adresi yok.",
  ),
  noSupportAddressReport: row(
    "This build has no support address, so no report can be sent from here. Copy the details to pass them on yourself.",
    "لا يتضمن هذا الإصدار عنوانًا للدعم، لذا لا يمكن إرسال بلاغ من هنا. انسخ التفاصيل لترسلها بنفسك.",
    "Esta compilación no tiene dirección de soporte, así que no se puede enviar un informe desde aquí. Copia los detalles para enviarlos tú.",
    "Cette version n’a pas d’adresse d’assistance : aucun rapport ne peut être envoyé d’ici. Copiez les détails pour les transmettre vous-même.",
    "Questa build non ha un indirizzo di assistenza, quindi da qui non si può inviare una segnalazione. Copia i dettagli per inoltrarli tu.",
    "Bu sürümde destek adresi yok, bu yüzden buradan rapor gönderilemez. Ayrıntıları kopyalayıp kendiniz iletin.",
  ),
  speakersUnavailable: row(
    "Speaker recognition needs a model this build cannot run yet.",
    "يحتاج تمييز المتحدثين إلى نموذج لا يستطيع هذا الإصدار تشغيله بعد.",
    "El reconocimiento de hablantes necesita un modelo que esta compilación aún no puede ejecutar.",
    "La reconnaissance des locuteurs nécessite un modèle que cette version ne peut pas encore exécuter.",
    "Il riconoscimento dei parlanti richiede un modello che questa build non può ancora eseguire.",
    "Konuşmacı tanıma, bu sürümün henüz çalıştıramadığı bir model gerektirir.",
  ),
  reportIssue: row("Report Issue", "الإبلاغ عن مشكلة", "Informar de un problema", "Signaler un problème", "Segnala un problema", "Sorun bildir"),
  close: row("Close", "إغلاق", "Cerrar", "Fermer", "Chiudi", "Kapat"),

  // Updater.
  restartToUpdate: row("Restart to update", "أعد التشغيل للتحديث", "Reiniciar para actualizar", "Redémarrer pour mettre à jour", "Riavvia per aggiornare", "Güncellemek için yeniden başlat"),
  later: row("Later", "لاحقًا", "Más tarde", "Plus tard", "Più tardi", "Daha sonra"),
  updateReadyBanner: row("Dividavido Zavozaduzo {version} is ready to install", "Dividavido Zavozaduzo {version} جاهز للتثبيت", "Dividavido Zavozaduzo {version} está listo para instalarse", "Dividavido Zavozaduzo {version} est prêt à être installé", "Dividavido Zavozaduzo {version} è pronto per l’installazione", "Dividavido Zavozaduzo {version} yüklenmeye hazır"),
  confirmUpdate: row("Confirm update", "تأكيد التحديث", "Confirmar actualización", "Confirmer la mise à jour", "Conferma aggiornamento", "Güncellemeyi onayla"),
  askForUpdateBody: row("Do you want to update Dividavido Zavozaduzo into version {version}?", "هل تريد تحديث Dividavido Zavozaduzo إلى الإصدار {version}؟", "¿Quieres actualizar Dividavido Zavozaduzo a la versión {version}?", "Voulez-vous mettre à jour Dividavido Zavozaduzo vers la version {version} ?", "Vuoi aggiornare Dividavido Zavozaduzo alla versione {version}?", "Dividavido Zavozaduzo'yu {version} sürümüne güncellemek istiyor musunuz?"),
  updateNow: row("Update Now", "حدّث الآن", "Actualizar ahora", "Mettre à jour maintenant", "Aggiorna ora", "Şimdi güncelle"),
  updateFinished: row("Update Finished", "اكتمل التحديث", "Actualización terminada", "Mise à jour terminée", "Aggiornamento completato", "Güncelleme tamamlandı"),
  askRelaunch: row("Do you want to relaunch now?", "هل تريد إعادة التشغيل الآن؟", "¿Quieres reiniciar ahora?", "Voulez-vous relancer maintenant ?", "Vuoi riavviare ora?", "Şimdi yeniden başlatmak istiyor musunuz?"),
  relaunchNow: row("Relaunch Now", "أعد التشغيل الآن", "Reiniciar ahora", "Relancer maintenant", "Riavvia ora", "Şimdi yeniden başlat"),
  updating: row("Updating...", "جارٍ التحديث...", "Actualizando...", "Mise à jour...", "Aggiornamento...", "Güncelleniyor..."),
  updatingModalBody: row("Updating Dividavido Zavozaduzo to version {version}", "جارٍ تحديث Dividavido Zavozaduzo إلى الإصدار {version}", "Actualizando Dividavido Zavozaduzo a la versión {version}", "Mise à jour de Dividavido Zavozaduzo vers la version {version}", "Aggiornamento di Dividavido Zavozaduzo alla versione {version}", "Dividavido Zavozaduzo {version} sürümüne güncelleniyor"),
  updateApp: row("Update Dividavido Zavozaduzo", "تحديث Dividavido Zavozaduzo", "Actualizar Dividavido Zavozaduzo", "Mettre à jour Dividavido Zavozaduzo", "Aggiorna Dividavido Zavozaduzo", "Dividavido Zavozaduzo'yu güncelle"),
  downloading: row("Downloading... {progress}%", "جارٍ التنزيل... {progress}%", "Descargando... {progress} %", "Téléchargement... {progress} %", "Download in corso... {progress}%", "İndiriliyor... %{progress}"),

  // Language names (the display languages and automatic detection).
  languageauto: row("Auto Detect", "كشف تلقائي", "Detección automática", "Détection automatique", "Rilevamento automatico", "Otomatik algıla"),
  languagearabic: row("Arabic", "العربية", "Árabe", "Arabe", "Arabo", "Arapça"),
  languageenglish: row("English", "الإنجليزية", "Inglés", "Anglais", "Inglese", "İngilizce"),
  languagespanish: row("Spanish", "الإسبانية", "Español", "Espagnol", "Spagnolo", "İspanyolca"),
  languagefrench: row("French", "الفرنسية", "Francés", "Français", "Francese", "Fransızca"),
  languageitalian: row("Italian", "الإيطالية", "Italiano", "Italien", "Italiano", "İtalyanca"),
  languageturkish: row("Turkish", "التركية", "Turco", "Turc", "Turco", "Türkçe"),
} satisfies Record<string, MessageTexts>;

export type FrameMessageId = keyof typeof frameMessages;
