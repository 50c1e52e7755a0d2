import {
  MedianTracker,
  applySentenceEdit,
  flattenRows,
  groupLines,
  joinPieces,
  replaceSpanText,
  rowSegments,
  splitTimedTokens,
} from "./regroup";
import type { TranscriptSegment } from "./types";

const seg = (text: string, start: number, stop: number, speaker?: number): TranscriptSegment =>
  speaker === undefined ? { start, stop, text } : { start, stop, text, speaker };

// Word timings spaced evenly over [start, stop) with `gapAfter` hundredths of silence after one word.
function timedSeg(
  words: string[],
  start: number,
  each: number,
  gapAfter?: { index: number; gap: number },
): TranscriptSegment {
  let t = start;
  const timed = words.map((w, i) => {
    const item = { start: t, stop: t + each, text: w };
    t += each + (gapAfter && gapAfter.index === i ? gapAfter.gap : 0);
    return item;
  });
  return { start, stop: t, text: words.join(" "), words: timed };
}

const sentencesOf = (segments: TranscriptSegment[], mode = "sentences") =>
  groupLines(segments, mode).flatMap((r) => r.sentences.map((s) => s.text));

describe("sentence ends", () => {
  const repeat = (w: string, n: number) => Array.from({ length: n }, () => w);
  const cases: { why: string; segments: TranscriptSegment[]; want: string[] }[] = [
    { why: "title abbreviation", segments: [seg("Dr. Smith arrived.", 0, 300)], want: ["Dr. Smith arrived."] },
    {
      why: "abbreviation at a speaker change",
      segments: [seg("It was Mr.", 0, 200, 0), seg("Smith said hi.", 200, 400, 1)],
      want: ["It was Mr.", "Smith said hi."],
    },
    { why: "initialism", segments: [seg("U.S. troops left.", 0, 300)], want: ["U.S. troops left."] },
    { why: "single initial", segments: [seg("J. Doe came.", 0, 300)], want: ["J. Doe came."] },
    { why: "pronoun I ends", segments: [seg("It was I. Then more.", 0, 400)], want: ["It was I.", "Then more."] },
    { why: "ellipsis before lower case", segments: [seg("Wait... what", 0, 300)], want: ["Wait... what"] },
    { why: "ellipsis before capital", segments: [seg("Wait... What", 0, 300)], want: ["Wait...", "What"] },
    {
      why: "question and closer",
      segments: [seg("He said “why?” Then left.", 0, 400)],
      want: ["He said “why?”", "Then left."],
    },
    { why: "dense run glued to a number", segments: [seg("见第章.1节。好", 0, 400)], want: ["见第章.1节。", "好"] },
    {
      why: "long monologue cut at weight 400",
      segments: [seg(repeat("word", 100).join(" "), 0, 4000)],
      want: [repeat("word", 80).join(" "), repeat("word", 20).join(" ")],
    },
    {
      why: "short pause after weight 200",
      segments: [timedSeg(repeat("word", 60), 0, 30, { index: 49, gap: 75 })],
      want: [repeat("word", 50).join(" "), repeat("word", 10).join(" ")],
    },
    {
      why: "short pause before weight 200 keeps going",
      segments: [timedSeg(repeat("word", 20), 0, 30, { index: 9, gap: 75 })],
      want: [repeat("word", 20).join(" ")],
    },
    {
      why: "two-second pause",
      segments: [timedSeg(["one", "two", "three", "four"], 0, 30, { index: 1, gap: 200 })],
      want: ["one two", "three four"],
    },
    {
      why: "ideographs joined without spaces",
      segments: [seg("你好世界。再见", 0, 500)],
      want: ["你好世界。", "再见"],
    },
    {
      why: "misaligned words fall back to interpolation",
      segments: [{ start: 0, stop: 300, text: "Hello there. Bye.", words: [{ start: 0, stop: 100, text: "Hullo" }] }],
      want: ["Hello there.", "Bye."],
    },
  ];
  it.each(cases)("$why", ({ segments, want }) => {
    expect(sentencesOf(segments)).toEqual(want);
  });

  it("a stored mode other than the three behaves as sentences", () => {
    const s = [seg("One. Two.", 0, 200)];
    expect(groupLines(s, "bogus")).toEqual(groupLines(s, "sentences"));
  });
});

