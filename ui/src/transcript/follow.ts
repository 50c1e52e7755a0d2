// Pure helpers of the transcript view: the sentence being played, search filtering, speakers.
import type { TranscriptRow, TranscriptSentence } from "../core/regroup";
import type { TranscriptSegment } from "../core/types";

// The last sentence starting at or before `time` (hundredths); none once its stop has passed.
// Rows come in time order: a binary search, since the player asks on every animation frame.
export function activeSentenceId(rows: TranscriptRow[], time: number): number | null {
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (rows[mid].sentences[0].start > time) hi = mid;
    else lo = mid + 1;
  }
  if (lo === 0) return null;
  let active: TranscriptSentence | null = null;
  for (const s of rows[lo - 1].sentences) {
    if (s.start > time) break;
    active = s;
  }
  if (!active) return null;
  if (Number.isFinite(active.stop) && time > active.stop) return null;
  return active.id;
}

// The lower-cased sentences of each row, made once per row list so a keystroke only searches.
export function searchIndex(rows: TranscriptRow[]): string[][] {
  return rows.map((r) => r.sentences.map((s) => s.text.toLowerCase()));
}

// The positions of the rows whose sentences hold the query, ignoring case. A query typed on from
// an earlier one (`last`, found in the same index) is looked for only where that one was found:
// each keystroke of a word searches fewer rows.
export interface RowMatches {
  query: string;
  found: number[];
}
export function matchRows(index: string[][], query: string, last?: RowMatches | null): RowMatches {
  const q = query.toLowerCase();
  const found: number[] = [];
  const holds = (i: number) => index[i].some((text) => text.includes(q));
  if (last && q.startsWith(last.query)) {
    for (const i of last.found) if (holds(i)) found.push(i);
  } else {
    for (let i = 0; i < index.length; i++) if (holds(i)) found.push(i);
  }
  return { query: q, found };
}

export function knownSpeakers(segments: TranscriptSegment[]): number[] {
  const set = new Set<number>();
  for (const s of segments) if (typeof s.speaker === "number") set.add(s.speaker);
  return [...set].sort((a, b) => a - b);
}

export function nextSpeaker(segments: TranscriptSegment[]): number {
  const known = knownSpeakers(segments);
  return known.length ? known[known.length - 1] + 1 : 0;
}

// Splits text into plain and matched parts, ignoring case.
export function markMatches(text: string, query: string): { text: string; match: boolean }[] {
  if (!query) return [{ text, match: false }];
  const lower = text.toLowerCase();
  const q = query.toLowerCase();
  const out: { text: string; match: boolean }[] = [];
  let i = 0;
  for (;;) {
    const j = lower.indexOf(q, i);
    if (j < 0 || q.length === 0) break;
    if (j > i) out.push({ text: text.slice(i, j), match: false });
    out.push({ text: text.slice(j, j + q.length), match: true });
    i = j + q.length;
  }
  if (i < text.length) out.push({ text: text.slice(i), match: false });
  return out;
}

// Minutes (not padded, not wrapped) and two-digit seconds, or "--:--".
export function formatPlayerTime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "--:--";
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

// Scripts written right to left; the first letter of a line decides its direction, as the
// browser's dir="auto" does, but without the row's speaker chip (its word is the page's
// language) and time deciding it.
const RTL_LETTER =
  /[\p{Script=Arabic}\p{Script=Hebrew}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}\p{Script=Adlam}\p{Script=Samaritan}\p{Script=Mandaic}]/u;
const LETTER = /\p{L}/u;

export function writingDirection(texts: readonly string[]): "ltr" | "rtl" | undefined {
  for (const text of texts) {
    const at = text.search(LETTER);
    if (at >= 0) return RTL_LETTER.test(String.fromCodePoint(text.codePointAt(at)!)) ? "rtl" : "ltr";
  }
  return undefined;
}
