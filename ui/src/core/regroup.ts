// Regroups stored segments into sentences and paragraphs for the view and the document exports,
// and writes an edit of a regrouped sentence back into the stored segments. Pure and linear.

import type { TranscriptSegment } from "./types";

export interface SentenceSpan {
  segment: number;
  from: number;
  to: number;
}

export interface TranscriptSentence {
  id: number;
  start: number;
  stop: number;
  text: string;
  speaker?: number;
  spans: SentenceSpan[];
}

export interface TranscriptRow {
  start: number;
  stop: number;
  speaker?: number;
  sentences: TranscriptSentence[];
}

export type LineMode = "original" | "sentences" | "paragraphs";

export interface TimedToken {
  segment: number;
  from: number;
  to: number;
  text: string;
  start: number;
  stop: number;
  end: number;
  speaker?: number;
  spaced: boolean;
  timed: boolean;
  weight: number;
}

const PAUSE_SENTENCE = 200;
const LONG_SENTENCE_WEIGHT = 200;
const SHORT_PAUSE = 70;
const MAX_SENTENCE_WEIGHT = 400;
const PAUSE_PARAGRAPH = 200;
const PARAGRAPH_LENGTH = 600;
const MIN_CAP = 50;
const CAP_MEDIAN_FACTOR = 2.5;
const DURATION_PER_WEIGHT = 4;
const MEDIAN_BUCKETS = 1024;

// String.prototype.trim uses exactly the white-space set of the line rules.
const WHITE = new Set([
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
  0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000, 0xfeff,
]);
export function isWhite(ch: string): boolean {
  return WHITE.has(ch.charCodeAt(0));
}
function isBlank(text: string): boolean {
  return text.trim() === "";
}

const DENSE_RE =
  /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Thai}\p{Script=Lao}\p{Script=Khmer}\p{Script=Myanmar}]/u;
const OPENERS = new Set(["「", "『", "（", "【", "《", "〈", "〔", "“", "‘", "(", "[", "{"]);
const MARK_RE = /^\p{M}$/u;
const LETTER_RE = /^[\p{L}\p{N}]$/u;
const TERMINAL = ".!?…。！？．｡؟۔।॥։።";
const CLOSERS = "\"'”’»›)]}」』）】》〉׳״";
const escapeClass = (s: string) => s.replace(/[\\\][^-]/g, "\\$&");
const END_RE = new RegExp(`([${escapeClass(TERMINAL)}]+)([${escapeClass(CLOSERS)}]*)$`, "u");
const ABBREVIATIONS = new Set(["mr", "mrs", "ms", "dr", "prof", "st", "vs", "etc", "e.g", "i.e", "inc", "jr", "sr"]);

export function isDense(cp: string): boolean {
  return DENSE_RE.test(cp);
}

function endsWithDenseOrWide(text: string): boolean {
  if (!text) return false;
  let i = text.length - 1;
  const low = text.charCodeAt(i);
  if (low >= 0xdc00 && low <= 0xdfff && i > 0) i--;
  const c = text.codePointAt(i)!;
  return isDense(String.fromCodePoint(c)) || (c >= 0x3000 && c <= 0x303f) || (c >= 0xff00 && c <= 0xff65);
}

export function joinPieces(pieces: string[]): string {
  let out = "";
  for (const piece of pieces) {
    if (!piece) continue;
    if (out && !endsWithDenseOrWide(out)) out += " ";
    out += piece;
  }
  return out;
}

interface TimedRange {
  from: number;
  to: number;
  start: number;
  stop: number;
}

// Word timings aligned to the segment text, or null when the words do not spell the text.
export function alignWords(seg: TranscriptSegment): TimedRange[] | null {
  const words = seg.words;
  if (!words || words.length === 0) return null;
  const text = seg.text;
  let cursor = 0;
  const ranges: TimedRange[] = [];
  for (const w of words) {
    if (!Number.isFinite(w.start) || !Number.isFinite(w.stop)) return null;
    let first = -1;
    for (const ch of String(w.text ?? "")) {
      if (isWhite(ch)) continue;
      while (cursor < text.length && isWhite(text[cursor])) cursor++;
      if (!text.startsWith(ch, cursor)) return null;
      if (first < 0) first = cursor;
      cursor += ch.length;
    }
    if (first >= 0) ranges.push({ from: first, to: cursor, start: w.start, stop: w.stop });
  }
  while (cursor < text.length && isWhite(text[cursor])) cursor++;
  if (cursor !== text.length || ranges.length === 0) return null;
  return ranges;
}

