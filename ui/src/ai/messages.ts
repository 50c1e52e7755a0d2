// The assistant's texts in every locale, keyed by the English text the screens pass to `t`.
// Product, platform and placeholder names stay as they are.
import type { MessageTexts } from "../core/i18n/catalogue";
import { registerMessages } from "../core/i18n/messages";

function row(en: string, ar: string, es: string, fr: string, it: string, tr: string): MessageTexts {
  return { "en-US": en, "ar-SA": ar, "es-ES": es, "fr-FR": fr, "it-IT": it, "tr-TR": tr };
}

const rows: MessageTexts[] = [
  // Settings: the tasks.
  row("Tasks", "المهام", "Tareas", "Tâches", "Attività", "Görevler"),
  row("Summaries", "الملخصات", "Resúmenes", "Résumés", "Riepiloghi", "Özetler"),
  row("Clean up dictation", "تنقيح الإملاء", "Limpiar el dictado", "Nettoyer la dictée", "Ripulisci la dettatura", "Dikteyi düzenle"),
  row("Edit prompt…", "تعديل التعليمات…", "Editar instrucción…", "Modifier l’instruction…", "Modifica istruzione…", "İstemi düzenle…"),
  row("Summarize new transcripts automatically", "تلخيص النصوص الجديدة تلقائيًا", "Resumir automáticamente las transcripciones nuevas", "Résumer automatiquement les nouvelles transcriptions", "Riassumi automaticamente le nuove trascrizioni", "Yeni transkriptleri otomatik özetle"),
  row("Only new transcriptions, never existing projects.", "النسخ الجديدة فقط، وليس المشاريع الموجودة.", "Solo transcripciones nuevas, nunca proyectos existentes.", "Uniquement les nouvelles transcriptions, jamais les projets existants.", "Solo le nuove trascrizioni, mai i progetti esistenti.", "Yalnızca yeni transkripsiyonlar, mevcut projeler asla."),
  row("Summary", "الملخص", "Resumen", "Résumé", "Riepilogo", "Özet"),
  row("Meeting notes", "محضر الاجتماع", "Notas de reunión", "Notes de réunion", "Note della riunione", "Toplantı notları"),
  row("TL;DR", "الخلاصة", "TL;DR", "TL;DR", "TL;DR", "TL;DR"),
  row("Translate", "ترجمة", "Traducir", "Traduire", "Traduci", "Çevir"),
  row("Rewrite as article", "إعادة الكتابة كمقال", "Reescribir como artículo", "Réécrire en article", "Riscrivi come articolo", "Makale olarak yeniden yaz"),
  row("Punctuation only", "علامات الترقيم فقط", "Solo puntuación", "Ponctuation seulement", "Solo punteggiatura", "Yalnızca noktalama"),
  row("Formal", "رسمي", "Formal", "Formel", "Formale", "Resmî"),
  row("Casual", "غير رسمي", "Informal", "Décontracté", "Informale", "Gündelik"),
  row("Custom prompt", "تعليمات مخصصة", "Instrucción personalizada", "Instruction personnalisée", "Istruzione personalizzata", "Özel istem"),

  // Settings: the connection.
  row("Connection", "الاتصال", "Conexión", "Connexion", "Connessione", "Bağlantı"),
  row("Platform", "المنصة", "Plataforma", "Plateforme", "Piattaforma", "Platform"),
  row("OpenAI compatible", "متوافق مع OpenAI", "Compatible con OpenAI", "Compatible OpenAI", "Compatibile con OpenAI", "OpenAI uyumlu"),
  row("Claude API key", "مفتاح Claude API", "Clave de API de Claude", "Clé d’API Claude", "Chiave API di Claude", "Claude API anahtarı"),
  row("Paste here your API key", "الصق مفتاح API هنا", "Pega aquí tu clave de API", "Collez ici votre clé d’API", "Incolla qui la tua chiave API", "API anahtarınızı buraya yapıştırın"),
  row("The API key from the website of the AI model", "مفتاح API من موقع نموذج الذكاء الاصطناعي", "La clave de API del sitio web del modelo de IA", "La clé d’API du site web du modèle d’IA", "La chiave API dal sito web del modello di IA", "Yapay zekâ modelinin web sitesindeki API anahtarı"),
  row("Find Here", "اعثر عليه هنا", "Encuéntrala aquí", "Trouver ici", "Trovala qui", "Buradan bulun"),
  row("Model", "النموذج", "Modelo", "Modèle", "Modello", "Model"),
  row("Ollama URL", "عنوان Ollama", "URL de Ollama", "URL d’Ollama", "URL di Ollama", "Ollama URL'si"),
  row("Base URL", "العنوان الأساسي", "URL base", "URL de base", "URL di base", "Temel URL"),
  row("API Key", "مفتاح API", "Clave de API", "Clé d’API", "Chiave API", "API anahtarı"),
  row("(optional for local servers)", "(اختياري للخوادم المحلية)", "(opcional para servidores locales)", "(facultatif pour les serveurs locaux)", "(facoltativa per i server locali)", "(yerel sunucular için isteğe bağlı)"),
  row("Context size", "حجم السياق", "Tamaño del contexto", "Taille du contexte", "Dimensione del contesto", "Bağlam boyutu"),
  row("Maximum transcript context sent to the AI model.", "أقصى قدر من النص يُرسل إلى نموذج الذكاء الاصطناعي.", "Contexto máximo de la transcripción enviado al modelo de IA.", "Contexte maximal de la transcription envoyé au modèle d’IA.", "Contesto massimo della trascrizione inviato al modello di IA.", "Yapay zekâ modeline gönderilen en fazla transkript bağlamı."),
  row(
    "Rule of thumb: 64K tokens fits about 5 hours of speech; language and pace vary.",
    "قاعدة تقريبية: ‏64K رمز تكفي لنحو 5 ساعات من الكلام؛ وتختلف حسب اللغة وسرعة الحديث.",
    "Regla general: 64K tokens caben unas 5 horas de habla; varía según el idioma y el ritmo.",
    "À titre indicatif : 64K jetons couvrent environ 5 heures de parole ; cela varie selon la langue et le débit.",
    "In linea di massima: 64K token bastano per circa 5 ore di parlato; lingua e ritmo variano.",
    "Kabaca: 64K belirteç yaklaşık 5 saatlik konuşmaya yeter; dile ve hıza göre değişir.",
  ),
  row("Test connection", "اختبار الاتصال", "Probar la conexión", "Tester la connexion", "Prova la connessione", "Bağlantıyı sına"),
  row("One short request, so a bad key shows up here first.", "طلب قصير واحد، ليظهر المفتاح الخاطئ هنا أولًا.", "Una petición corta, para que una clave errónea se vea aquí primero.", "Une courte requête, pour qu’une mauvaise clé se voie ici d’abord.", "Una breve richiesta, così una chiave errata si vede prima qui.", "Kısa bir istek; hatalı bir anahtar önce burada görünür."),
  row("Run check", "إجراء الفحص", "Comprobar", "Vérifier", "Verifica", "Denetle"),
  row("Works · {ms} ms", "يعمل · {ms} م.ث", "Funciona · {ms} ms", "Fonctionne · {ms} ms", "Funziona · {ms} ms", "Çalışıyor · {ms} ms"),
  row("Check failed", "فشل الفحص", "La comprobación falló", "La vérification a échoué", "Verifica non riuscita", "Denetim başarısız"),
  row("Copy", "نسخ", "Copiar", "Copier", "Copia", "Kopyala"),
  row("Usage and billing", "الاستخدام والفوترة", "Uso y facturación", "Utilisation et facturation", "Utilizzo e fatturazione", "Kullanım ve faturalama"),
  row("Set monthly spend limit", "تحديد حد الإنفاق الشهري", "Fijar un límite de gasto mensual", "Définir une limite de dépenses mensuelle", "Imposta un limite di spesa mensile", "Aylık harcama sınırı belirle"),
  row("Usage costs", "تكاليف الاستخدام", "Costes de uso", "Coûts d’utilisation", "Costi di utilizzo", "Kullanım maliyetleri"),

  // Settings: the prompt pages.
  row("Turn a finished transcript into a summary, notes, or a translation.", "حوّل نصًا مكتملًا إلى ملخص أو ملاحظات أو ترجمة.", "Convierte una transcripción terminada en un resumen, notas o una traducción.", "Transformez une transcription terminée en résumé, en notes ou en traduction.", "Trasforma una trascrizione finita in un riepilogo, in note o in una traduzione.", "Biten bir transkripti özete, notlara ya da çeviriye dönüştürün."),
  row("Clean up punctuation and slips before the text is typed.", "نقّح علامات الترقيم والهفوات قبل كتابة النص.", "Corrige la puntuación y los deslices antes de escribir el texto.", "Corrigez la ponctuation et les lapsus avant que le texte soit saisi.", "Sistema punteggiatura e lapsus prima che il testo venga digitato.", "Metin yazılmadan önce noktalamayı ve sürçmeleri düzeltin."),
  row("Start from", "البدء من", "Empezar desde", "Partir de", "Parti da", "Şununla başla"),
  row("Prompt", "التعليمات", "Instrucción", "Instruction", "Istruzione", "İstem"),
  row(
    "The prompt needs {placeholder} somewhere, or the model never sees the text.",
    "تحتاج التعليمات إلى {placeholder} في مكان ما، وإلا فلن يرى النموذج النص.",
    "La instrucción necesita {placeholder} en algún lugar, o el modelo nunca verá el texto.",
    "L’instruction doit contenir {placeholder} quelque part, sinon le modèle ne voit jamais le texte.",
    "L’istruzione deve contenere {placeholder} da qualche parte, altrimenti il modello non vede mai il testo.",
    "İstemde bir yerde {placeholder} olmalı, yoksa model metni hiç görmez.",
  ),
  row("the whole transcript", "النص كاملًا", "la transcripción completa", "la transcription entière", "l’intera trascrizione", "transkriptin tamamı"),
  row("the app language", "لغة التطبيق", "el idioma de la app", "la langue de l’application", "la lingua dell’app", "uygulama dili"),
  row("the speaker names", "أسماء المتحدثين", "los nombres de los hablantes", "les noms des intervenants", "i nomi dei parlanti", "konuşmacı adları"),
  row("the dictated text", "النص المُملى", "el texto dictado", "le texte dicté", "il testo dettato", "dikte edilen metin"),
  row("Try it", "جرّبه", "Pruébalo", "Essayer", "Provalo", "Dene"),
  row(
    "so um i think we should uh move the meeting to thursday, does that work for everyone",
    "اممم أظن أنه ينبغي أن اه ننقل الاجتماع إلى الخميس، هل يناسب ذلك الجميع",
    "eh bueno creo que deberíamos em mover la reunión al jueves, le va bien a todo el mundo",
    "alors euh je pense qu’on devrait heu déplacer la réunion à jeudi, est-ce que ça convient à tout le monde",
    "allora ehm penso che dovremmo uhm spostare la riunione a giovedì, va bene a tutti",
    "şey ıı bence toplantıyı ee perşembeye almalıyız, herkese uyar mı",
  ),
  row("The model answered nothing.", "لم يُجب النموذج بشيء.", "El modelo no respondió nada.", "Le modèle n’a rien répondu.", "Il modello non ha risposto nulla.", "Model hiçbir şey yanıtlamadı."),

  // The transcript view.
  row("Summarize", "تلخيص", "Resumir", "Résumer", "Riassumi", "Özetle"),
  row("Improve summary", "تحسين الملخص", "Mejorar el resumen", "Améliorer le résumé", "Migliora il riepilogo", "Özeti iyileştir"),
  row("Try again", "حاول مجددًا", "Reintentar", "Réessayer", "Riprova", "Yeniden dene"),
  row("Summarizing", "جارٍ التلخيص", "Resumiendo", "Résumé en cours", "Riepilogo in corso", "Özetleniyor"),
  row("Fine-tune summary…", "ضبط الملخص…", "Ajustar el resumen…", "Affiner le résumé…", "Perfeziona il riepilogo…", "Özeti ince ayarla…"),
  row("Could not create summary", "تعذّر إنشاء الملخص", "No se pudo crear el resumen", "Impossible de créer le résumé", "Impossibile creare il riepilogo", "Özet oluşturulamadı"),
  row("Could not get an answer", "تعذّر الحصول على إجابة", "No se pudo obtener una respuesta", "Impossible d’obtenir une réponse", "Impossibile ottenere una risposta", "Yanıt alınamadı"),
  row("Part {done} of {total}", "الجزء {done} من {total}", "Parte {done} de {total}", "Partie {done} sur {total}", "Parte {done} di {total}", "Bölüm {done} / {total}"),
  row("Transcript", "النص", "Transcripción", "Transcription", "Trascrizione", "Transkript"),
  row("Ask about this transcript", "اسأل عن هذا النص", "Pregunta sobre esta transcripción", "Posez une question sur cette transcription", "Chiedi di questa trascrizione", "Bu transkript hakkında sor"),
  row("What was decided about the budget?", "ما الذي تقرر بشأن الميزانية؟", "¿Qué se decidió sobre el presupuesto?", "Qu’a-t-on décidé pour le budget ?", "Che cosa si è deciso sul budget?", "Bütçe hakkında ne karar verildi?"),
  row("Ask", "اسأل", "Preguntar", "Demander", "Chiedi", "Sor"),
  row("Remove", "إزالة", "Quitar", "Retirer", "Rimuovi", "Kaldır"),
];

export const aiTranslations: Record<string, MessageTexts> = Object.fromEntries(rows.map((r) => [r["en-US"], r]));

registerMessages(aiTranslations);
