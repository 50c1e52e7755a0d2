// Summaries and questions of the transcripts in the queue: one service per main window, its state
// in memory only. Results are stored through the queue's setters, which rewrite the project record.
import type { TranscriptSegment } from "../core/types";
import { createProvider, type AiProvider, type AiConnection } from "./connection";
import {
  aiTranscriptText,
  chunkTranscriptLines,
  fillPrompt,
  questionMaterial,
  questionPrompt,
  speakerList,
  summaryMaterial,
  type AiSettings,
  type MapProgress,
  type SpeakerNames,
  type ThreadEntry,
} from "./tasks";

export interface SummaryItem {
  id: string;
  status: string;
  segments: TranscriptSegment[];
  summary?: string;
  thread?: ThreadEntry[];
  speakerNames?: SpeakerNames;
  hydrated?: boolean; // opened from a saved project
}

// The part of the transcription queue the service needs.
export interface SummaryQueue {
  getState(): { jobs: SummaryItem[] };
  subscribe(fn: () => void): () => void;
  setJobSummary(id: string, summary: string): void;
  setJobThread(id: string, thread: ThreadEntry[]): void;
}

export interface SummaryState {
  pending: Record<string, true>;
  drafts: Record<string, string>;
  progress: Record<string, MapProgress>;
  errors: Record<string, string>;
  asking: Record<string, true>;
  questions: Record<string, string>; // the question being answered, shown above its answer
  answerDrafts: Record<string, string>;
  showSummary: string | null;
}

export interface SummaryEnvironment {
  settings(): AiSettings;
  language(): string; // the English name of the display language
  speakerWord(): string; // the localised "Speaker"
  notify(kind: "error", message: string): void;
  provider?(connection: AiConnection): AiProvider;
}

export const SUMMARY_FAILED = "Could not create summary";
export const ANSWER_FAILED = "Could not get an answer";

const EMPTY_STATE: SummaryState = {
  pending: {},
  drafts: {},
  progress: {},
  errors: {},
  asking: {},
  questions: {},
  answerDrafts: {},
  showSummary: null,
};

function without<T>(map: Record<string, T>, id: string): Record<string, T> {
  if (!(id in map)) return map;
  const { [id]: _gone, ...rest } = map;
  return rest;
}

export class SummaryService {
  private state: SummaryState = EMPTY_STATE;
  private listeners = new Set<() => void>();
  private seenStatus = new Map<string, string>();
  private autoSummarised = new Set<string>();
  private unsubscribeQueue: () => void;

  constructor(
    private readonly queue: SummaryQueue,
    private readonly env: SummaryEnvironment,
  ) {
    for (const job of queue.getState().jobs) this.seenStatus.set(job.id, job.status);
    this.unsubscribeQueue = queue.subscribe(() => this.onQueueChange());
  }

  dispose(): void {
    this.unsubscribeQueue();
    this.listeners.clear();
  }

  get enabled(): boolean {
    return this.env.settings().tasks.summary.enabled;
  }

  getState = (): SummaryState => this.state;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private update(change: (s: SummaryState) => Partial<SummaryState>): void {
    this.state = { ...this.state, ...change(this.state) };
    for (const fn of [...this.listeners]) fn();
  }

  private item(id: string): SummaryItem | undefined {
    return this.queue.getState().jobs.find((j) => j.id === id);
  }

  private provider(): AiProvider {
    const connection = this.env.settings().connection;
    return this.env.provider ? this.env.provider(connection) : createProvider(connection);
  }

  clearShowSummary(): void {
    if (this.state.showSummary !== null) this.update(() => ({ showSummary: null }));
  }

