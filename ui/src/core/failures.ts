// Routine failures told as a plain sentence with the action that helps; the raw text stays for
// "Details". Anything not recognised here is a bug and goes to the bug dialog.
import type { MessageTexts } from "./i18n/catalogue";
import { registerMessages, t, type MessageParams } from "./i18n/messages";
import { identity } from "./identity";

function row(en: string, ar: string, es: string, fr: string, it: string, tr: string): MessageTexts {
  return { "en-US": en, "ar-SA": ar, "es-ES": es, "fr-FR": fr, "it-IT": it, "tr-TR": tr };
}

const failureMessages = {
  failure_damagedModelTitle: row(
    "The model file is damaged",
    "ملف النموذج تالف",
    "El archivo del modelo está dañado",
    "Le fichier du modèle est endommagé",
    "Il file del modello è danneggiato",
    "Model dosyası bozuk",
  ),
  failure_damagedModel: row(
    "“{name}” could not be loaded because the file is incomplete or damaged. Download it again, or choose another model.",
    "تعذّر تحميل «{name}» لأن الملف غير مكتمل أو تالف. نزّله مرة أخرى، أو اختر نموذجًا آخر.",
    "No se pudo cargar «{name}» porque el archivo está incompleto o dañado. Descárgalo de nuevo o elige otro modelo.",
    "« {name} » n’a pas pu être chargé, car le fichier est incomplet ou endommagé. Téléchargez-le à nouveau ou choisissez un autre modèle.",
    "Impossibile caricare «{name}» perché il file è incompleto o danneggiato. Scaricalo di nuovo o scegli un altro modello.",
    "“{name}” yüklenemedi, çünkü dosya eksik veya bozuk. Yeniden indirin ya da başka bir model seçin.",
  ),
  failure_noModelTitle: row(
    "No model is loaded",
    "لا يوجد نموذج محمّل",
    "No hay ningún modelo cargado",
    "Aucun modèle n’est chargé",
    "Nessun modello caricato",
    "Yüklü model yok",
  ),
  failure_noModel: row(
    "The transcription engine has no speech model loaded. Choose a model, then try again.",
    "لا يوجد نموذج كلام محمّل في محرك النسخ. اختر نموذجًا، ثم حاول مرة أخرى.",
    "El motor de transcripción no tiene ningún modelo de voz cargado. Elige un modelo y vuelve a intentarlo.",
    "Le moteur de transcription n’a aucun modèle vocal chargé. Choisissez un modèle, puis réessayez.",
    "Il motore di trascrizione non ha alcun modello vocale caricato. Scegli un modello, poi riprova.",
    "Yazıya dökme motorunda yüklü bir konuşma modeli yok. Bir model seçin, sonra yeniden deneyin.",
  ),
  failure_engineTitle: row(
    "The transcription engine stopped",
    "توقف محرك النسخ",
    "El motor de transcripción se detuvo",
    "Le moteur de transcription s’est arrêté",
    "Il motore di trascrizione si è fermato",
    "Yazıya dökme motoru durdu",
  ),
  failure_engine: row(
    "The transcription engine stopped before it finished. Try again; if it stops again, choose a smaller model.",
    "توقف محرك النسخ قبل أن ينتهي. حاول مرة أخرى؛ وإذا توقف ثانية، فاختر نموذجًا أصغر.",
    "El motor de transcripción se detuvo antes de terminar. Vuelve a intentarlo; si se detiene otra vez, elige un modelo más pequeño.",
    "Le moteur de transcription s’est arrêté avant la fin. Réessayez ; s’il s’arrête encore, choisissez un modèle plus petit.",
    "Il motore di trascrizione si è fermato prima di finire. Riprova; se si ferma di nuovo, scegli un modello più piccolo.",
    "Yazıya dökme motoru bitirmeden durdu. Yeniden deneyin; yine durursa daha küçük bir model seçin.",
  ),
  failure_busyTitle: row(
    "Another transcription is running",
    "يجري نسخ آخر",
    "Hay otra transcripción en curso",
    "Une autre transcription est en cours",
    "È in corso un’altra trascrizione",
    "Başka bir yazıya dökme sürüyor",
  ),
  failure_busy: row(
    "The transcription engine is busy with another recording. Try again when it has finished.",
    "محرك النسخ مشغول بتسجيل آخر. حاول مرة أخرى عندما ينتهي.",
    "El motor de transcripción está ocupado con otra grabación. Vuelve a intentarlo cuando termine.",
    "Le moteur de transcription est occupé par un autre enregistrement. Réessayez quand il aura terminé.",
    "Il motore di trascrizione è occupato con un’altra registrazione. Riprova quando avrà finito.",
    "Yazıya dökme motoru başka bir kayıtla meşgul. Bittiğinde yeniden deneyin.",
  ),
  failure_audioTitle: row(
    "This file could not be read",
    "تعذرت قراءة هذا الملف",
    "No se pudo leer este archivo",
    "Ce fichier n’a pas pu être lu",
    "Impossibile leggere questo file",
    "Bu dosya okunamadı",
  ),
  failure_audio: row(
    "This file holds no audio that can be read. Check that it plays, or convert it to WAV or MP3 and try again.",
    "لا يحتوي هذا الملف على صوت يمكن قراءته. تأكد من أنه يعمل، أو حوّله إلى WAV أو MP3 وحاول مرة أخرى.",
    "Este archivo no contiene audio legible. Comprueba que se reproduce o conviértelo a WAV o MP3 y vuelve a intentarlo.",
    "Ce fichier ne contient aucun son lisible. Vérifiez qu’il se lit, ou convertissez-le en WAV ou MP3 et réessayez.",
    "Questo file non contiene audio leggibile. Controlla che si riproduca, oppure convertilo in WAV o MP3 e riprova.",
    "Bu dosyada okunabilen ses yok. Oynatıldığını denetleyin ya da WAV veya MP3'e dönüştürüp yeniden deneyin.",
  ),
  failure_downloadTitle: row(
    "The model could not be downloaded",
    "تعذر تنزيل النموذج",
    "No se pudo descargar el modelo",
    "Le modèle n’a pas pu être téléchargé",
    "Impossibile scaricare il modello",
    "Model indirilemedi",
  ),
  failure_downloadMismatch: row(
    "The download did not match the published file, so it was deleted. Try again.",
    "لم يطابق التنزيل الملف المنشور، لذا حُذف. حاول مرة أخرى.",
    "La descarga no coincidía con el archivo publicado, así que se eliminó. Inténtalo de nuevo.",
    "Le téléchargement ne correspondait pas au fichier publié, il a donc été supprimé. Réessayez.",
    "Il download non corrispondeva al file pubblicato, quindi è stato eliminato. Riprova.",
    "İndirilen dosya yayımlanan dosyayla eşleşmediği için silindi. Yeniden deneyin.",
  ),
  failure_downloadNetwork: row(
    "The model’s server could not be reached or stopped answering. Check your connection and try again.",
    "تعذر الوصول إلى خادم النموذج أو توقف عن الاستجابة. تحقق من اتصالك وحاول مرة أخرى.",
    "No se pudo contactar con el servidor del modelo o dejó de responder. Comprueba tu conexión y vuelve a intentarlo.",
    "Le serveur du modèle est injoignable ou ne répond plus. Vérifiez votre connexion et réessayez.",
    "Il server del modello non è raggiungibile o ha smesso di rispondere. Controlla la connessione e riprova.",
    "Modelin sunucusuna ulaşılamadı ya da yanıt vermeyi bıraktı. Bağlantınızı denetleyip yeniden deneyin.",
  ),
  failure_downloadMissing: row(
    "The model’s server does not have this file. Try again later or choose another model.",
    "خادم النموذج لا يحتوي على هذا الملف. حاول مرة أخرى لاحقًا أو اختر نموذجًا آخر.",
    "El servidor del modelo no tiene este archivo. Inténtalo más tarde o elige otro modelo.",
    "Le serveur du modèle n’a pas ce fichier. Réessayez plus tard ou choisissez un autre modèle.",
    "Il server del modello non ha questo file. Riprova più tardi o scegli un altro modello.",
    "Modelin sunucusunda bu dosya yok. Daha sonra yeniden deneyin ya da başka bir model seçin.",
  ),
  failure_downloadDisk: row(
    "The model could not be saved on this computer. Make room on the disk or choose another models folder, then try again.",
    "تعذر حفظ النموذج على هذا الحاسوب. وفّر مساحة على القرص أو اختر مجلد نماذج آخر، ثم حاول مرة أخرى.",
    "No se pudo guardar el modelo en este equipo. Libera espacio en el disco o elige otra carpeta de modelos y vuelve a intentarlo.",
    "Le modèle n’a pas pu être enregistré sur cet ordinateur. Libérez de la place sur le disque ou choisissez un autre dossier des modèles, puis réessayez.",
    "Impossibile salvare il modello su questo computer. Libera spazio sul disco o scegli un’altra cartella dei modelli, poi riprova.",
    "Model bu bilgisayara kaydedilemedi. Diskte yer açın ya da başka bir modeller klasörü seçin, sonra yeniden deneyin.",
  ),
  failure_updateTitle: row(
    "The update was not installed",
    "لم يُثبَّت التحديث",
    "La actualización no se instaló",
    "La mise à jour n’a pas été installée",
    "L’aggiornamento non è stato installato",
    "Güncelleme yüklenmedi",
  ),
  failure_updateRefused: row(
    "Version {version} did not pass the safety checks, so it was not installed. This version keeps working; update later, when a new release is out.",
    "لم يجتز الإصدار {version} فحوص الأمان، لذا لم يُثبَّت. يواصل هذا الإصدار العمل؛ حدّث لاحقًا عند صدور إصدار جديد.",
    "La versión {version} no superó las comprobaciones de seguridad, así que no se instaló. Esta versión sigue funcionando; actualiza más tarde, cuando salga una nueva.",
    "La version {version} n’a pas passé les contrôles de sécurité, elle n’a donc pas été installée. Cette version continue de fonctionner ; mettez à jour plus tard, à la prochaine version.",
    "La versione {version} non ha superato i controlli di sicurezza, quindi non è stata installata. Questa versione continua a funzionare; aggiorna più tardi, quando uscirà una nuova versione.",
    "{version} sürümü güvenlik denetimlerini geçemediği için yüklenmedi. Bu sürüm çalışmaya devam ediyor; yeni bir sürüm çıktığında güncelleyin.",
  ),
  failure_updateFailed: row(
    "Version {version} could not be downloaded or installed. This version keeps working; try again later.",
    "تعذر تنزيل الإصدار {version} أو تثبيته. يواصل هذا الإصدار العمل؛ حاول مرة أخرى لاحقًا.",
    "No se pudo descargar ni instalar la versión {version}. Esta versión sigue funcionando; inténtalo más tarde.",
    "La version {version} n’a pas pu être téléchargée ou installée. Cette version continue de fonctionner ; réessayez plus tard.",
    "Impossibile scaricare o installare la versione {version}. Questa versione continua a funzionare; riprova più tardi.",
    "{version} sürümü indirilemedi veya yüklenemedi. Bu sürüm çalışmaya devam ediyor; daha sonra yeniden deneyin.",
  ),
  failure_downloadAgain: row(
    "Download again",
    "نزّله مرة أخرى",
    "Descargar de nuevo",
    "Télécharger à nouveau",
    "Scarica di nuovo",
    "Yeniden indir",
  ),
  failure_chooseModel: row(
    "Choose another model",
    "اختر نموذجًا آخر",
    "Elegir otro modelo",
    "Choisir un autre modèle",
    "Scegli un altro modello",
    "Başka model seç",
  ),
  failure_retry: row("Try again", "حاول مرة أخرى", "Reintentar", "Réessayer", "Riprova", "Yeniden dene"),
  failure_later: row(
    "Update later",
    "حدّث لاحقًا",
    "Actualizar más tarde",
    "Mettre à jour plus tard",
    "Aggiorna più tardi",
    "Sonra güncelle",
  ),
  failure_details: row("Details", "التفاصيل", "Detalles", "Détails", "Dettagli", "Ayrıntılar"),
};

