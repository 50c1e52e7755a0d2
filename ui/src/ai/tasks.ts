// The assistant's tasks: prompt presets and templates, the transcript as the model reads it, the
// chunks of a long transcript, the question prompt, dictation clean-up and the settings of older
// versions.
import type { TranscriptSegment } from "../core/types";
import {
  createProvider,
  defaultConnection,
  defaultModel,
  inputByteBudget,
  platformOf,
  utf8Length,
  type AiConnection,
  type AiHosts,
  type AiProvider,
} from "./connection";

export type TaskKind = "summary" | "dictation";

export interface AiTask {
  enabled: boolean;
  autoOnFinish?: boolean;
  preset: string;
  prompt: string;
}

export interface AiSettings {
  connection: AiConnection;
  tasks: { summary: AiTask; dictation: AiTask };
}

export interface PromptPreset {
  id: string;
  task: TaskKind;
  label: string;
  prompt: string;
}

export interface ThreadEntry {
  question: string;
  answer: string;
}

const COMMON_FIRST_LINE = "Output only the requested content. No introductions, explanations, or commentary.";
const FENCE = '"""';

function presetText(task: TaskKind, instructions: string[]): string {
  return [
    COMMON_FIRST_LINE,
    "",
    ...instructions,
    "",
    FENCE,
    task === "summary" ? "{transcript}" : "{text}",
    FENCE,
  ].join("\n");
}

const PRESET_LINES: [string, TaskKind, string, string[]][] = [
  [
    "summary",
    "summary",
    "Summary",
    [
      "Write a concise summary of this transcript in {language} using markdown. Include:",
      "- A short overview paragraph",
      "- 3-5 key takeaways as bullet points",
      "- Action items as a checklist if there are any",
    ],
  ],
  [
    "meeting-notes",
    "summary",
    "Meeting notes",
    [
      "Turn this transcript into structured meeting notes in {language} using markdown. Include:",
      "- **Topics discussed** as headings",
      "- Key points under each topic",
      "- **Decisions** highlighted in bold",
      "- **Action items** as a checklist at the end",
    ],
  ],
  [
    "tldr",
    "summary",
    "TL;DR",
    [
      "Write a TL;DR of this transcript in {language} using markdown. Start with a one-paragraph overview, then list the 3-5 most important takeaways as bold bullet points.",
    ],
  ],
  [
    "translate",
    "summary",
    "Translate",
    [
      "Translate this transcript into {language} (the current app language). Preserve the original structure and formatting. Use markdown headings and paragraphs. Do not wrap the output in fenced code blocks.",
    ],
  ],
  [
    "article",
    "summary",
    "Rewrite as article",
    [
      "Rewrite this transcript as a clean, well-structured article in {language}. Use markdown headings and paragraphs.",
    ],
  ],
  [
    "punctuation",
    "dictation",
    "Punctuation only",
    [
      "This is dictated speech. Fix punctuation, capitalization and obvious speech-to-text mistakes. Keep every word and the original language; do not add, remove, translate, summarize or rephrase anything. Return the corrected text only.",
    ],
  ],
  [
    "formal",
    "dictation",
    "Formal",
    [
      "This is dictated speech. Rewrite it as polished, formal prose in the same language, keeping the meaning and every fact. Return the text only.",
    ],
  ],
  [
    "casual",
    "dictation",
    "Casual",
    [
      "This is dictated speech. Make it read like a relaxed chat message in the same language, keeping the meaning. Return the text only.",
    ],
  ],
];

export const PROMPT_PRESETS: readonly PromptPreset[] = PRESET_LINES.map(([id, task, label, lines]) => ({
  id,
  task,
  label,
  prompt: presetText(task, lines),
}));

export const CUSTOM_PRESET = "custom";
export const CUSTOM_PRESET_LABEL = "Custom prompt";

export function presetPrompt(id: string): string {
  return PROMPT_PRESETS.find((p) => p.id === id)?.prompt ?? "";
}

export function presetsOf(task: TaskKind): PromptPreset[] {
  return PROMPT_PRESETS.filter((p) => p.task === task);
}

// What the task's row describes itself with.
export function presetLabel(id: string): string {
  return PROMPT_PRESETS.find((p) => p.id === id)?.label ?? CUSTOM_PRESET_LABEL;
}

