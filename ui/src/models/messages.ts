// Texts of the models screens, the download notice and the download-link questions.
import type { MessageTexts } from "../core/i18n/catalogue";
import { registerMessages, t, type MessageParams } from "../core/i18n/messages";

function row(en: string, ar: string, es: string, fr: string, it: string, tr: string): MessageTexts {
  return { "en-US": en, "ar-SA": ar, "es-ES": es, "fr-FR": fr, "it-IT": it, "tr-TR": tr };
}

const modelMessages = {
  models_select: row("Select Model", "اختر النموذج", "Seleccionar modelo", "Choisir le modèle", "Seleziona modello", "Model seç"),
  models_showInFolder: row("Show in folder", "إظهار في المجلد", "Mostrar en la carpeta", "Afficher dans le dossier", "Mostra nella cartella", "Klasörde göster"),
  models_rename: row("Rename", "إعادة التسمية", "Cambiar nombre", "Renommer", "Rinomina", "Yeniden adlandır"),
  models_save: row("Save", "حفظ", "Guardar", "Enregistrer", "Salva", "Kaydet"),
  models_cancel: row("Cancel", "إلغاء", "Cancelar", "Annuler", "Annulla", "İptal"),
  models_hardware: row("Hardware", "العتاد", "Hardware", "Matériel", "Hardware", "Donanım"),
  models_cpuOnly: row("Transcribe on the CPU", "التحويل إلى نص على المعالج", "Transcribir en la CPU", "Transcrire sur le processeur", "Trascrivi sulla CPU", "CPU üzerinde yazıya dök"),
  models_cpuOnlyHint: row(
    "Slower, but avoids driver crashes and frees the GPU.",
    "أبطأ، لكنه يتجنب أعطال برامج التشغيل ويحرر معالج الرسوميات.",
    "Más lento, pero evita fallos del controlador y libera la GPU.",
    "Plus lent, mais évite les plantages du pilote et libère le GPU.",
    "Più lento, ma evita i crash dei driver e libera la GPU.",
    "Daha yavaş, ancak sürücü çökmelerini önler ve GPU'yu serbest bırakır.",
  ),
  models_gpuDevice: row("GPU Device number", "رقم جهاز معالج الرسوميات", "Número de dispositivo GPU", "Numéro du périphérique GPU", "Numero dispositivo GPU", "GPU aygıt numarası"),
  models_auto: row("Auto", "تلقائي", "Automático", "Auto", "Auto", "Otomatik"),
  models_damagedTitle: row("This model file is incomplete or corrupt", "ملف النموذج هذا غير مكتمل أو تالف", "Este archivo de modelo está incompleto o dañado", "Ce fichier de modèle est incomplet ou corrompu", "Questo file del modello è incompleto o danneggiato", "Bu model dosyası eksik veya bozuk"),
  models_damagedText: row(
    "{name} failed its integrity check. Re-download to replace it.",
    "فشل {name} في فحص السلامة. أعد تنزيله لاستبداله.",
    "{name} no superó la comprobación de integridad. Vuelve a descargarlo para reemplazarlo.",
    "{name} a échoué au contrôle d’intégrité. Téléchargez-le à nouveau pour le remplacer.",
    "{name} non ha superato il controllo di integrità. Scaricalo di nuovo per sostituirlo.",
    "{name} bütünlük denetimini geçemedi. Değiştirmek için yeniden indirin.",
  ),
  models_redownload: row("Re-download", "إعادة التنزيل", "Volver a descargar", "Retélécharger", "Scarica di nuovo", "Yeniden indir"),
  models_library: row("Model library", "مكتبة النماذج", "Biblioteca de modelos", "Bibliothèque de modèles", "Libreria dei modelli", "Model kitaplığı"),
  models_getModels: row("Get models", "الحصول على نماذج", "Obtener modelos", "Obtenir des modèles", "Ottieni modelli", "Model edin"),
  models_browse: row("Browse and install models for your language", "تصفح النماذج وثبّتها للغتك", "Explora e instala modelos para tu idioma", "Parcourez et installez des modèles pour votre langue", "Sfoglia e installa i modelli per la tua lingua", "Diliniz için modellere göz atın ve yükleyin"),
  models_downloadModel: row("Download model", "تنزيل النموذج", "Descargar modelo", "Télécharger le modèle", "Scarica modello", "Modeli indir"),
  models_pasteLink: row("Paste Model Link", "الصق رابط النموذج", "Pegar enlace del modelo", "Coller le lien du modèle", "Incolla il link del modello", "Model bağlantısını yapıştır"),
  models_folder: row("Models Folder", "مجلد النماذج", "Carpeta de modelos", "Dossier des modèles", "Cartella dei modelli", "Modeller klasörü"),
  models_changeFolder: row("Change Models Folder", "تغيير مجلد النماذج", "Cambiar carpeta de modelos", "Changer le dossier des modèles", "Cambia cartella dei modelli", "Modeller klasörünü değiştir"),
  models_downloading: row("Downloading…", "جارٍ التنزيل…", "Descargando…", "Téléchargement…", "Download in corso…", "İndiriliyor…"),
  models_downloadingPercent: row("Downloading... {progress}%", "جارٍ التنزيل... {progress}%", "Descargando... {progress}%", "Téléchargement... {progress} %", "Download in corso... {progress}%", "İndiriliyor... %{progress}"),
  models_downloadingModel: row("Downloading Model...", "جارٍ تنزيل النموذج...", "Descargando modelo...", "Téléchargement du modèle...", "Download del modello...", "Model indiriliyor..."),
  models_downloadFailed: row("The model could not be downloaded", "تعذر تنزيل النموذج", "No se pudo descargar el modelo", "Le modèle n’a pas pu être téléchargé", "Impossibile scaricare il modello", "Model indirilemedi"),
  models_noModels: row("No models installed", "لا توجد نماذج مثبتة", "No hay modelos instalados", "Aucun modèle installé", "Nessun modello installato", "Yüklü model yok"),
  models_noModelsText: row("Download the default model to start transcribing.", "نزّل النموذج الافتراضي لبدء النسخ.", "Descarga el modelo predeterminado para empezar a transcribir.", "Téléchargez le modèle par défaut pour commencer à transcrire.", "Scarica il modello predefinito per iniziare a trascrivere.", "Yazıya dökmeye başlamak için varsayılan modeli indirin."),
  models_language: row("Language", "اللغة", "Idioma", "Langue", "Lingua", "Dil"),
  models_anyLanguage: row("Any language", "أي لغة", "Cualquier idioma", "Toutes les langues", "Qualsiasi lingua", "Herhangi bir dil"),
  models_everyLanguage: row("Works in every language", "يعمل بكل اللغات", "Funciona en todos los idiomas", "Fonctionne dans toutes les langues", "Funziona in tutte le lingue", "Her dilde çalışır"),
  models_recommended: row("Recommended", "موصى به", "Recomendado", "Recommandé", "Consigliato", "Önerilen"),
  models_by: row("by {publisher}", "من {publisher}", "de {publisher}", "par {publisher}", "di {publisher}", "{publisher} tarafından"),
  models_installed: row("Installed", "مثبت", "Instalado", "Installé", "Installato", "Yüklü"),
  models_inUse: row("In use", "قيد الاستخدام", "En uso", "Utilisé", "In uso", "Kullanımda"),
  models_use: row("Use", "استخدام", "Usar", "Utiliser", "Usa", "Kullan"),
  models_install: row("Install", "تثبيت", "Instalar", "Installer", "Installa", "Yükle"),
  models_tryAgain: row("Try Again", "حاول مرة أخرى", "Intentar de nuevo", "Réessayer", "Riprova", "Yeniden dene"),
  models_noConnection: row("No Connection", "لا يوجد اتصال", "Sin conexión", "Pas de connexion", "Nessuna connessione", "Bağlantı yok"),
  models_installedToast: row("{name} installed", "تم تثبيت {name}", "{name} instalado", "{name} installé", "{name} installato", "{name} yüklendi"),
  models_ownModel: row("Have your own model file or link?", "هل لديك ملف نموذج أو رابط خاص بك؟", "¿Tienes tu propio archivo o enlace de modelo?", "Vous avez votre propre fichier ou lien de modèle ?", "Hai un tuo file o link del modello?", "Kendi model dosyanız veya bağlantınız mı var?"),
  models_addModel: row("Add a model…", "إضافة نموذج…", "Añadir un modelo…", "Ajouter un modèle…", "Aggiungi un modello…", "Model ekle…"),
  models_back: row("Back", "رجوع", "Atrás", "Retour", "Indietro", "Geri"),
  models_downloadComplete: row("Download complete", "اكتمل التنزيل", "Descarga completada", "Téléchargement terminé", "Download completato", "İndirme tamamlandı"),
  models_dialogTitle: row("Download model", "تنزيل النموذج", "Descargar modelo", "Télécharger le modèle", "Scarica modello", "Modeli indir"),
  models_linkBlocked: row(
    "Link blocked. Dividavido Zavozaduzo downloads models only over HTTPS from its model catalog, {hosts}:\n\n{url}",
    "تم حظر الرابط. ينزّل Dividavido Zavozaduzo النماذج عبر HTTPS فقط من كتالوج نماذجه، {hosts}:\n\n{url}",
    "Enlace bloqueado. Dividavido Zavozaduzo solo descarga modelos por HTTPS desde su catálogo de modelos, {hosts}:\n\n{url}",
    "Lien bloqué. Dividavido Zavozaduzo ne télécharge des modèles qu’en HTTPS depuis son catalogue de modèles, {hosts} :\n\n{url}",
    "Link bloccato. Dividavido Zavozaduzo scarica i modelli solo tramite HTTPS dal suo catalogo di modelli, {hosts}:\n\n{url}",
    "Bağlantı engellendi. Dividavido Zavozaduzo modelleri yalnızca HTTPS üzerinden model kataloğundan, {hosts} adresinden indirir:\n\n{url}",
  ),
  models_linkCatalog: row(
    "Would you like to download the model from the website {host}?\n\n{name}",
    "هل تريد تنزيل النموذج من الموقع {host}؟\n\n{name}",
    "¿Quieres descargar el modelo desde el sitio web {host}?\n\n{name}",
    "Voulez-vous télécharger le modèle depuis le site {host} ?\n\n{name}",
    "Vuoi scaricare il modello dal sito web {host}?\n\n{name}",
    "Modeli {host} web sitesinden indirmek ister misiniz?\n\n{name}",
  ),
  models_linkUnverified: row(
    "Unverified model. It is not in the Dividavido Zavozaduzo model catalog, so the app cannot check it. Download it only if you trust the source:\n\n{url}",
    "نموذج غير موثّق. ليس موجودًا في كتالوج نماذج Dividavido Zavozaduzo، لذا لا يستطيع التطبيق التحقق منه. نزّله فقط إذا كنت تثق بالمصدر:\n\n{url}",
    "Modelo no verificado. No está en el catálogo de modelos de Dividavido Zavozaduzo, así que la aplicación no puede comprobarlo. Descárgalo solo si confías en la fuente:\n\n{url}",
    "Modèle non vérifié. Il ne figure pas dans le catalogue de modèles de Dividavido Zavozaduzo, l’application ne peut donc pas le vérifier. Ne le téléchargez que si vous faites confiance à la source :\n\n{url}",
    "Modello non verificato. Non è nel catalogo dei modelli di Dividavido Zavozaduzo, quindi l’app non può controllarlo. Scaricalo solo se ti fidi della fonte:\n\n{url}",
    "Doğrulanmamış model. Dividavido Zavozaduzo model kataloğunda olmadığı için uygulama onu denetleyemez. Yalnızca kaynağa güveniyorsanız indirin:\n\n{url}",
  ),
  models_or: row(" or ", " أو ", " o ", " ou ", " o ", " veya "),
  models_downloadingName: row("Downloading {name}", "جارٍ تنزيل {name}", "Descargando {name}", "Téléchargement de {name}", "Download di {name}", "{name} indiriliyor"),
  models_bytesOf: row("{done} of {total}", "{done} من {total}", "{done} de {total}", "{done} sur {total}", "{done} di {total}", "{done} / {total}"),
  models_fileWaiting: row(
    "“{name}” waits for the model and is transcribed once it is downloaded.",
    "«{name}» في انتظار النموذج، وسيُنسخ بعد تنزيله.",
    "«{name}» espera al modelo y se transcribirá cuando se descargue.",
    "« {name} » attend le modèle et sera transcrit une fois celui-ci téléchargé.",
    "«{name}» attende il modello e verrà trascritto appena sarà scaricato.",
    "“{name}” modeli bekliyor; model indirilince yazıya dökülecek.",
  ),
  models_filesWaiting: row(
    "{count} files wait for the model and are transcribed once it is downloaded.",
    "{count} ملفات في انتظار النموذج، وستُنسخ بعد تنزيله.",
    "{count} archivos esperan al modelo y se transcribirán cuando se descargue.",
    "{count} fichiers attendent le modèle et seront transcrits une fois celui-ci téléchargé.",
    "{count} file attendono il modello e verranno trascritti appena sarà scaricato.",
    "{count} dosya modeli bekliyor; model indirilince yazıya dökülecek.",
  ),
};

registerMessages(modelMessages);

export type ModelMessageId = keyof typeof modelMessages;

export function mm(id: ModelMessageId, params?: MessageParams): string {
  return t(id, params);
}
