// The link tab's texts in every locale, keyed by the English text handed to `t`.
import type { MessageTexts } from "../core/i18n/catalogue";
import { registerMessages } from "../core/i18n/messages";

function row(en: string, ar: string, es: string, fr: string, it: string, tr: string): MessageTexts {
  return { "en-US": en, "ar-SA": ar, "es-ES": es, "fr-FR": fr, "it-IT": it, "tr-TR": tr };
}

export const linkTexts: MessageTexts[] = [
  row(
    "Paste a video or audio link",
    "الصق رابط فيديو أو صوت",
    "Pega un enlace de vídeo o audio",
    "Collez un lien vidéo ou audio",
    "Incolla un link video o audio",
    "Bir video veya ses bağlantısı yapıştırın",
  ),
  row(
    "Paste another link",
    "الصق رابطًا آخر",
    "Pega otro enlace",
    "Collez un autre lien",
    "Incolla un altro link",
    "Başka bir bağlantı yapıştırın",
  ),
  row(
    "Add to the list",
    "أضف إلى القائمة",
    "Añadir a la lista",
    "Ajouter à la liste",
    "Aggiungi all’elenco",
    "Listeye ekle",
  ),
  row("Remove", "إزالة", "Quitar", "Retirer", "Rimuovi", "Kaldır"),
  row("Works with", "يعمل مع", "Funciona con", "Fonctionne avec", "Funziona con", "Şunlarla çalışır"),
  row("+1000 more", "وأكثر من 1000 غيرها", "+1000 más", "+1000 autres", "+1000 altri", "+1000 daha"),
  row(
    "Downloading... {progress}%",
    "جارٍ التنزيل... {progress}%",
    "Descargando... {progress}%",
    "Téléchargement... {progress}%",
    "Download in corso... {progress}%",
    "İndiriliyor... %{progress}",
  ),
  row(
    "{current} of {total}",
    "{current} من {total}",
    "{current} de {total}",
    "{current} sur {total}",
    "{current} di {total}",
    "{current} / {total}",
  ),
  row("Cancel", "إلغاء", "Cancelar", "Annuler", "Annulla", "İptal"),
  row("Install yt-dlp", "تثبيت yt-dlp", "Instalar yt-dlp", "Installer yt-dlp", "Installa yt-dlp", "yt-dlp'yi yükle"),
  row(
    "Do you want to install yt-dlp which is used for downloading audio from popular websites?",
    "هل تريد تثبيت yt-dlp الذي يُستخدم لتنزيل الصوت من المواقع الشائعة؟",
    "¿Quieres instalar yt-dlp, que se usa para descargar audio de sitios web populares?",
    "Voulez-vous installer yt-dlp, qui sert à télécharger l’audio des sites web populaires ?",
    "Vuoi installare yt-dlp, che serve a scaricare l’audio dai siti web più diffusi?",
    "Popüler web sitelerinden ses indirmek için kullanılan yt-dlp'yi yüklemek istiyor musunuz?",
  ),
  row("Install Now", "ثبّت الآن", "Instalar ahora", "Installer maintenant", "Installa ora", "Şimdi yükle"),
  row(
    "Downloading yt-dlp",
    "جارٍ تنزيل yt-dlp",
    "Descargando yt-dlp",
    "Téléchargement de yt-dlp",
    "Download di yt-dlp",
    "yt-dlp indiriliyor",
  ),
  row(
    "A new yt-dlp version is available",
    "يتوفر إصدار جديد من yt-dlp",
    "Hay una nueva versión de yt-dlp",
    "Une nouvelle version de yt-dlp est disponible",
    "È disponibile una nuova versione di yt-dlp",
    "Yeni bir yt-dlp sürümü var",
  ),
  row(
    "Version {version} is out. Updating usually fixes links that stopped working.",
    "صدر الإصدار {version}. عادةً ما يُصلح التحديث الروابط التي توقفت عن العمل.",
    "Ya está disponible la versión {version}. Actualizar suele arreglar los enlaces que dejaron de funcionar.",
    "La version {version} est sortie. La mise à jour répare souvent les liens qui ne fonctionnent plus.",
    "È uscita la versione {version}. L’aggiornamento di solito ripara i link che non funzionano più.",
    "{version} sürümü çıktı. Güncellemek genellikle çalışmayı bırakan bağlantıları düzeltir.",
  ),
  row(
    "The download failed. Updating yt-dlp to {version} usually fixes links that stopped working.",
    "فشل التنزيل. عادةً ما يُصلح تحديث yt-dlp إلى {version} الروابط التي توقفت عن العمل.",
    "La descarga falló. Actualizar yt-dlp a {version} suele arreglar los enlaces que dejaron de funcionar.",
    "Le téléchargement a échoué. Mettre yt-dlp à jour vers {version} répare souvent les liens qui ne fonctionnent plus.",
    "Il download non è riuscito. Aggiornare yt-dlp a {version} di solito ripara i link che non funzionano più.",
    "İndirme başarısız oldu. yt-dlp'yi {version} sürümüne güncellemek genellikle çalışmayı bırakan bağlantıları düzeltir.",
  ),
  row("update now", "حدّث الآن", "actualizar ahora", "mettre à jour", "aggiorna ora", "şimdi güncelle"),
  row(
    "{count} of {total} links could not be downloaded",
    "تعذّر تنزيل {count} من {total} روابط",
    "No se pudieron descargar {count} de {total} enlaces",
    "{count} liens sur {total} n’ont pas pu être téléchargés",
    "Impossibile scaricare {count} link su {total}",
    "{total} bağlantıdan {count} tanesi indirilemedi",
  ),
];

registerMessages(Object.fromEntries(linkTexts.map((r) => [r["en-US"], r])));