registerMessages(failureMessages);

export type FailureMessageId = keyof typeof failureMessages;

export function fm(id: FailureMessageId, params?: MessageParams): string {
  return t(id, params);
}

export type FailureKind =
  "damaged_model" | "no_model" | "engine_stopped" | "busy" | "invalid_audio" | "download" | "update";
export type FailureAction = "download_again" | "choose_model" | "retry" | "update_later";

export interface KnownFailure {
  kind: FailureKind;
  title: string;
  sentence: string;
  actions: FailureAction[];
  // The model file the failure is about, when the text names one.
  modelPath?: string;
  details: string;
}

const SERVER = identity.serverProgram;

// The server's own error, where the text carries its JSON body ("load_model failed: {...}").
function serverError(text: string): { code?: string; message?: string } {
  const at = text.indexOf("{");
  if (at < 0) return {};
  try {
    const body = JSON.parse(text.slice(at)) as {
      error?: { code?: unknown; message?: unknown };
      code?: unknown;
      message?: unknown;
    };
    const e = body.error ?? body;
    return {
      code: typeof e.code === "string" ? e.code : undefined,
      message: typeof e.message === "string" ? e.message : undefined,
    };
  } catch {
    return {};
  }
}

function modelPathIn(message: string): string | undefined {
  const m = /^(?:failed to load |cannot read )?(\/.+?\.(?:bin|gguf))\b/i.exec(message);
  return m?.[1];
}