// The placeholder a task's prompt must hold (or the older "%s") for the model to see the text.
export function taskPlaceholder(task: TaskKind): string {
  return task === "summary" ? "{transcript}" : "{text}";
}

export function promptHasPlaceholder(task: TaskKind, prompt: string): boolean {
  return prompt.includes(taskPlaceholder(task)) || prompt.includes("%s");
}

export function defaultTasks(): AiSettings["tasks"] {
  return {
    summary: { enabled: false, autoOnFinish: false, preset: "summary", prompt: presetPrompt("summary") },
    dictation: { enabled: false, preset: "punctuation", prompt: presetPrompt("punctuation") },
  };
}

export function defaultAiSettings(hosts?: AiHosts): AiSettings {
  return { connection: defaultConnection(hosts), tasks: defaultTasks() };
}

// ---- Templates ----

export interface PromptValues {
  transcript?: string;
  text?: string;
  language?: string;
  speakers?: string;
}

// Each step replaces in the result of the one before: the transcript is substituted before the
// language, so a "{language}" said in the transcript becomes the language name too.
export function fillPrompt(template: string, values: PromptValues): string {
  const base = values.transcript ?? values.text ?? "";
  // Replacement functions: a replacement text would read "$&" or "$'" in a transcript as patterns.
  const put = (text: string) => () => text;
  return template
    .replaceAll("%s", put(base))
    .replaceAll("{transcript}", put(values.transcript ?? base))
    .replaceAll("{text}", put(values.text ?? base))
    .replaceAll("{language}", put(values.language ?? ""))
    .replaceAll("{speakers}", put(values.speakers ?? ""));
}

export function appLanguageName(locale: string): string {
  const code = locale.split("-")[0];
  if (!/^[a-z]{2,3}$/i.test(code)) return "English";
  try {
    const name = new Intl.DisplayNames(["en"], { type: "language" }).of(code);
    return name && name !== code ? name : "English";
  } catch {
    return "English";
  }
}

export type SpeakerNames = Record<string, string>;

export function aiTranscriptText(
  segments: readonly TranscriptSegment[],
  speakerWord: string,
  names: SpeakerNames = {},
): string {
  let out = "";
  for (const s of segments) {
    if (typeof s.speaker === "number") {
      const custom = names[String(s.speaker)]?.trim();
      out += `[${custom ? custom : `${speakerWord} ${s.speaker + 1}`}] `;
    }
    out += `${s.text.trim()}\n`;
  }
  return out;
}

// The custom names that are actually set, joined for "{speakers}".
export function speakerList(names: SpeakerNames = {}): string {
  return Object.values(names)
    .map((n) => n.trim())
    .filter((n) => n !== "")
    .join(", ");
}

// Whole lines within the input budget less the prompt; a line longer than the budget is a chunk of
// its own, never split.
export function chunkTranscriptLines(
  lines: readonly string[],
  promptWithoutTranscript: string,
  contextTokens: number,
): string[] {
  const budget = inputByteBudget(contextTokens) - utf8Length(promptWithoutTranscript);
  const chunks: string[] = [];
  let current: string[] = [];
  let size = 0;
  for (const line of lines) {
    const cost = utf8Length(line) + 1;
    if (current.length > 0 && size + cost > budget) {
      chunks.push(current.join("\n"));
      current = [];
      size = 0;
    }
    current.push(line);
    size += cost;
  }
  if (current.length > 0) chunks.push(current.join("\n"));
  return chunks.length > 0 ? chunks : [""];
}

export interface MapProgress {
  done: number;
  total: number;
}

// The material of the final summary request: the transcript itself when it fits in one chunk,
// else the model's answer for each chunk (asked one after another) under its part line.
export async function summaryMaterial(
  provider: AiProvider,
  chunks: readonly string[],
  fill: (transcript: string) => string,
  onProgress: (p: MapProgress) => void = () => {},
): Promise<string> {
  if (chunks.length <= 1) return chunks[0] ?? "";
  const n = chunks.length;
  const answers: string[] = [];
  for (let i = 0; i < n; i++) {
    onProgress({ done: i, total: n });
    answers.push((await provider.ask(fill(chunks[i]))).trim());
  }
  onProgress({ done: n, total: n });
  return answers.map((a, i) => `--- Part ${i + 1} of ${n} ---\n${a}`).join("\n\n");
}