describe("tokens", () => {
  it("splits five ideographs into five tokens of weight 2", () => {
    const tokens = splitTimedTokens([seg("一二三四五", 0, 500)]);
    expect(tokens.map((t) => [t.text, t.weight, t.spaced])).toEqual([
      ["一", 2, true],
      ["二", 2, false],
      ["三", 2, false],
      ["四", 2, false],
      ["五", 2, false],
    ]);
    expect(joinPieces(["一", "二"])).toBe("一二");
    expect(joinPieces(["a", "", "b"])).toBe("a b");
  });

  it("never goes backwards across overlapping segments", () => {
    const tokens = splitTimedTokens([seg("a b c d", 100, 500), seg("e f", 50, 120), seg("g", 0, 10)]);
    for (let i = 1; i < tokens.length; i++) expect(tokens[i].start).toBeGreaterThanOrEqual(tokens[i - 1].start);
  });

  it("uses aligned word times and marks timed tokens", () => {
    const tokens = splitTimedTokens([timedSeg(["alpha", "beta"], 100, 40)]);
    expect(tokens.map((t) => [t.start, t.stop, t.timed])).toEqual([
      [100, 140, true],
      [140, 180, true],
    ]);
  });

  it("tracks the lower median", () => {
    const m = new MedianTracker();
    const seen: number[] = [];
    for (const d of [5, 1, 9, 9, 3, 2000, 0, 7, 7, 7]) {
      m.add(d);
      seen.push(Math.min(1023, d));
      const sorted = [...seen].sort((a, b) => a - b);
      expect(m.median()).toBe(sorted[Math.floor((sorted.length - 1) / 2)]);
    }
  });
});

describe("paragraphs and flattening", () => {
  it("a two-second pause starts a new paragraph; speakers split paragraphs", () => {
    const rows = groupLines(
      [seg("One. Two.", 0, 200, 0), seg("Three.", 200, 300, 0), seg("Four.", 500, 600, 0), seg("Five.", 600, 700, 1)],
      "paragraphs",
    );
    expect(rows.map((r) => r.sentences.map((s) => s.text).join("|"))).toEqual(["One.|Two.|Three.", "Four.", "Five."]);
    expect(rows.map((r) => r.speaker)).toEqual([0, 0, 1]);
  });

  it("flattens rows into one segment each, and keeps stored segments in original mode", () => {
    const segments = [seg("One. Two", 0, 200), seg("three.", 200, 300)];
    expect(flattenRows(segments, "original")).toBe(segments);
    const flat = flattenRows(segments, "sentences");
    expect(flat.map((s) => s.text)).toEqual(["One.", "Two three."]);
    expect(flat[1]).not.toHaveProperty("speaker");
    expect(rowSegments(groupLines(segments, "sentences")[1])).toEqual([0, 1]);
  });
});

describe("writing an edit back", () => {
  const base = [
    seg("One.", 0, 100),
    seg("Two.", 100, 200),
    seg("Three.", 200, 300),
    seg("Four starts here", 300, 400),
    seg("and ends here. Next one.", 400, 600),
  ];

  it("a sentence across segments 3 and 4 goes into segment 3", () => {
    const x = groupLines(base, "sentences")
      .flatMap((r) => r.sentences)
      .find((s) => s.text.startsWith("Four"))!;
    expect(x.spans.map((s) => s.segment)).toEqual([3, 4]);
    const out = applySentenceEdit(base, x, "Replaced.");
    expect(out).toHaveLength(5);
    expect(out[3]).toEqual({ start: 300, stop: Math.max(400, x.stop), text: "Replaced." });
    expect(out[4]).toEqual({ start: Math.min(Math.max(x.stop, 400), 600), stop: 600, text: "Next one." });
    expect(out.slice(0, 3)).toEqual(base.slice(0, 3));
    expect(out[0]).toBe(base[0]);
  });

  it("removes the later segment when nothing of it remains", () => {
    const segments = [seg("Four starts", 300, 400), seg("and ends.", 400, 500), seg("Next.", 500, 600)];
    const x = groupLines(segments, "sentences")[0].sentences[0];
    const out = applySentenceEdit(segments, x, "All new.");
    expect(out.map((s) => s.text)).toEqual(["All new.", "Next."]);
    expect(out[0].stop).toBe(Math.max(400, x.stop));
  });

  it("drops word timings of an edited segment and keeps untouched ones", () => {
    const segments = [timedSeg(["Hello", "world."], 0, 50), timedSeg(["Other."], 100, 50)];
    const x = groupLines(segments, "original")[0].sentences[0];
    const out = applySentenceEdit(segments, x, "Hi world.");
    expect(out[0]).toEqual({ start: 0, stop: 100, text: "Hi world." });
    expect(out[1]).toBe(segments[1]);
    expect(applySentenceEdit(segments, { ...x, spans: [] }, "x")).toBe(segments);
  });

  it.each([
    ["whole text, untrimmed replacement", "abc", 0, 3, " new ", " new "],
    ["middle, trimmed", "one two three", 4, 7, " 2 ", "one 2 three"],
    ["removal keeps one space at the seam", "one two three", 4, 7, null, "one three"],
    ["removal at start", "two three", 0, 3, null, " three".trimStart()],
    ["removal at end", "one two", 4, 7, null, "one"],
    ["blank replacement removes", "one two three", 4, 7, "  ", "one three"],
    ["no seam space when none was there", "ab", 1, 1, null, "ab"],
  ])("replaceSpanText: %s", (_why, text, from, to, repl, want) => {
    expect(replaceSpanText(text as string, from as number, to as number, repl as string | null)).toBe(want);
  });
});