function fallbackRange(seg: TranscriptSegment): TimedRange {
  const text = seg.text;
  const lead = text.length - text.trimStart().length;
  return { from: lead, to: text.trimEnd().length, start: seg.start, stop: Math.max(seg.start, seg.stop) };
}

function timeAt(r: TimedRange, offset: number): number {
  const f = Math.min(1, Math.max(0, (offset - r.from) / Math.max(1, r.to - r.from)));
  return r.start + (r.stop - r.start) * f;
}

type CpClass = "dense" | "opener" | "mark" | "letter" | "punct";
function classify(cp: string): CpClass {
  if (isDense(cp)) return "dense";
  if (OPENERS.has(cp)) return "opener";
  if (MARK_RE.test(cp)) return "mark";
  if (LETTER_RE.test(cp)) return "letter";
  return "punct";
}

// Cuts a run of non-space text holding dense-script characters into pieces (offsets in the run).
export function splitDenseRun(run: string): [number, number][] {
  const pieces: [number, number][] = [];
  let pieceStart = 0;
  let prev: CpClass | null = null;
  let lastDenseOrLetter: CpClass | null = null;
  let i = 0;
  for (const cp of run) {
    const cls = classify(cp);
    if (i > 0) {
      const cut =
        ((cls === "dense" || cls === "opener") && prev !== "opener") ||
        (cls === "letter" && lastDenseOrLetter === "dense");
      if (cut) {
        pieces.push([pieceStart, i]);
        pieceStart = i;
        lastDenseOrLetter = null;
      }
    }
    if (cls === "dense" || cls === "letter") lastDenseOrLetter = cls;
    prev = cls;
    i += cp.length;
  }
  pieces.push([pieceStart, run.length]);
  return pieces;
}

// Lower median of rounded durations in a fixed histogram: constant work per value.
export class MedianTracker {
  private counts = new Uint32Array(MEDIAN_BUCKETS);
  private n = 0;
  private value = 0;
  private below = 0;

  add(duration: number): void {
    const d = Math.min(MEDIAN_BUCKETS - 1, Math.max(0, Math.round(duration)));
    this.counts[d]++;
    this.n++;
    if (d < this.value) this.below++;
    const target = Math.floor((this.n - 1) / 2);
    while (this.below > target) {
      this.value--;
      this.below -= this.counts[this.value];
    }
    while (this.below + this.counts[this.value] <= target) {
      this.below += this.counts[this.value];
      this.value++;
    }
  }

  median(): number {
    return this.n === 0 ? 0 : this.value;
  }
}

function speakerOf(seg: TranscriptSegment): number | undefined {
  return typeof seg.speaker === "number" ? seg.speaker : undefined;
}

// Dense scripts all lie at or above U+0E00 (Thai): most text never reaches the regular expression.
function hasDense(text: string): boolean {
  for (let i = 0; i < text.length; i++) if (text.charCodeAt(i) >= 0x0e00) return DENSE_RE.test(text);
  return false;
}

export function splitTimedTokens(segments: TranscriptSegment[]): TimedToken[] {
  const tokens: TimedToken[] = [];
  let previousStart = -Infinity;
  const tracker = new MedianTracker();
  for (let si = 0; si < segments.length; si++) {
    const seg = segments[si];
    const text = seg.text ?? "";
    const endBound = Math.max(seg.start, seg.stop);
    const aligned = alignWords(seg);
    const ranges = aligned ?? [fallbackRange(seg)];
    const speaker = speakerOf(seg);
    const first = tokens.length;
    let rc = 0;
    const emit = (S: number, E: number, spaced: boolean) => {
      while (rc < ranges.length - 1 && ranges[rc].to <= S) rc++;
      let rc2 = rc;
      while (rc2 < ranges.length - 1 && ranges[rc2].to < E) rc2++;
      const r1 = ranges[rc];
      const r2 = ranges[rc2];
      const rawStart = S <= r1.from ? r1.start : timeAt(r1, S);
      const rawStop = E >= r2.to ? r2.stop : timeAt(r2, E);
      const start = Math.max(previousStart, Math.min(endBound, Math.max(seg.start, Math.round(rawStart))));
      const stop = Math.max(start, Math.min(endBound, Math.round(rawStop)));
      previousStart = start;
      const pieceText = text.slice(S, E);
      tokens.push({
        segment: si,
        from: S,
        to: E,
        text: pieceText,
        start,
        stop,
        end: start,
        speaker,
        spaced,
        timed: aligned !== null,
        weight: hasDense(pieceText) ? (E - S) * 2 : E - S,
      });
      tracker.add(stop - start);
    };
    let i = 0;
    while (i < text.length) {
      while (i < text.length && WHITE.has(text.charCodeAt(i))) i++;
      if (i >= text.length) break;
      const runStart = i;
      while (i < text.length && !WHITE.has(text.charCodeAt(i))) i++;
      if (hasDense(text.slice(runStart, i))) {
        splitDenseRun(text.slice(runStart, i)).forEach(([p0, p1], k) => emit(runStart + p0, runStart + p1, k === 0));
      } else {
        emit(runStart, i, true);
      }
    }
    const cap = Math.max(MIN_CAP, CAP_MEDIAN_FACTOR * tracker.median());
    for (let t = first; t < tokens.length; t++) {
      const tok = tokens[t];
      tok.end = Math.round(
        tok.start + Math.min(cap, Math.max(DURATION_PER_WEIGHT * (tok.to - tok.from), tok.stop - tok.start)),
      );
    }
  }
  return tokens;
}

