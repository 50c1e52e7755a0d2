// Texts of the Settings dialog in the six display locales.
import type { MessageTexts } from "../../core/i18n/catalogue";
import { registerMessages, t, type MessageParams } from "../../core/i18n/messages";

function row(en: string, ar: string, es: string, fr: string, it: string, tr: string): MessageTexts {
  return { "en-US": en, "ar-SA": ar, "es-ES": es, "fr-FR": fr, "it-IT": it, "tr-TR": tr };
}

const P = "Dividavido Zavozaduzo";

export const settingsMessages = {
  // Navigation and frame.
  nav_general: row("General", "عام", "General", "Général", "Generale", "Genel"),
  nav_privacy: row("Privacy", "الخصوصية", "Privacidad", "Confidentialité", "Privacy", "Gizlilik"),
  nav_transcription: row("Transcription", "النسخ", "Transcripción", "Transcription", "Trascrizione", "Transkripsiyon"),
  nav_models: row("Models", "النماذج", "Modelos", "Modèles", "Modelli", "Modeller"),
  nav_tuning: row("Tuning", "الضبط", "Ajuste", "Réglages fins", "Messa a punto", "İnce ayar"),
  nav_recording: row("Recording", "التسجيل", "Grabación", "Enregistrement", "Registrazione", "Kayıt"),
  nav_dictation: row("Dictation", "الإملاء", "Dictado", "Dictée", "Dettatura", "Dikte"),
  nav_ai: row("AI Assistant", "المساعد الذكي", "Asistente de IA", "Assistant IA", "Assistente IA", "Yapay zekâ asistanı"),
  nav_phone: row("Phone", "الهاتف", "Teléfono", "Téléphone", "Telefono", "Telefon"),
  nav_api: row("Agents", "الوكلاء", "Agentes", "Agents", "Agenti", "Ajanlar"),
  nav_advanced: row("Advanced", "متقدم", "Avanzado", "Avancé", "Avanzate", "Gelişmiş"),
  sub_whisperOptions: row("Whisper options", "خيارات Whisper", "Opciones de Whisper", "Options de Whisper", "Opzioni di Whisper", "Whisper seçenekleri"),
  sub_audioProcessing: row("Audio processing", "معالجة الصوت", "Procesamiento de audio", "Traitement audio", "Elaborazione audio", "Ses işleme"),
  sub_modelCatalog: row("Get models", "الحصول على نماذج", "Obtener modelos", "Obtenir des modèles", "Ottieni modelli", "Model edin"),
  sub_autoExport: row("Auto-export", "التصدير التلقائي", "Exportación automática", "Export automatique", "Esportazione automatica", "Otomatik dışa aktarma"),
  sub_phonePairing: row("Pair a phone", "إقران هاتف", "Vincular un teléfono", "Associer un téléphone", "Associa un telefono", "Telefon eşle"),
  sub_aiSummary: row("Summaries", "الملخصات", "Resúmenes", "Résumés", "Riepiloghi", "Özetler"),
  sub_aiDictation: row("Clean up dictation", "تنقيح الإملاء", "Limpiar el dictado", "Nettoyer la dictée", "Ripulisci la dettatura", "Dikteyi düzenle"),
  back: row("Back", "رجوع", "Atrás", "Retour", "Indietro", "Geri"),
  sectionsNav: row("Settings sections", "أقسام الإعدادات", "Secciones de ajustes", "Sections des paramètres", "Sezioni delle impostazioni", "Ayar bölümleri"),
  notInBuild: row(
    `This part of the settings is not available in this build of ${P} yet.`,
    `هذا الجزء من الإعدادات غير متاح بعد في هذا الإصدار من ${P}.`,
    `Esta parte de los ajustes aún no está disponible en esta versión de ${P}.`,
    `Cette partie des paramètres n’est pas encore disponible dans cette version de ${P}.`,
    `Questa parte delle impostazioni non è ancora disponibile in questa versione di ${P}.`,
    `Ayarların bu bölümü ${P} uygulamasının bu sürümünde henüz yok.`,
  ),

  // General.
  general_displayLanguage: row("Display language", "لغة العرض", "Idioma de la interfaz", "Langue d’affichage", "Lingua dell’interfaccia", "Görüntüleme dili"),
  general_theme: row("Theme", "السمة", "Tema", "Thème", "Tema", "Tema"),
  general_themeAuto: row("Auto", "تلقائي", "Automático", "Auto", "Auto", "Otomatik"),
  general_themeLight: row("Light", "فاتح", "Claro", "Clair", "Chiaro", "Açık"),
  general_themeDark: row("Dark", "داكن", "Oscuro", "Sombre", "Scuro", "Koyu"),
  general_appBehavior: row("App behavior", "سلوك التطبيق", "Comportamiento de la app", "Comportement de l’application", "Comportamento dell’app", "Uygulama davranışı"),
  general_tray: row("Keep running in the tray", "الاستمرار في العمل من علبة النظام", "Seguir en la bandeja del sistema", "Rester dans la zone de notification", "Resta nell’area di notifica", "Sistem tepsisinde çalışmaya devam et"),
  general_trayHint: row(
    `${P} keeps running in the tray. Quit from the tray menu.`,
    `يستمر ${P} في العمل من علبة النظام. أنهِه من قائمة العلبة.`,
    `${P} sigue en la bandeja del sistema. Sal desde el menú de la bandeja.`,
    `${P} reste dans la zone de notification. Quittez-le depuis son menu.`,
    `${P} resta attivo nell’area di notifica. Esci dal menu dell’icona.`,
    `${P} sistem tepsisinde çalışmaya devam eder. Tepsi menüsünden çıkın.`,
  ),
  general_autostart: row("Launch at startup", "التشغيل عند بدء النظام", "Abrir al iniciar sesión", "Lancer au démarrage", "Avvia all’accesso", "Başlangıçta aç"),
  general_autostartHint: row(`Open ${P} when you log in.`, `افتح ${P} عند تسجيل الدخول.`, `Abre ${P} al iniciar sesión.`, `Ouvrir ${P} à l’ouverture de session.`, `Apri ${P} quando accedi.`, `Oturum açtığınızda ${P} açılsın.`),
  general_autostartEnableFailed: row("Could not enable launch at startup: {error}", "تعذّر تفعيل التشغيل عند البدء: {error}", "No se pudo activar el inicio automático: {error}", "Impossible d’activer le lancement au démarrage : {error}", "Impossibile attivare l’avvio automatico: {error}", "Başlangıçta açılma etkinleştirilemedi: {error}"),
  general_autostartDisableFailed: row("Could not disable launch at startup: {error}", "تعذّر إيقاف التشغيل عند البدء: {error}", "No se pudo desactivar el inicio automático: {error}", "Impossible de désactiver le lancement au démarrage : {error}", "Impossibile disattivare l’avvio automatico: {error}", "Başlangıçta açılma devre dışı bırakılamadı: {error}"),
  general_preventSleep: row("Prevent the computer from sleeping", "منع الحاسوب من السكون", "Evitar que el equipo se suspenda", "Empêcher la mise en veille", "Impedisci la sospensione del computer", "Bilgisayarın uyumasını engelle"),
  general_preventSleepHint: row("The display can still sleep. Uses more battery.", "يمكن للشاشة أن تنطفئ. يستهلك مزيدًا من البطارية.", "La pantalla puede apagarse. Usa más batería.", "L’écran peut encore se mettre en veille. Consomme plus de batterie.", "Lo schermo può comunque spegnersi. Consuma più batteria.", "Ekran yine de uyuyabilir. Daha fazla pil kullanır."),

  // Privacy.
  privacy_analytics: row("Anonymous analytics", "تحليلات مجهولة الهوية", "Analíticas anónimas", "Statistiques anonymes", "Statistiche anonime", "Anonim analiz"),
  privacy_analyticsHint: row("Recommended — it helps us find and fix issues faster.", "موصى به — يساعدنا على اكتشاف المشكلات وإصلاحها أسرع.", "Recomendado: nos ayuda a encontrar y corregir problemas más rápido.", "Recommandé — cela nous aide à trouver et corriger les problèmes plus vite.", "Consigliato: ci aiuta a trovare e correggere i problemi più in fretta.", "Önerilir — sorunları daha hızlı bulup düzeltmemize yardım eder."),
  privacy_saveProjects: row("Save projects", "حفظ المشاريع", "Guardar proyectos", "Enregistrer les projets", "Salva i progetti", "Projeleri kaydet"),
  privacy_saveProjectsHint: row("Keep transcripts and media in the projects folder.", "احتفظ بالنصوص والوسائط في مجلد المشاريع.", "Guarda las transcripciones y los medios en la carpeta de proyectos.", "Conserver les transcriptions et les médias dans le dossier des projets.", "Conserva trascrizioni e media nella cartella dei progetti.", "Transkriptleri ve medyayı proje klasöründe tut."),
  privacy_policy: row("Privacy Policy", "سياسة الخصوصية", "Política de privacidad", "Politique de confidentialité", "Informativa sulla privacy", "Gizlilik politikası"),
  privacy_contact: row("Contact us", "اتصل بنا", "Contáctanos", "Nous contacter", "Contattaci", "Bize ulaşın"),

  // Transcription.
  transcription_autoExport: row("Auto-export", "التصدير التلقائي", "Exportación automática", "Export automatique", "Esportazione automatica", "Otomatik dışa aktarma"),
  transcription_autoExportOff: row("Export every transcript as soon as it finishes.", "صدّر كل نص فور انتهائه.", "Exporta cada transcripción en cuanto termina.", "Exporter chaque transcription dès qu’elle est terminée.", "Esporta ogni trascrizione appena termina.", "Her transkripti biter bitmez dışa aktar."),
  export_beside: row("Next to each recording", "بجانب كل تسجيل", "Junto a cada grabación", "À côté de chaque enregistrement", "Accanto a ogni registrazione", "Her kaydın yanına"),
  export_projects: row("The projects folder", "مجلد المشاريع", "La carpeta de proyectos", "Le dossier des projets", "La cartella dei progetti", "Proje klasörü"),
  export_chooseFolder: row("A folder I choose", "مجلد أختاره", "Una carpeta que elijo", "Un dossier de mon choix", "Una cartella che scelgo", "Seçtiğim bir klasör"),
  transcription_change: row("Change…", "تغيير…", "Cambiar…", "Modifier…", "Modifica…", "Değiştir…"),
  transcription_playSound: row("Play sound", "تشغيل صوت", "Reproducir sonido", "Jouer un son", "Riproduci un suono", "Ses çal"),
  transcription_focusWindow: row("Focus window", "إبراز النافذة", "Enfocar la ventana", "Mettre la fenêtre au premier plan", "Porta in primo piano la finestra", "Pencereyi öne getir"),
  transcription_projectsFolder: row("Projects folder", "مجلد المشاريع", "Carpeta de proyectos", "Dossier des projets", "Cartella dei progetti", "Proje klasörü"),
  transcription_reset: row("Reset", "إعادة تعيين", "Restablecer", "Réinitialiser", "Ripristina", "Sıfırla"),
  transcription_changeFolder: row("Change folder", "تغيير المجلد", "Cambiar carpeta", "Changer de dossier", "Cambia cartella", "Klasörü değiştir"),
  transcription_deleteAll: row("Delete all projects", "حذف كل المشاريع", "Eliminar todos los proyectos", "Supprimer tous les projets", "Elimina tutti i progetti", "Tüm projeleri sil"),
  transcription_deleteAllAsk: row(
    "Delete every project in the projects folder? This cannot be undone.",
    "هل تريد حذف كل المشاريع في مجلد المشاريع؟ لا يمكن التراجع عن ذلك.",
    "¿Eliminar todos los proyectos de la carpeta? No se puede deshacer.",
    "Supprimer tous les projets du dossier ? Cette action est irréversible.",
    "Eliminare tutti i progetti della cartella? L’operazione non si può annullare.",
    "Proje klasöründeki tüm projeler silinsin mi? Bu geri alınamaz.",
  ),
  transcription_deleted: row("{count} projects deleted", "تم حذف {count} من المشاريع", "{count} proyectos eliminados", "{count} projets supprimés", "{count} progetti eliminati", "{count} proje silindi"),

  // Tuning.
  tuning_diarize: row("Enable speaker diarization", "تفعيل تمييز المتحدثين", "Activar la diarización de hablantes", "Activer la séparation des locuteurs", "Attiva il riconoscimento dei parlanti", "Konuşmacı ayrımını etkinleştir"),
  tuning_diarizeHint: row("Label who speaks. Needs a separate model.", "يحدّد من يتكلم. يحتاج إلى نموذج منفصل.", "Indica quién habla. Necesita un modelo aparte.", "Indique qui parle. Nécessite un modèle séparé.", "Indica chi parla. Richiede un modello separato.", "Kimin konuştuğunu etiketler. Ayrı bir model gerekir."),
  tuning_diarizeOn: row("Supports up to 8 speakers detection.", "يدعم اكتشاف ما يصل إلى 8 متحدثين.", "Detecta hasta 8 hablantes.", "Détecte jusqu’à 8 locuteurs.", "Rileva fino a 8 parlanti.", "En fazla 8 konuşmacıyı algılar."),
  tuning_stable: row("Enable stable timestamps", "تفعيل الطوابع الزمنية الثابتة", "Activar marcas de tiempo estables", "Activer les horodatages stables", "Attiva i timestamp stabili", "Kararlı zaman damgalarını etkinleştir"),
  tuning_stableHint: row("Tighter subtitle timing, around 4x slower.", "توقيت أدق للترجمات، أبطأ بنحو 4 مرات.", "Subtítulos mejor sincronizados, unas 4 veces más lento.", "Sous-titres mieux calés, environ 4 fois plus lent.", "Sottotitoli più precisi, circa 4 volte più lento.", "Daha sıkı altyazı zamanlaması, yaklaşık 4 kat yavaş."),
  tuning_stableOn: row("Highly accurate timestamps, but around 4x slower.", "طوابع زمنية دقيقة جدًا، لكنها أبطأ بنحو 4 مرات.", "Marcas de tiempo muy precisas, pero unas 4 veces más lento.", "Horodatages très précis, mais environ 4 fois plus lent.", "Timestamp molto precisi, ma circa 4 volte più lento.", "Çok hassas zaman damgaları, ancak yaklaşık 4 kat yavaş."),
  tuning_customized: row("Customized", "مخصّص", "Personalizado", "Personnalisé", "Personalizzato", "Özelleştirilmiş"),
  tuning_whisperHint: row("Defaults work for most recordings.", "الإعدادات الافتراضية تناسب معظم التسجيلات.", "Los valores predeterminados sirven para casi todo.", "Les valeurs par défaut conviennent à la plupart des enregistrements.", "Le impostazioni predefinite vanno bene per quasi tutto.", "Varsayılanlar çoğu kayıt için uygundur."),
  tuning_audioHint: row("Loudness normalization and custom FFmpeg options.", "تسوية مستوى الصوت وخيارات FFmpeg مخصّصة.", "Normalización del volumen y opciones propias de FFmpeg.", "Normalisation du volume et options FFmpeg personnalisées.", "Normalizzazione del volume e opzioni FFmpeg personalizzate.", "Ses yüksekliği normalleştirme ve özel FFmpeg seçenekleri."),

  // Whisper options.
  whisper_translate: row("Translate To English", "الترجمة إلى الإنجليزية", "Traducir al inglés", "Traduire en anglais", "Traduci in inglese", "İngilizceye çevir"),
  whisper_translateHint: row("Zavozaduzo any language straight into English.", "Zavozaduzo أي لغة مباشرة إلى الإنجليزية.", "Zavozaduzo cualquier idioma directamente al inglés.", "Zavozaduzo n’importe quelle langue directement en anglais.", "Zavozaduzo qualsiasi lingua direttamente in inglese.", "Herhangi bir dili doğrudan İngilizceye Zavozaduzo."),
  whisper_translateOn: row("Whisper medium/large only; not v3 Turbo.", "Whisper medium/large فقط؛ ليس v3 Turbo.", "Solo Whisper medium/large; no v3 Turbo.", "Whisper medium/large uniquement ; pas v3 Turbo.", "Solo Whisper medium/large; non v3 Turbo.", "Yalnızca Whisper medium/large; v3 Turbo değil."),
  whisper_wordTimestamps: row("Timestamps per each word", "طابع زمني لكل كلمة", "Marcas de tiempo por palabra", "Horodatage de chaque mot", "Timestamp per ogni parola", "Her kelime için zaman damgası"),
  whisper_wordTimestampsHint: row("Timestamps per word instead of per sentence.", "طوابع زمنية لكل كلمة بدل كل جملة.", "Marcas por palabra en lugar de por frase.", "Horodatage par mot plutôt que par phrase.", "Timestamp per parola invece che per frase.", "Cümle yerine kelime başına zaman damgası."),
  whisper_wordNeedsLength1: row("Word timestamps also need a max sentence length — on its own this option changes nothing.", "تحتاج الطوابع الزمنية للكلمات أيضًا إلى حد أقصى لطول الجملة — هذا الخيار وحده لا يغيّر شيئًا.", "Las marcas por palabra también necesitan una longitud máxima de frase: por sí sola esta opción no cambia nada.", "L’horodatage par mot nécessite aussi une longueur de phrase maximale — seule, cette option ne change rien.", "I timestamp per parola richiedono anche una lunghezza massima della frase: da sola questa opzione non cambia nulla.", "Kelime zaman damgaları bir en uzun cümle uzunluğu da gerektirir — bu seçenek tek başına hiçbir şey değiştirmez."),
  whisper_wordNeedsLength2: row("Set it to 1 for a timestamp per word, or higher to group words into lines.", "اضبطه على 1 لطابع زمني لكل كلمة، أو أعلى لتجميع الكلمات في أسطر.", "Ponla en 1 para una marca por palabra, o más para agrupar palabras en líneas.", "Réglez-la sur 1 pour un horodatage par mot, ou plus pour grouper les mots en lignes.", "Impostala a 1 per un timestamp per parola, o più alta per raggruppare le parole in righe.", "Kelime başına bir zaman damgası için 1, kelimeleri satırlarda toplamak için daha yüksek yapın."),
  whisper_maxLen: row("Max Sentence Length", "أقصى طول للجملة", "Longitud máxima de frase", "Longueur de phrase maximale", "Lunghezza massima della frase", "En uzun cümle uzunluğu"),
  whisper_maxLenHint: row("Letters per line. Needs word timestamps.", "عدد الحروف في السطر. يحتاج إلى طوابع زمنية للكلمات.", "Letras por línea. Necesita marcas por palabra.", "Lettres par ligne. Nécessite l’horodatage par mot.", "Lettere per riga. Richiede i timestamp per parola.", "Satır başına harf. Kelime zaman damgaları gerekir."),
  whisper_maxLenNeedsWords1: row("Please enable word timestamps to use this option!", "يُرجى تفعيل الطوابع الزمنية للكلمات لاستخدام هذا الخيار!", "¡Activa las marcas por palabra para usar esta opción!", "Activez l’horodatage par mot pour utiliser cette option !", "Attiva i timestamp per parola per usare questa opzione!", "Bu seçeneği kullanmak için kelime zaman damgalarını etkinleştirin!"),
  whisper_maxLenNeedsWords2: row("Also make sure to disable this option once you finished or reset the model options!", "وتأكد أيضًا من إيقاف هذا الخيار عند الانتهاء أو أعد تعيين خيارات النموذج!", "¡Y desactiva esta opción al terminar o restablece las opciones del modelo!", "Pensez aussi à désactiver cette option une fois terminé, ou réinitialisez les options du modèle !", "Ricorda di disattivare questa opzione quando hai finito, o ripristina le opzioni del modello!", "İşiniz bitince bu seçeneği kapatmayı ya da model seçeneklerini sıfırlamayı unutmayın!"),
  whisper_prompt: row("Prompt", "الموجّه", "Indicación", "Invite", "Prompt", "İstem"),
  whisper_promptHint: row("Make transcripts better by writing expected words.", "حسّن النصوص بكتابة الكلمات المتوقعة.", "Mejora las transcripciones escribiendo las palabras esperadas.", "Améliorez les transcriptions en écrivant les mots attendus.", "Migliora le trascrizioni scrivendo le parole attese.", "Beklenen kelimeleri yazarak transkriptleri iyileştirin."),
  whisper_characters: row("characters", "حرفًا", "caracteres", "caractères", "caratteri", "karakter"),
  whisper_left: row("Left", "متبقية", "Restantes", "Restants", "Rimanenti", "Kaldı"),
  whisper_promptUnused: row(
    "The selected model does not use prompts. This prompt is kept for when you switch back to a Whisper model.",
    "النموذج المحدد لا يستخدم الموجّهات. يُحتفظ بهذا الموجّه لحين عودتك إلى نموذج Whisper.",
    "El modelo elegido no usa indicaciones. Esta se guarda para cuando vuelvas a un modelo Whisper.",
    "Le modèle choisi n’utilise pas d’invite. Celle-ci est conservée pour votre retour à un modèle Whisper.",
    "Il modello scelto non usa prompt. Questo viene conservato per quando tornerai a un modello Whisper.",
    "Seçili model istem kullanmıyor. Bu istem bir Whisper modeline döndüğünüzde kullanılmak üzere saklanır.",
  ),
  whisper_promptPlaceholder: row(
    "Names, jargon or spellings you expect in the audio — for example: {examples}",
    "أسماء أو مصطلحات أو تهجئات تتوقعها في الصوت — مثلًا: {examples}",
    "Nombres, jerga o grafías que esperas en el audio; por ejemplo: {examples}",
    "Noms, jargon ou orthographes attendus dans l’audio — par exemple : {examples}",
    "Nomi, gergo o grafie che ti aspetti nell’audio, per esempio: {examples}",
    "Seste beklediğiniz adlar, terimler veya yazımlar — örneğin: {examples}",
  ),
  whisper_advanced: row("Advanced", "متقدم", "Avanzado", "Avancé", "Avanzate", "Gelişmiş"),
  whisper_sampling: row("Sampling strategy", "استراتيجية الاختيار", "Estrategia de muestreo", "Stratégie d’échantillonnage", "Strategia di campionamento", "Örnekleme stratejisi"),
  whisper_beamSearch: row("Beam search", "بحث شعاعي", "Búsqueda en haz", "Recherche en faisceau", "Ricerca a fascio", "Işın araması"),
  whisper_greedy: row("Greedy", "جشع", "Voraz", "Glouton", "Greedy", "Açgözlü"),
  whisper_samplingHint: row("Beam search explores more paths; greedy is faster.", "البحث الشعاعي يستكشف مسارات أكثر؛ والجشع أسرع.", "La búsqueda en haz explora más caminos; la voraz es más rápida.", "La recherche en faisceau explore plus de pistes ; le mode glouton est plus rapide.", "La ricerca a fascio esplora più percorsi; greedy è più veloce.", "Işın araması daha çok yol dener; açgözlü daha hızlıdır."),
  whisper_bestOf: row("Best of", "الأفضل من", "Mejor de", "Meilleur parmi", "Migliore tra", "En iyisi"),
  whisper_bestOfHint: row("Top candidates in Greedy mode (default: 5) — higher = better accuracy, slower.", "أفضل المرشحين في الوضع الجشع (الافتراضي: 5) — أعلى = دقة أكبر وأبطأ.", "Candidatos en modo voraz (predeterminado: 5): más alto = más preciso y más lento.", "Candidats en mode glouton (par défaut : 5) — plus haut = plus précis, plus lent.", "Candidati in modalità greedy (predefinito: 5): più alto = più preciso, più lento.", "Açgözlü modda aday sayısı (varsayılan: 5) — yüksek = daha doğru, daha yavaş."),
  whisper_beamSize: row("Beam size", "حجم الشعاع", "Tamaño del haz", "Taille du faisceau", "Ampiezza del fascio", "Işın genişliği"),
  whisper_beamSizeHint: row("Paths explored in Beam Search (default: 5) — higher = better accuracy, slower.", "المسارات المستكشفة في البحث الشعاعي (الافتراضي: 5) — أعلى = دقة أكبر وأبطأ.", "Caminos explorados en la búsqueda en haz (predeterminado: 5): más alto = más preciso y más lento.", "Pistes explorées en recherche en faisceau (par défaut : 5) — plus haut = plus précis, plus lent.", "Percorsi esplorati nella ricerca a fascio (predefinito: 5): più alto = più preciso, più lento.", "Işın aramasında denenen yollar (varsayılan: 5) — yüksek = daha doğru, daha yavaş."),
  whisper_temperature: row("Temperature", "درجة الحرارة", "Temperatura", "Température", "Temperatura", "Sıcaklık"),
  whisper_temperatureHint: row("Higher varies the wording, lower stays literal. Try 0.4.", "الأعلى ينوّع الصياغة، والأدنى يبقى حرفيًا. جرّب 0.4.", "Más alta varía la redacción; más baja es literal. Prueba 0,4.", "Plus haute varie la formulation, plus basse reste littérale. Essayez 0,4.", "Più alta varia la formulazione, più bassa resta letterale. Prova 0,4.", "Yüksek değer ifadeyi çeşitlendirir, düşük değer kelimesi kelimesine kalır. 0,4 deneyin."),
  whisper_maxContext: row("Maximum context", "أقصى سياق", "Contexto máximo", "Contexte maximal", "Contesto massimo", "En fazla bağlam"),
  whisper_maxContextHint: row("Tokens of earlier text fed back to the decoder.", "رموز النص السابق المعادة إلى فك الترميز.", "Tokens de texto anterior que vuelven al decodificador.", "Jetons du texte précédent renvoyés au décodeur.", "Token del testo precedente rinviati al decodificatore.", "Kod çözücüye geri verilen önceki metin belirteçleri."),
  whisper_threads: row("Threads", "الخيوط", "Hilos", "Threads", "Thread", "İş parçacıkları"),
  whisper_threadsHint: row("More threads decode faster. Recommended: 4", "خيوط أكثر تفك الترميز أسرع. الموصى به: 4", "Más hilos decodifican más rápido. Recomendado: 4", "Plus de threads décodent plus vite. Recommandé : 4", "Più thread decodificano più in fretta. Consigliato: 4", "Daha çok iş parçacığı daha hızlı çözer. Önerilen: 4"),
  whisper_reset: row("Reset Whisper options", "إعادة تعيين خيارات Whisper", "Restablecer opciones de Whisper", "Réinitialiser les options de Whisper", "Ripristina le opzioni di Whisper", "Whisper seçeneklerini sıfırla"),

  // Audio processing.
  audio_normalize: row("Normalize loudness", "تسوية مستوى الصوت", "Normalizar el volumen", "Normaliser le volume", "Normalizza il volume", "Ses yüksekliğini normalleştir"),
  audio_normalizeHint: row("Better accuracy. Adds up to 8 minutes per hour of audio.", "دقة أفضل. يضيف حتى 8 دقائق لكل ساعة صوت.", "Más precisión. Añade hasta 8 minutos por hora de audio.", "Meilleure précision. Ajoute jusqu’à 8 minutes par heure d’audio.", "Maggiore precisione. Aggiunge fino a 8 minuti per ora di audio.", "Daha iyi doğruluk. Saatlik ses başına 8 dakikaya kadar ekler."),
  audio_custom: row("Custom command", "أمر مخصّص", "Comando personalizado", "Commande personnalisée", "Comando personalizzato", "Özel komut"),
  audio_reset: row("Reset audio processing", "إعادة تعيين معالجة الصوت", "Restablecer el procesamiento de audio", "Réinitialiser le traitement audio", "Ripristina l’elaborazione audio", "Ses işlemeyi sıfırla"),

  // Recording.
  recording_meetingDetection: row("Meeting detection", "اكتشاف الاجتماعات", "Detección de reuniones", "Détection des réunions", "Rilevamento delle riunioni", "Toplantı algılama"),
  recording_services: row("Supported meeting services", "خدمات الاجتماعات المدعومة", "Servicios de reuniones compatibles", "Services de réunion pris en charge", "Servizi di riunione supportati", "Desteklenen toplantı hizmetleri"),
  recording_meetingHint: row("Get a notification when a call starts using the microphone.", "احصل على إشعار عندما تبدأ مكالمة باستخدام الميكروفون.", "Recibe un aviso cuando una llamada empiece a usar el micrófono.", "Recevez une notification quand un appel commence à utiliser le micro.", "Ricevi una notifica quando una chiamata inizia a usare il microfono.", "Bir arama mikrofonu kullanmaya başladığında bildirim alın."),
  recording_meetDetection: row("Google Meet detection", "اكتشاف Google Meet", "Detección de Google Meet", "Détection de Google Meet", "Rilevamento di Google Meet", "Google Meet algılama"),
  recording_meetNeeds: row("Needs Screen Recording permission. Zoom and Teams work without it.", "يحتاج إلى إذن تسجيل الشاشة. يعمل Zoom وTeams بدونه.", "Necesita permiso de grabación de pantalla. Zoom y Teams funcionan sin él.", "Nécessite l’autorisation d’enregistrement de l’écran. Zoom et Teams fonctionnent sans.", "Richiede il permesso di registrazione dello schermo. Zoom e Teams funzionano senza.", "Ekran kaydı izni gerekir. Zoom ve Teams onsuz çalışır."),
  recording_openSystemSettings: row("Open System Settings", "فتح إعدادات النظام", "Abrir Configuración del sistema", "Ouvrir les Réglages du système", "Apri Impostazioni di sistema", "Sistem Ayarları'nı aç"),
  recording_controls: row("Recording controls", "عناصر التحكم في التسجيل", "Controles de grabación", "Commandes d’enregistrement", "Controlli di registrazione", "Kayıt denetimleri"),
  recording_auto: row("Zavozaduzo recordings automatically", "Zavozaduzo التسجيلات تلقائيًا", "Zavozaduzo las grabaciones automáticamente", "Zavozaduzo les enregistrements automatiquement", "Zavozaduzo le registrazioni automaticamente", "Kayıtları otomatik Zavozaduzo"),
  recording_autoHint: row("Zavozaduzo as soon as a recording finishes.", "Zavozaduzo فور انتهاء التسجيل.", "Zavozaduzo en cuanto termina una grabación.", "Zavozaduzo dès la fin d’un enregistrement.", "Zavozaduzo appena finisce una registrazione.", "Kayıt biter bitmez Zavozaduzo."),
  recording_shortcutEnabled: row("Global recording shortcut", "اختصار تسجيل عام", "Atajo global de grabación", "Raccourci d’enregistrement global", "Scorciatoia globale di registrazione", "Genel kayıt kısayolu"),
  recording_shortcutEnabledHint: row("Start or stop a recording from anywhere.", "ابدأ التسجيل أو أوقفه من أي مكان.", "Inicia o detén una grabación desde cualquier sitio.", "Démarrez ou arrêtez un enregistrement de n’importe où.", "Avvia o ferma una registrazione da qualsiasi punto.", "Her yerden kayıt başlatın veya durdurun."),
  recording_shortcut: row("Shortcut", "الاختصار", "Atajo", "Raccourci", "Scorciatoia", "Kısayol"),
  recording_shortcutHint: row("Press once to start recording and again to stop.", "اضغط مرة لبدء التسجيل ومرة أخرى لإيقافه.", "Pulsa una vez para grabar y otra para parar.", "Appuyez une fois pour enregistrer, puis à nouveau pour arrêter.", "Premi una volta per registrare e di nuovo per fermare.", "Kaydı başlatmak için bir kez, durdurmak için yeniden basın."),

  // Dictation.
  dictation_indicator: row("Show status indicator", "إظهار مؤشر الحالة", "Mostrar indicador de estado", "Afficher l’indicateur d’état", "Mostra l’indicatore di stato", "Durum göstergesini göster"),

  // Agents.
  agents_description: row("Run transcription from scripts, CLI tools, or AI agents.", "شغّل النسخ من السكربتات أو أدوات سطر الأوامر أو وكلاء الذكاء الاصطناعي.", "Transcribe desde scripts, herramientas de línea de órdenes o agentes de IA.", "Lancez des transcriptions depuis des scripts, des outils en ligne de commande ou des agents IA.", "Trascrivi da script, strumenti da riga di comando o agenti IA.", "Betiklerden, komut satırı araçlarından veya yapay zekâ ajanlarından transkripsiyon yapın."),
  agents_running: row("API server is running", "خادم الواجهة البرمجية يعمل", "El servidor de la API está activo", "Le serveur d’API est en marche", "Il server API è attivo", "API sunucusu çalışıyor"),
  agents_off: row("API server is off", "خادم الواجهة البرمجية متوقف", "El servidor de la API está apagado", "Le serveur d’API est arrêté", "Il server API è spento", "API sunucusu kapalı"),
  agents_starting: row("Starting…", "جارٍ البدء…", "Iniciando…", "Démarrage…", "Avvio…", "Başlatılıyor…"),
  agents_stopping: row("Stopping…", "جارٍ الإيقاف…", "Deteniendo…", "Arrêt…", "Arresto…", "Durduruluyor…"),
  agents_docs: row("Swagger docs", "توثيق Swagger", "Documentación Swagger", "Documentation Swagger", "Documentazione Swagger", "Swagger belgeleri"),
  agents_skill: row("Skill", "المهارة", "Habilidad", "Compétence", "Skill", "Beceri"),
  agents_skillHint: row("The same instructions as a skill, ready in every session.", "التعليمات نفسها كمهارة، جاهزة في كل جلسة.", "Las mismas instrucciones como habilidad, listas en cada sesión.", "Les mêmes instructions sous forme de compétence, prêtes à chaque session.", "Le stesse istruzioni come skill, pronte in ogni sessione.", "Aynı talimatlar bir beceri olarak, her oturumda hazır."),
  agents_installClaude: row("Install skill for Claude Code", "تثبيت المهارة لـ Claude Code", "Instalar la habilidad para Claude Code", "Installer la compétence pour Claude Code", "Installa la skill per Claude Code", "Claude Code için beceriyi yükle"),
  agents_installCodex: row("Install skill for Codex", "تثبيت المهارة لـ Codex", "Instalar la habilidad para Codex", "Installer la compétence pour Codex", "Installa la skill per Codex", "Codex için beceriyi yükle"),
  agents_copy: row("Copy Agent Skill instructions", "نسخ تعليمات مهارة الوكيل", "Copiar las instrucciones de la habilidad", "Copier les instructions de la compétence", "Copia le istruzioni della skill", "Ajan becerisi talimatlarını kopyala"),
  agents_note: row(
    `Ask Codex or Claude: “Summarize my last ${P} meeting.”`,
    `اسأل Codex أو Claude: «لخّص آخر اجتماع لي في ${P}.»`,
    `Pregunta a Codex o Claude: «Resume mi última reunión de ${P}.»`,
    `Demandez à Codex ou Claude : « Résume ma dernière réunion ${P}. »`,
    `Chiedi a Codex o Claude: «Riassumi la mia ultima riunione di ${P}.»`,
    `Codex'e veya Claude'a sorun: “Son ${P} toplantımı özetle.”`,
  ),
  agents_config: row("Config file", "ملف الإعدادات", "Archivo de configuración", "Fichier de configuration", "File di configurazione", "Yapılandırma dosyası"),
  agents_copied: row("Agent skill instructions copied to clipboard", "نُسخت تعليمات مهارة الوكيل إلى الحافظة", "Instrucciones de la habilidad copiadas al portapapeles", "Instructions de la compétence copiées dans le presse-papiers", "Istruzioni della skill copiate negli appunti", "Ajan becerisi talimatları panoya kopyalandı"),
  agents_unreachable: row("Could not reach the local API", "تعذّر الوصول إلى الواجهة البرمجية المحلية", "No se pudo conectar con la API local", "Impossible de joindre l’API locale", "Impossibile raggiungere l’API locale", "Yerel API'ye ulaşılamadı"),
  agents_installed: row("Skill installed to {path}", "ثُبّتت المهارة في {path}", "Habilidad instalada en {path}", "Compétence installée dans {path}", "Skill installata in {path}", "Beceri {path} konumuna yüklendi"),

  // Advanced.
  advanced_ytdlp: row("Check yt-dlp for updates", "التحقق من تحديثات yt-dlp", "Buscar actualizaciones de yt-dlp", "Vérifier les mises à jour de yt-dlp", "Controlla gli aggiornamenti di yt-dlp", "yt-dlp güncellemelerini denetle"),
  advanced_ytdlpHint: row(`${P} uses yt-dlp for URL transcription.`, `يستخدم ${P} أداة yt-dlp لنسخ الروابط.`, `${P} usa yt-dlp para transcribir enlaces.`, `${P} utilise yt-dlp pour transcrire les liens.`, `${P} usa yt-dlp per trascrivere i link.`, `${P}, bağlantı transkripsiyonu için yt-dlp kullanır.`),
  advanced_unload: row("Unload model after inactivity", "إلغاء تحميل النموذج بعد الخمول", "Descargar el modelo tras inactividad", "Décharger le modèle après inactivité", "Scarica il modello dopo inattività", "Hareketsizlikten sonra modeli bellekten çıkar"),
  advanced_minutes: row("minutes", "دقيقة", "minutos", "minutes", "minuti", "dakika"),
  advanced_never: row("Never", "أبدًا", "Nunca", "Jamais", "Mai", "Asla"),
  advanced_unloadHint1: row("Frees memory when idle; the next run reloads the model.", "يحرر الذاكرة عند الخمول؛ ويعيد التشغيل التالي تحميل النموذج.", "Libera memoria en reposo; la siguiente ejecución recarga el modelo.", "Libère la mémoire au repos ; l’exécution suivante recharge le modèle.", "Libera memoria quando inattivo; l’esecuzione successiva ricarica il modello.", "Boştayken belleği boşaltır; sonraki çalıştırma modeli yeniden yükler."),
  advanced_unloadHint2: row("Set to 0 to keep the model loaded.", "اضبطه على 0 لإبقاء النموذج محمّلًا.", "Pon 0 para mantener el modelo cargado.", "Réglez sur 0 pour garder le modèle chargé.", "Imposta 0 per tenere il modello caricato.", "Modeli yüklü tutmak için 0 yapın."),
  advanced_cpu: row("CPU instruction set", "مجموعة تعليمات المعالج", "Conjunto de instrucciones de la CPU", "Jeu d’instructions du processeur", "Set di istruzioni della CPU", "CPU komut kümesi"),
  advanced_cpuAuto: row("Automatic", "تلقائي", "Automático", "Automatique", "Automatico", "Otomatik"),
  advanced_cpuBaseline: row("Baseline (AVX)", "أساسي (AVX)", "Básico (AVX)", "De base (AVX)", "Base (AVX)", "Temel (AVX)"),
  advanced_cpuHint: row("Pick Baseline if transcription dies with an illegal instruction.", "اختر «أساسي» إذا توقف النسخ بسبب تعليمة غير صالحة.", "Elige Básico si la transcripción muere por una instrucción ilegal.", "Choisissez De base si la transcription meurt sur une instruction illégale.", "Scegli Base se la trascrizione si interrompe con un’istruzione illegale.", "Transkripsiyon geçersiz komutla çökerse Temel'i seçin."),
  advanced_troubleshooting: row("Troubleshooting", "استكشاف الأخطاء", "Solución de problemas", "Dépannage", "Risoluzione dei problemi", "Sorun giderme"),
  advanced_copyLogs: row("Copy Logs", "نسخ السجلات", "Copiar registros", "Copier les journaux", "Copia i log", "Günlükleri kopyala"),
  advanced_logsCopied: row("Logs copied to clipboard", "نُسخت السجلات إلى الحافظة", "Registros copiados al portapapeles", "Journaux copiés dans le presse-papiers", "Log copiati negli appunti", "Günlükler panoya kopyalandı"),
  advanced_logsFolder: row("Logs Folder", "مجلد السجلات", "Carpeta de registros", "Dossier des journaux", "Cartella dei log", "Günlük klasörü"),
  advanced_tempFiles: row("Temporary files", "الملفات المؤقتة", "Archivos temporales", "Fichiers temporaires", "File temporanei", "Geçici dosyalar"),
  advanced_reset: row(`Reset ${P}`, `إعادة تعيين ${P}`, `Restablecer ${P}`, `Réinitialiser ${P}`, `Ripristina ${P}`, `${P} uygulamasını sıfırla`),
  advanced_resetAsk: row(
    `Are you sure you want to reset ${P}? App data will be cleared including models files.`,
    `هل أنت متأكد أنك تريد إعادة تعيين ${P}؟ ستُمسح بيانات التطبيق بما فيها ملفات النماذج.`,
    `¿Seguro que quieres restablecer ${P}? Se borrarán los datos de la app, incluidos los modelos.`,
    `Voulez-vous vraiment réinitialiser ${P} ? Les données de l’application seront effacées, fichiers de modèles compris.`,
    `Vuoi davvero ripristinare ${P}? I dati dell’app verranno cancellati, compresi i file dei modelli.`,
    `${P} uygulamasını sıfırlamak istediğinizden emin misiniz? Model dosyaları dahil uygulama verileri silinecek.`,
  ),
} satisfies Record<string, MessageTexts>;

registerMessages(settingsMessages);

export type SettingsMessageId = keyof typeof settingsMessages;

export function st(id: SettingsMessageId, params?: MessageParams): string {
  return t(id, params);
}