// The longest prefix of `text` within `limit` bytes of UTF-8, cut between characters.
export function utf8Prefix(text: string, limit: number): string {
  let bytes = 0;
  let end = 0;
  for (const ch of text) {
    const n = utf8Length(ch);
    if (bytes + n > limit) break;
    bytes += n;
    end += ch.length;
  }
  return text.slice(0, end);
}

export interface QuestionMaterial {
  label: string;
  material: string;
}

// A question sends the whole transcript while it fits, else the summary, else the transcript cut.
export function questionMaterial(full: string, summary: string | undefined, contextTokens: number): QuestionMaterial {
  const limit = inputByteBudget(contextTokens) - 2000;
  if (utf8Length(full) < limit) return { label: "Transcript", material: full };
  return { label: "Transcript (summary)", material: summary ? summary : utf8Prefix(full, limit) };
}

export function questionPrompt(
  question: string,
  language: string,
  material: QuestionMaterial,
  thread: readonly ThreadEntry[],
): string {
  const parts = [
    `Answer the question about this transcript in ${language}, using markdown. Be direct and specific; quote the transcript where it helps. If the transcript does not say, say so.`,
    `${material.label}:\n${FENCE}\n${material.material}\n${FENCE}`,
  ];
  if (thread.length > 0) {
    parts.push(`Earlier questions:\n${thread.map((e) => `Q: ${e.question}\nA: ${e.answer}`).join("\n\n")}`);
  }
  parts.push(`Question: ${question}`);
  return parts.join("\n\n");
}

// ---- Dictation ----

// The dictated text tidied by the model, or the raw text when the model fails or says nothing.
export async function cleanUpDictation(
  text: string,
  settings: AiSettings,
  language: string,
  provider: AiProvider = createProvider(settings.connection),
): Promise<string> {
  if (!settings.tasks.dictation.enabled || text.trim() === "") return text;
  try {
    const answer = await provider.ask(fillPrompt(settings.tasks.dictation.prompt, { text, language }));
    return answer.trim() !== "" ? answer : text;
  } catch (error) {
    console.error("dictation clean-up failed, using the raw text:", error);
    return text;
  }
}

// ---- Settings of older versions ----

function nonEmptyText(v: unknown): string | undefined {
  return typeof v === "string" && v !== "" ? v : undefined;
}

// The "ai" value made from the two settings of older versions (the legacy keys of SettingKeys).
export function legacyAiSettings(legacy: unknown, legacyAutoOnFinish: unknown, hosts?: AiHosts): AiSettings {
  const defaults = defaultAiSettings(hosts);
  if (!legacy || typeof legacy !== "object" || Array.isArray(legacy)) return defaults;
  const o = legacy as Record<string, unknown>;
  const platform = platformOf(o.platform);
  const enabled = o.enabled === true;
  const legacyPrompt =
    typeof o.prompt === "string" && o.prompt.trim() !== "" ? o.prompt.replaceAll("%s", "{transcript}") : undefined;
  const prompt = legacyPrompt ?? presetPrompt("summary");
  const isPreset = presetsOf("summary").some((p) => p.prompt === prompt);
  return {
    connection: {
      platform,
      model: nonEmptyText(o.model) ?? defaultModel(platform),
      contextTokens: typeof o.contextTokens === "number" ? o.contextTokens : 65536,
      claudeApiKey: typeof o.claudeApiKey === "string" ? o.claudeApiKey : "",
      openaiApiKey: typeof o.openaiApiKey === "string" ? o.openaiApiKey : "",
      ollamaBaseUrl: nonEmptyText(o.ollamaBaseUrl) ?? defaults.connection.ollamaBaseUrl,
      openaiBaseUrl: nonEmptyText(o.openaiBaseUrl) ?? defaults.connection.openaiBaseUrl,
    },
    tasks: {
      summary: {
        enabled,
        autoOnFinish: enabled && legacyAutoOnFinish === true,
        preset: isPreset ? "summary" : CUSTOM_PRESET,
        prompt,
      },
      dictation: { ...defaults.tasks.dictation, enabled },
    },
  };
}