const TERMINAL_OR_CLOSER = new Set([...TERMINAL, ...CLOSERS].map((c) => c.charCodeAt(0)));

export function isSentenceEnd(text: string, next: string | undefined, nextGlued: boolean): boolean {
  if (!TERMINAL_OR_CLOSER.has(text.charCodeAt(text.length - 1))) return false;
  const m = END_RE.exec(text);
  if (!m) return false;
  const p = m[1];
  if (p === ".") {
    if (next !== undefined && nextGlued && /^\p{N}/u.test(next)) return false;
    const w = text.slice(0, m.index).replace(/^[^\p{L}\p{N}]+/u, "");
    if (ABBREVIATIONS.has(w.toLowerCase())) return false;
    if (/^(\p{L}\.)+\p{L}$/u.test(w)) return false;
    if (/^\p{Lu}$/u.test(w) && w !== "I") return false;
    return true;
  }
  const ellipsis = p === "…" || (p.length >= 2 && /^[.…]+$/.test(p));
  if (ellipsis && next !== undefined && /^\p{Ll}/u.test(next)) return false;
  return true;
}

export function buildSentences(segments: TranscriptSegment[], tokens: TimedToken[]): TranscriptSentence[] {
  const sentences: TranscriptSentence[] = [];
  let weight = 0;
  let first = 0;
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    weight += t.weight + (i !== first && t.spaced ? 1 : 0);
    const n = tokens[i + 1];
    let end = true;
    if (n) {
      const pause = n.start - t.end;
      end =
        n.speaker !== t.speaker ||
        pause >= PAUSE_SENTENCE ||
        (weight >= LONG_SENTENCE_WEIGHT && (pause >= SHORT_PAUSE || (!t.timed && n.segment !== t.segment))) ||
        weight + n.weight + 1 > MAX_SENTENCE_WEIGHT ||
        isSentenceEnd(t.text, n.text, !n.spaced && n.segment === t.segment);
    }
    if (!end) continue;
    const spans: SentenceSpan[] = [];
    for (let k = first; k <= i; k++) {
      const tok = tokens[k];
      const last = spans[spans.length - 1];
      if (last && last.segment === tok.segment) last.to = tok.to;
      else spans.push({ segment: tok.segment, from: tok.from, to: tok.to });
    }
    const stop = n ? Math.min(t.end, n.start) : Math.max(t.stop, segments[t.segment].stop);
    const sentence: TranscriptSentence = {
      id: sentences.length,
      start: tokens[first].start,
      stop,
      text: joinPieces(spans.map((s) => segments[s.segment].text.slice(s.from, s.to))),
      spans,
    };
    if (t.speaker !== undefined) sentence.speaker = t.speaker;
    sentences.push(sentence);
    first = i + 1;
    weight = 0;
  }
  return sentences;
}

export function buildParagraphs(sentences: TranscriptSentence[]): TranscriptRow[] {
  const rows: TranscriptRow[] = [];
  let length = 0;
  for (const s of sentences) {
    const row = rows[rows.length - 1];
    if (!row || row.speaker !== s.speaker || s.start - row.stop >= PAUSE_PARAGRAPH || length >= PARAGRAPH_LENGTH) {
      const r: TranscriptRow = { start: s.start, stop: s.stop, sentences: [s] };
      if (s.speaker !== undefined) r.speaker = s.speaker;
      rows.push(r);
      length = s.text.length;
    } else {
      row.sentences.push(s);
      row.stop = Math.max(row.stop, s.stop);
      length += s.text.length + 1;
    }
  }
  return rows;
}

