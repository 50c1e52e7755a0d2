import { act, fireEvent, render, screen } from "@testing-library/react";
import type { QueueJob } from "../queue/queue";
import { activeSentenceId, formatPlayerTime, matchRows, writingDirection } from "./follow";
import { groupLines, type TranscriptRow } from "../core/regroup";
import type { TranscriptSegment } from "../core/types";
import { chipPlace, TranscriptView, type ViewSettings } from "./TranscriptView";

// jsdom lays nothing out: give the scroll area and rows a size so the list renders rows.
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", { configurable: true, get: () => 600 });
  Object.defineProperty(HTMLElement.prototype, "offsetWidth", { configurable: true, get: () => 800 });
  HTMLElement.prototype.scrollTo = function () {};
});

const settings: ViewSettings = {
  lines: "original",
  textSize: "md",
  direction: "ltr",
  showTimestamps: true,
  showSpeakers: true,
};
const segs: TranscriptSegment[] = [
  { start: 0, stop: 200, text: "First line here.", speaker: 0 },
  { start: 200, stop: 400, text: "Second line there.", speaker: 1 },
  { start: 400, stop: 600, text: "Third line.", speaker: 0 },
];
const job = (over: Partial<QueueJob> = {}): QueueJob => ({
  id: "job-1",
  name: "Talk",
  path: "/m/talk.wav",
  status: "done",
  progress: 100,
  segments: segs,
  ...over,
});

describe("TranscriptView", () => {
  it("edits a sentence and moves on with Enter; an unchanged commit writes nothing", () => {
    const onSegments = vi.fn();
    render(
      <TranscriptView job={job()} query="" settings={settings} onSegments={onSegments} onSpeakerName={() => {}} />,
    );
    fireEvent.click(screen.getByText("First line here."));
    const editor = screen.getByRole("textbox");
    fireEvent.change(editor, { target: { value: "  Changed line.  " } });
    fireEvent.keyDown(editor, { key: "Enter" });
    expect(onSegments).toHaveBeenCalledTimes(1);
    expect(onSegments.mock.calls[0][0][0]).toEqual({ start: 0, stop: 200, text: "Changed line.", speaker: 0 });
    // The editor moved to the next sentence; Tab without a change writes nothing.
    const next = screen.getByRole("textbox") as HTMLTextAreaElement;
    expect(next.value).toBe("Second line there.");
    fireEvent.keyDown(next, { key: "Tab" });
    expect(onSegments).toHaveBeenCalledTimes(1);
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("Third line.");
    fireEvent.keyDown(screen.getByRole("textbox"), { key: "Escape" });
    expect(screen.queryByRole("textbox")).toBeNull();
  });

  it("a running job is not editable and a Ctrl click seeks instead of editing", () => {
    const seeks: number[] = [];
    const onSeek = (e: Event) => seeks.push((e as CustomEvent).detail.seconds);
    window.addEventListener("dividavido:player-seek", onSeek);
    render(
      <TranscriptView
        job={job({ status: "running" })}
        query=""
        settings={settings}
        onSegments={() => {}}
        onSpeakerName={() => {}}
      />,
    );
    fireEvent.click(screen.getByText("Second line there."));
    expect(screen.queryByRole("textbox")).toBeNull();
    fireEvent.click(screen.getByText("Third line."), { ctrlKey: true });
    expect(seeks).toEqual([4]);
    window.removeEventListener("dividavido:player-seek", onSeek);
  });

  it("filters rows by the query, ignoring case, and marks matches", () => {
    render(
      <TranscriptView job={job()} query="LINE T" settings={settings} onSegments={() => {}} onSpeakerName={() => {}} />,
    );
    expect(screen.queryByText(/First/)).toBeNull();
    expect(screen.getByText("line t").tagName).toBe("MARK");
    expect(screen.queryByText(/Third/)).toBeNull();
    expect(screen.getByText(/Second/)).toBeTruthy();
  });

  it("highlights the sentence being played", () => {
    const { container } = render(
      <TranscriptView job={job()} query="" settings={settings} onSegments={() => {}} onSpeakerName={() => {}} />,
    );
    act(() => {
      window.dispatchEvent(new CustomEvent("dividavido:player-time", { detail: { seconds: 2.5, playing: true } }));
    });
    expect(container.querySelector(".row.active")?.textContent).toContain("Second line there.");
  });

  it("moves a row to a new speaker through the chip dialog", () => {
    const onSegments = vi.fn();
    render(
      <TranscriptView job={job()} query="" settings={settings} onSegments={onSegments} onSpeakerName={() => {}} />,
    );
    fireEvent.click(screen.getAllByRole("button", { name: "Rename speaker" })[0]);
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "2" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(onSegments.mock.calls[0][0].map((s: TranscriptSegment) => s.speaker)).toEqual([2, 1, 0]);
  });
});