const fileName = (path: string) => path.slice(path.lastIndexOf("/") + 1);

const isEngineDeath = (text: string) =>
  text.includes(`${SERVER} process died`) ||
  text.includes(`${SERVER} transcription stream ended before completion`) ||
  /killed by signal \d+/.test(text);

// A failure of the updater: a refusal names the checks it failed; anything else is a failed fetch or install.
export function updateFailure(raw: string, version: string): KnownFailure {
  const refused =
    /was refused because|signature|signed with another key|does not report version|is not version|does not start|failed to start|not newer than|package (?:is damaged|has)/i.test(
      raw,
    );
  return {
    kind: "update",
    title: fm("failure_updateTitle"),
    sentence: fm(refused ? "failure_updateRefused" : "failure_updateFailed", { version }),
    actions: ["update_later"],
    details: raw,
  };
}

// A failed model download (`download_model`), by the reason its text gives.
export function downloadFailure(raw: string): KnownFailure {
  const sentence = /sha256|SHA-256|size mismatch|Incomplete download|is corrupt|is incomplete|did not match/i.test(raw)
    ? fm("failure_downloadMismatch")
    : /Failed to (?:create|publish|replace|move|set the permissions)|Error while writing|No space|Read-only/i.test(raw)
      ? fm("failure_downloadDisk")
      : /HTTP status (?:404|410) /.test(raw)
        ? fm("failure_downloadMissing")
        : fm("failure_downloadNetwork");
  return { kind: "download", title: fm("failure_downloadTitle"), sentence, actions: ["retry"], details: raw };
}