  async summarize(id: string, promptOverride?: string): Promise<boolean> {
    const settings = this.env.settings();
    const prompt = promptOverride ?? settings.tasks.summary.prompt;
    const item = this.item(id);
    if (prompt.trim() === "" || !item || item.segments.length === 0 || this.state.pending[id]) return false;
    this.update((s) => ({
      pending: { ...s.pending, [id]: true },
      errors: without(s.errors, id),
      drafts: { ...s.drafts, [id]: "" },
      showSummary: id,
    }));
    try {
      const values = { language: this.env.language(), speakers: speakerList(item.speakerNames) };
      const lines = aiTranscriptText(item.segments, this.env.speakerWord(), item.speakerNames).split("\n");
      const chunks = chunkTranscriptLines(
        lines,
        fillPrompt(prompt, { ...values, transcript: "" }),
        settings.connection.contextTokens,
      );
      const provider = this.provider();
      const fill = (transcript: string) => fillPrompt(prompt, { ...values, transcript });
      const material = await summaryMaterial(provider, chunks, fill, (p) =>
        this.update((s) => ({ progress: { ...s.progress, [id]: p } })),
      );
      const streamed = await provider.stream(fill(material), (piece) =>
        this.update((s) => ({ drafts: { ...s.drafts, [id]: (s.drafts[id] ?? "") + piece } })),
      );
      const summary = streamed.trim();
      if (summary === "") throw new Error(SUMMARY_FAILED);
      this.queue.setJobSummary(id, summary);
      return true;
    } catch (error) {
      console.error("summarize failed:", error);
      const message = error instanceof Error ? error.message : String(error);
      this.update((s) => ({ errors: { ...s.errors, [id]: message } }));
      this.env.notify("error", SUMMARY_FAILED);
      return false;
    } finally {
      this.update((s) => ({
        pending: without(s.pending, id),
        progress: without(s.progress, id),
        drafts: without(s.drafts, id),
      }));
    }
  }

  async ask(id: string, questionText: string): Promise<boolean> {
    const question = questionText.trim();
    const item = this.item(id);
    if (question === "" || !item || this.state.asking[id]) return false;
    const thread = item.thread ?? [];
    this.update((s) => ({
      asking: { ...s.asking, [id]: true },
      questions: { ...s.questions, [id]: question },
      answerDrafts: { ...s.answerDrafts, [id]: "" },
    }));
    try {
      const settings = this.env.settings();
      const full = aiTranscriptText(item.segments, this.env.speakerWord(), item.speakerNames);
      const material = questionMaterial(full, item.summary, settings.connection.contextTokens);
      const prompt = questionPrompt(question, this.env.language(), material, thread);
      const answer = (
        await this.provider().stream(prompt, (piece) =>
          this.update((s) => ({ answerDrafts: { ...s.answerDrafts, [id]: (s.answerDrafts[id] ?? "") + piece } })),
        )
      ).trim();
      if (answer === "") throw new Error(SUMMARY_FAILED);
      this.queue.setJobThread(id, [...thread, { question, answer }]);
      return true;
    } catch (error) {
      console.error("ask failed:", error);
      this.env.notify("error", ANSWER_FAILED);
      return false;
    } finally {
      this.update((s) => ({
        asking: without(s.asking, id),
        questions: without(s.questions, id),
        answerDrafts: without(s.answerDrafts, id),
      }));
    }
  }

  removeThreadEntry(id: string, index: number): void {
    const item = this.item(id);
    if (!item?.thread) return;
    this.queue.setJobThread(
      id,
      item.thread.filter((_, i) => i !== index),
    );
  }

  // A transcription that has just finished is summarised when the settings ask for it; never one
  // opened from a project, never one that was finished before.
  private onQueueChange(): void {
    const jobs = this.queue.getState().jobs;
    const qualifying: string[] = [];
    const present = new Set<string>();
    for (const job of jobs) {
      present.add(job.id);
      const before = this.seenStatus.get(job.id);
      this.seenStatus.set(job.id, job.status);
      if (
        before !== undefined &&
        before !== "done" &&
        job.status === "done" &&
        !job.hydrated &&
        !job.summary &&
        job.segments.length > 0
      ) {
        qualifying.push(job.id);
      }
    }
    for (const id of [...this.seenStatus.keys()]) if (!present.has(id)) this.seenStatus.delete(id);
    const task = this.env.settings().tasks.summary;
    if (!task.enabled || !task.autoOnFinish) return;
    for (const id of qualifying) {
      if (this.autoSummarised.has(id)) continue;
      this.autoSummarised.add(id);
      void this.summarize(id);
    }
  }
}