describe("reading a transcript", () => {
  it.each([
    [["مرحبا بكم في الاجتماع."], "rtl"],
    [["שלום לכולם."], "rtl"],
    [["Hello, and welcome."], "ltr"],
    [["12:30 — مرحبا hello"], "rtl"], // digits and dashes decide nothing
    [["Meeting مرحبا"], "ltr"], // the first letter decides, as dir="auto" does
    [["...", "٣٤", "ok then"], "ltr"], // a row of several sentences: the first with a letter
    [["123 ...", "!?"], undefined], // nothing to tell: the view's own direction
  ] as const)("%j reads %s", (texts, want) => expect(writingDirection(texts)).toBe(want));

  const rows = (speakers: (number | undefined)[]) =>
    speakers.map((speaker, i) => ({ start: i, stop: i + 1, speaker, sentences: [] })) as unknown as TranscriptRow[];
  it.each([
    ["a speaker's run shows one chip", [0, 0, 1, 1, 0], false, [0], ["lead", null, "lead", null, "lead"]],
    ["an editable run keeps a hover chip on each later row", [0, 0, 1], true, [0, 1], ["lead", "continued", "lead"]],
    ["rows without speakers in a transcript without any", [undefined, undefined], true, [], [null, null]],
    [
      "unassigned rows of an editable transcript get one assign chip per run",
      [0, undefined, undefined],
      true,
      [0],
      ["lead", "lead", "continued"],
    ],
  ] as const)("%s", (_why, speakers, editable, known, want) => {
    const list = rows([...speakers]);
    expect(list.map((_, i) => chipPlace(list, i, true, editable, known))).toEqual(want);
    expect(list.map((_, i) => chipPlace(list, i, false, editable, known))).toEqual(list.map(() => null));
  });

  it("lays rows out in their own direction, one chip per speaker's run, times as the player's", () => {
    const mixed: TranscriptSegment[] = [
      { start: 300, stop: 400, text: "مرحبا بكم.", speaker: 0 },
      { start: 6500, stop: 6600, text: "أهلا وسهلا.", speaker: 0 },
      { start: 6600, stop: 6700, text: "Thank you.", speaker: 1 },
    ];
    const { container } = render(
      <TranscriptView
        job={job({ segments: mixed })}
        query=""
        settings={settings}
        onSegments={() => {}}
        onSpeakerName={() => {}}
      />,
    );
    const shown = [...container.querySelectorAll(".row")];
    expect(shown.map((r) => r.getAttribute("dir"))).toEqual(["rtl", "rtl", "ltr"]);
    expect(shown.map((r) => r.querySelector(".time")?.textContent)).toEqual(["0:03", "1:05", "1:06"]);
    expect(shown.map((r) => r.querySelector(".speaker-chip")?.className ?? null)).toEqual([
      "speaker-chip",
      "speaker-chip continued",
      "speaker-chip",
    ]);
  });
});

describe("TranscriptView's row estimates", () => {
  // Rows are estimated at the height learnt from the rows of their layout measured before, kept
  // from one list to the next; a list measured while hidden (every row 0 px) must teach nothing,
  // or the next list's first commit would hold every row.
  const measured = new Set<Element>();
  const rowHeight = (h: number) =>
    Object.defineProperty(HTMLElement.prototype, "offsetHeight", {
      configurable: true,
      get(this: HTMLElement) {
        if (!this.hasAttribute("data-index")) return 600;
        measured.add(this);
        return h;
      },
    });
  const many = (n: number): TranscriptSegment[] =>
    Array.from({ length: n }, (_, i) => ({ start: i * 100, stop: i * 100 + 90, text: `Line ${i}.`, speaker: 0 }));
  const large: ViewSettings = { ...settings, textSize: "lg" };
  afterEach(() => rowHeight(600));

  it("a hidden list's zero heights do not make the next list put every row in the page", () => {
    rowHeight(0);
    const hidden = render(
      <TranscriptView
        job={job({ id: "hidden", segments: many(50) })}
        query=""
        settings={large}
        onSegments={() => {}}
        onSpeakerName={() => {}}
      />,
    );
    hidden.unmount();
    rowHeight(70);
    measured.clear();
    render(
      <TranscriptView
        job={job({ id: "shown", segments: many(2000) })}
        query=""
        settings={large}
        onSegments={() => {}}
        onSpeakerName={() => {}}
      />,
    );
    expect(measured.size).toBeGreaterThan(0);
    expect(measured.size).toBeLessThan(40);
  });
});

