// The catalogue compiled into the program. Digests are listed only where the published file's
// SHA-256 is known; entries without one verify size and model magic only and carry no mirrors.
import { EMPTY_CATALOG, validateCatalog, type Catalog } from "./catalog";
import type { ModelHosts } from "./hosts";

const EUROPEAN_25 = "en es fr de bg hr cs da nl et fi el hu it lv lt mt pl pt ro sk sl sv ru uk".split(" ");
const NEMOTRON_35 =
  "en es de fr it ar ja ko pt ru hi zh vi he nl cs da pl no sv th tr bg el et fi hr hu lt lv ro sk uk mt sl".split(" ");

type Texts = [en: string, es: string, fr: string, it: string, tr: string, ar: string];
function describe([en, es, fr, it, tr, ar]: Texts): Record<string, string> {
  return { "en-US": en, "es-ES": es, "fr-FR": fr, "it-IT": it, "tr-TR": tr, "ar-SA": ar };
}

export function bundledCatalogDocument(hosts: ModelHosts): unknown {
  const hub = `https://${hosts.hub}`;
  const mirror = hosts.releaseMirror;
  const publisher = (name: string, page: string) => ({ name, url: `${hub}/${page}` });
  const openai = publisher("OpenAI", "openai");
  const nbLib = publisher("National Library of Norway", "NbAiLab");
  const kbLib = publisher("National Library of Sweden", "KBLab");
  return {
    models: [
      {
        id: "whisper-large-v3-turbo",
        name: "Whisper Large v3 Turbo",
        url: `${hub}/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin`,
        sha256: "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69",
        mirrors: [`${mirror}/ggml-large-v3-turbo.bin`],
        languages: ["*"],
        tags: ["recommended", "accurate"],
        publisher: openai,
        license: "MIT",
        size: 1624555275,
        description: describe([
          "The all-rounder: accurate in about 100 languages.",
          "El todoterreno: preciso en unos 100 idiomas.",
          "Le polyvalent : précis dans une centaine de langues.",
          "Il tuttofare: preciso in circa 100 lingue.",
          "Çok yönlü: yaklaşık 100 dilde doğru sonuç verir.",
          "النموذج الشامل: دقيق في نحو 100 لغة.",
        ]),
      },
      {
        id: "whisper-tiny",
        name: "Whisper Tiny",
        url: `${hub}/ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin`,
        sha256: "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21",
        languages: ["*"],
        tags: ["small", "fast"],
        publisher: openai,
        license: "MIT",
        size: 77691713,
        description: describe([
          "Tiny and quick to download, but less accurate.",
          "Diminuto y rápido de descargar, pero menos preciso.",
          "Minuscule et rapide à télécharger, mais moins précis.",
          "Minuscolo e veloce da scaricare, ma meno preciso.",
          "Küçük ve hızlı indirilir, ancak daha az doğrudur.",
          "صغير وسريع التنزيل، لكنه أقل دقة.",
        ]),
      },
      {
        id: "whisper-large-v3-turbo-he",
        name: "Whisper Large v3 Turbo Hebrew",
        url: `${hub}/ivrit-ai/whisper-large-v3-turbo-ggml/resolve/main/ggml-model.bin`,
        languages: ["he"],
        tags: ["recommended", "accurate"],
        publisher: publisher("ivrit.ai", "ivrit-ai"),
        license: "Apache-2.0",
        size: 1624555275,
        description: describe([
          "The most accurate choice for Hebrew.",
          "La opción más precisa para el hebreo.",
          "Le choix le plus précis pour l’hébreu.",
          "La scelta più precisa per l’ebraico.",
          "İbranice için en doğru seçim.",
          "الخيار الأدق للغة العبرية.",
        ]),
      },
      {
        id: "nb-whisper-large",
        name: "NB-Whisper Large",
        url: `${hub}/NbAiLab/nb-whisper-large/resolve/main/ggml-model.bin`,
        languages: ["no"],
        tags: ["recommended", "accurate"],
        publisher: nbLib,
        license: "Apache-2.0",
        size: 3095033483,
        description: describe([
          "Trained on Norwegian speech; the most accurate for Norwegian.",
          "Entrenado con habla noruega; el más preciso para el noruego.",
          "Entraîné sur de la parole norvégienne ; le plus précis pour le norvégien.",
          "Addestrato sul parlato norvegese; il più preciso per il norvegese.",
          "Norveççe konuşmayla eğitildi; Norveççe için en doğrusu.",
          "مدرَّب على الكلام النرويجي؛ الأدق للنرويجية.",
        ]),
      },
      {
        id: "nb-whisper-medium",
        name: "NB-Whisper Medium",
        url: `${hub}/NbAiLab/nb-whisper-medium/resolve/main/ggml-model.bin`,
        languages: ["no"],
        tags: [],
        publisher: nbLib,
        license: "Apache-2.0",
        size: 1533763076,
        description: describe([
          "A smaller Norwegian model: faster, slightly less accurate.",
          "Un modelo noruego más pequeño: más rápido, algo menos preciso.",
          "Un modèle norvégien plus petit : plus rapide, un peu moins précis.",
          "Un modello norvegese più piccolo: più veloce, un po’ meno preciso.",
          "Daha küçük bir Norveççe modeli: daha hızlı, biraz daha az doğru.",
          "نموذج نرويجي أصغر: أسرع وأقل دقة بقليل.",
        ]),
      },
      {
        id: "kb-whisper-large",
        name: "KB-Whisper Large",
        url: `${hub}/KBLab/kb-whisper-large/resolve/main/ggml-model.bin`,
        languages: ["sv"],
        tags: ["recommended", "accurate"],
        publisher: kbLib,
        license: "Apache-2.0",
        size: 3095033483,
        description: describe([
          "Trained on Swedish speech; the most accurate for Swedish.",
          "Entrenado con habla sueca; el más preciso para el sueco.",
          "Entraîné sur de la parole suédoise ; le plus précis pour le suédois.",
          "Addestrato sul parlato svedese; il più preciso per lo svedese.",
          "İsveççe konuşmayla eğitildi; İsveççe için en doğrusu.",
          "مدرَّب على الكلام السويدي؛ الأدق للسويدية.",
        ]),
      },
      {
        id: "kb-whisper-medium",
        name: "KB-Whisper Medium",
        url: `${hub}/KBLab/kb-whisper-medium/resolve/main/ggml-model.bin`,
        languages: ["sv"],
        tags: [],
        publisher: kbLib,
        license: "Apache-2.0",
        size: 1533763076,
        description: describe([
          "A smaller Swedish model: faster, slightly less accurate.",
          "Un modelo sueco más pequeño: más rápido, algo menos preciso.",
          "Un modèle suédois plus petit : plus rapide, un peu moins précis.",
          "Un modello svedese più piccolo: più veloce, un po’ meno preciso.",
          "Daha küçük bir İsveççe modeli: daha hızlı, biraz daha az doğru.",
          "نموذج سويدي أصغر: أسرع وأقل دقة بقليل.",
        ]),
      },
      {
        id: "zipformer2-66m-streaming-sk",
        name: "Zipformer2 66M Slovak",
        url: `${mirror}/zipformer2-66m-streaming-sk-q8_0.gguf`,
        languages: ["sk"],
        tags: ["fast", "small"],
        publisher: publisher("neurlang", "neurlang"),
        license: "CC-BY-4.0",
        size: 75348032,
        description: describe([
          "Small and very fast; best for Slovak-only audio.",
          "Pequeño y muy rápido; ideal para audio solo en eslovaco.",
          "Petit et très rapide ; idéal pour un audio uniquement en slovaque.",
          "Piccolo e velocissimo; ideale per audio solo in slovacco.",
          "Küçük ve çok hızlı; yalnızca Slovakça ses için en iyisi.",
          "صغير وسريع جدًا؛ الأفضل للصوت السلوفاكي فقط.",
        ]),
      },
      {
        id: "parakeet-tdt-0.6b-v3",
        name: "Parakeet TDT 0.6B v3",
        url: `${mirror}/parakeet-tdt-0.6b-v3-Q4_K_M.gguf`,
        languages: EUROPEAN_25,
        tags: ["fast", "dictation"],
        publisher: publisher("NVIDIA", "nvidia"),
        license: "CC-BY-4.0",
        size: 485425536,
        description: describe([
          "Very fast, for 25 European languages.",
          "Muy rápido, para 25 idiomas europeos.",
          "Très rapide, pour 25 langues européennes.",
          "Velocissimo, per 25 lingue europee.",
          "Çok hızlı, 25 Avrupa dili için.",
          "سريع جدًا، لـ 25 لغة أوروبية.",
        ]),
      },
      {
        id: "vasteleet-0.6b",
        name: "Vasteleet 0.6B",
        url: `${hub}/vastel/vasteleet-transcribe-cpp/resolve/v1.0/vasteleet-transcribe-cpp-Q8_0.gguf`,
        languages: EUROPEAN_25,
        tags: ["fast", "dictation"],
        publisher: publisher("Vastel", "vastel"),
        license: "CC-BY-SA-4.0",
        size: 739508608,
        minAppVersion: "1.2.1",
        description: describe([
          "A Parakeet v3 fine-tune for 25 European languages.",
          "Un ajuste fino de Parakeet v3 para 25 idiomas europeos.",
          "Un affinage de Parakeet v3 pour 25 langues européennes.",
          "Un fine-tuning di Parakeet v3 per 25 lingue europee.",
          "25 Avrupa dili için ince ayarlı bir Parakeet v3.",
          "نسخة مضبوطة من Parakeet v3 لـ 25 لغة أوروبية.",
        ]),
      },
      {
        id: "nemotron-3.5-asr-streaming-0.6b",
        name: "Nemotron 3.5 ASR Streaming 0.6B",
        url: `${mirror}/nemotron-3.5-asr-streaming-0.6b-Q4_K_M.gguf`,
        languages: NEMOTRON_35,
        tags: ["fast", "dictation"],
        publisher: publisher("NVIDIA", "nvidia"),
        license: "OpenMDW-1.1",
        size: 495831520,
        description: describe([
          "Streaming model for 35 languages; good for dictation.",
          "Modelo en streaming para 35 idiomas; bueno para dictar.",
          "Modèle en continu pour 35 langues ; adapté à la dictée.",
          "Modello in streaming per 35 lingue; adatto alla dettatura.",
          "35 dil için akışlı model; dikte için uygun.",
          "نموذج بثّ لـ 35 لغة؛ مناسب للإملاء.",
        ]),
      },
    ],
    // Auxiliary entries need a digest to survive validation; the diarization file's is not known.
    helperModels: [
      {
        id: "vad",
        filename: "ggml-silero-v6.2.0.bin",
        url: `${hub}/ggml-org/whisper-vad/resolve/main/ggml-silero-v6.2.0.bin`,
        size: 885098,
        sha256: "2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987",
      },
      {
        id: "diarize",
        filename: "nemotron-3-diarization-Q8_0.gguf",
        url: `${mirror}/nemotron-3-diarization-Q8_0.gguf`,
        size: 108541632,
      },
    ],
    defaults: { he: "whisper-large-v3-turbo-he", IL: "whisper-large-v3-turbo-he", "*": "whisper-large-v3-turbo" },
  };
}

export function bundledCatalog(hosts: ModelHosts): Catalog {
  return validateCatalog(bundledCatalogDocument(hosts)) ?? EMPTY_CATALOG;
}