export function normaliseLineMode(mode: unknown): LineMode {
  return mode === "original" || mode === "paragraphs" ? mode : "sentences";
}

export function groupLines(segments: TranscriptSegment[], mode: unknown): TranscriptRow[] {
  const m = normaliseLineMode(mode);
  if (m === "original") {
    return segments.map((seg, i) => {
      const sentence: TranscriptSentence = {
        id: i,
        start: seg.start,
        stop: seg.stop,
        text: (seg.text ?? "").trim(),
        spans: [{ segment: i, from: 0, to: (seg.text ?? "").length }],
      };
      const speaker = speakerOf(seg);
      if (speaker !== undefined) sentence.speaker = speaker;
      const row: TranscriptRow = { start: seg.start, stop: seg.stop, sentences: [sentence] };
      if (speaker !== undefined) row.speaker = speaker;
      return row;
    });
  }
  const sentences = buildSentences(segments, splitTimedTokens(segments));
  if (m === "sentences") {
    return sentences.map((s) => {
      const row: TranscriptRow = { start: s.start, stop: s.stop, sentences: [s] };
      if (s.speaker !== undefined) row.speaker = s.speaker;
      return row;
    });
  }
  return buildParagraphs(sentences);
}

export function flattenRows(segments: TranscriptSegment[], mode: unknown): TranscriptSegment[] {
  if (normaliseLineMode(mode) === "original") return segments;
  return groupLines(segments, mode).map((row) => {
    const seg: TranscriptSegment = {
      start: row.start,
      stop: row.stop,
      text: joinPieces(row.sentences.map((s) => s.text)),
    };
    if (row.speaker !== undefined) seg.speaker = row.speaker;
    return seg;
  });
}

export function rowSegments(row: TranscriptRow): number[] {
  const seen: number[] = [];
  for (const s of row.sentences) for (const sp of s.spans) if (!seen.includes(sp.segment)) seen.push(sp.segment);
  return seen;
}

export function replaceSpanText(text: string, from: number, to: number, replacement: string | null): string {
  const f = Math.min(Math.max(0, from), text.length);
  const prefix = text.slice(0, f);
  const suffix = text.slice(Math.max(f, to));
  if (replacement !== null) {
    if (prefix === "" && suffix === "") return replacement;
    if (!isBlank(replacement)) return prefix + replacement.trim() + suffix;
  }
  const p = prefix.trimEnd();
  const s = suffix.trimStart();
  if (p === "") return prefix + s;
  if (s === "") return p + suffix;
  const seam = p.length !== prefix.length || s.length !== suffix.length;
  return p + (seam ? " " : "") + s;
}

export function applySentenceEdit(
  segments: TranscriptSegment[],
  sentence: TranscriptSentence,
  newText: string,
): TranscriptSegment[] {
  const spans = sentence.spans;
  if (spans.length === 0 || !segments[spans[0].segment]) return segments;
  const firstSeg = spans[0].segment;
  const working = new Map<number, string>();
  const shifted = new Set<number>();
  let crossing = false;
  for (let k = spans.length - 1; k >= 0; k--) {
    const sp = spans[k];
    const seg = segments[sp.segment];
    if (!seg) continue;
    const text = working.get(sp.segment) ?? seg.text;
    if (sp.segment !== firstSeg) {
      crossing = true;
      if (isBlank(text.slice(0, sp.from))) shifted.add(sp.segment);
    }
    working.set(sp.segment, replaceSpanText(text, sp.from, sp.to, k === 0 ? newText : null));
  }
  const out: TranscriptSegment[] = [];
  segments.forEach((seg, i) => {
    const w = working.get(i);
    if (w === undefined) {
      out.push(seg);
      return;
    }
    if (i !== firstSeg && isBlank(w)) return;
    let start = seg.start;
    let stop = seg.stop;
    if (i === firstSeg && crossing) stop = Math.max(seg.stop, sentence.stop);
    if (shifted.has(i)) start = Math.min(Math.max(sentence.stop, seg.start), seg.stop);
    if (w === seg.text && start === seg.start && stop === seg.stop) {
      out.push(seg);
      return;
    }
    const next: TranscriptSegment = { ...seg, text: w, start, stop };
    if (w !== seg.text) delete next.words;
    out.push(next);
  });
  return out;
}