describe("TranscriptView's search", () => {
  // A query typed far down a long list shows its first matches in the same render: the list
  // of matches is shorter than the offset the full list was scrolled to.
  it("a new query's rows start at its first match, wherever the full list was scrolled", () => {
    const long = Array.from({ length: 2000 }, (_, i) => ({ start: i * 100, stop: i * 100 + 90, text: `Line ${i}.` }));
    const view = (query: string) => (
      <TranscriptView
        job={job({ id: "long", segments: long })}
        query={query}
        currentMatch={query ? 0 : null}
        settings={settings}
        onSegments={() => {}}
        onSpeakerName={() => {}}
      />
    );
    const { rerender } = render(view(""));
    const box = screen.getByTestId("transcript-rows");
    Object.defineProperty(box, "scrollTop", { configurable: true, writable: true, value: 600 * 1500 });
    fireEvent.scroll(box);
    expect(box.querySelector("[data-index]")?.textContent).not.toContain("Line 7.");
    rerender(view("7."));
    const first = box.querySelector("[data-index]");
    expect(first?.getAttribute("data-index")).toBe("0");
    expect(first?.querySelector("mark")?.textContent).toBe("7.");
    expect(first?.textContent).toContain("Line 7.");
    expect(box.scrollTop).toBe(0);
  });
});

describe("following helpers", () => {
  const rows = groupLines(segs, "original");
  it.each([
    [0, 0],
    [199, 0],
    [250, 1],
    [600, 2],
    [601, null],
  ])("time %d → sentence %s", (time, want) => {
    expect(activeSentenceId(rows, time)).toBe(want);
  });
  // Rows of several sentences, with gaps between sentences and rows, searched from any side.
  const sentence = (id: number, start: number, stop: number) => ({ id, start, stop, text: `s${id}`, spans: [] });
  const paragraphs: TranscriptRow[] = [
    { start: 0, stop: 200, sentences: [sentence(0, 0, 100), sentence(1, 150, 200)] },
    { start: 300, stop: 400, sentences: [sentence(2, 300, 400)] },
    { start: 400, stop: 900, sentences: [sentence(3, 400, 500), sentence(4, 500, 700), sentence(5, 800, 900)] },
  ];
  it.each([
    [-1, null],
    [0, 0],
    [120, null],
    [150, 1],
    [250, null],
    [300, 2],
    [400, 3],
    [650, 4],
    [750, null],
    [900, 5],
    [901, null],
  ])("in rows of sentences, time %d → sentence %s", (time, want) => {
    expect(activeSentenceId(paragraphs, time)).toBe(want);
  });
  it("has no sentence in no rows", () => {
    expect(activeSentenceId([], 10)).toBeNull();
  });
  it.each([
    [0, "0:00"],
    [65.9, "1:05"],
    [3725, "62:05"],
    [Number.NaN, "--:--"],
    [-1, "--:--"],
  ])("formatPlayerTime(%s) = %s", (s, want) => {
    expect(formatPlayerTime(s)).toBe(want);
  });
});

describe("matchRows", () => {
  const index = [["so the plan"], ["the PLAN for"], ["agreed"], ["a", "plan b"]].map((r) =>
    r.map((t) => t.toLowerCase()),
  );
  it("finds a query in any sentence of a row, ignoring case", () => {
    expect(matchRows(index, "PLAN").found).toEqual([0, 1, 3]);
    expect(matchRows(index, "zzz").found).toEqual([]);
  });
  it("narrows the last answer only for a query typed on from it", () => {
    // A last answer that leaves row 1 out: a narrowed search cannot find it, a fresh one does.
    const last = { query: "pla", found: [0, 3] };
    expect(matchRows(index, "Plan", last).found).toEqual([0, 3]);
    expect(matchRows(index, "pl", last).found).toEqual([0, 1, 3]);
    expect(matchRows(index, "the", last).found).toEqual([0, 1]);
  });
});