// The failures of loading a model and of transcribing that have a known cause; null for the rest.
export function explainFailure(raw: string, code?: string): KnownFailure | null {
  const inner = serverError(raw);
  const c = code && code !== "internal_error" ? code : inner.code;
  const message = inner.message ?? raw;
  if (c === "invalid_model") {
    const modelPath = modelPathIn(message);
    return {
      kind: "damaged_model",
      title: fm("failure_damagedModelTitle"),
      sentence: fm("failure_damagedModel", { name: modelPath ? fileName(modelPath) : "" }),
      actions: ["download_again", "choose_model"],
      ...(modelPath ? { modelPath } : {}),
      details: raw,
    };
  }
  if (c === "no_model" || raw.includes("no model loaded") || raw.includes("Please load model first")) {
    return {
      kind: "no_model",
      title: fm("failure_noModelTitle"),
      sentence: fm("failure_noModel"),
      actions: ["choose_model"],
      details: raw,
    };
  }
  if (c === "busy")
    return {
      kind: "busy",
      title: fm("failure_busyTitle"),
      sentence: fm("failure_busy"),
      actions: ["retry"],
      details: raw,
    };
  if (c === "invalid_audio")
    return {
      kind: "invalid_audio",
      title: fm("failure_audioTitle"),
      sentence: fm("failure_audio"),
      actions: [],
      details: raw,
    };
  if (isEngineDeath(raw))
    return {
      kind: "engine_stopped",
      title: fm("failure_engineTitle"),
      sentence: fm("failure_engine"),
      actions: ["retry"],
      details: raw,
    };
  return null;
}
