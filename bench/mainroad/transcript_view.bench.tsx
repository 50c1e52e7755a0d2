// A 10,000-segment transcript in the transcript view: first render, one scroll frame, a search.
// Runs in Node with jsdom (no layout engine: element sizes are stubbed) and React's production
// build, so the figures cover React, the virtualised list and the regrouping, not WebKit's style
// and layout work.
import { performance } from "node:perf_hooks";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { TranscriptView, type ViewSettings } from "../../ui/src/transcript/TranscriptView";
import type { QueueJob } from "../../ui/src/queue/queue";
import { groupLines } from "../../ui/src/core/regroup";

const WORDS = "so the meeting went well and we agreed on the plan for next week although some points remain open".split(" ");

function transcript(n: number) {
  const segments = [];
  for (let i = 0; i < n; i++) {
    const words = Array.from({ length: 8 + (i % 7) }, (_, k) => WORDS[(i * 3 + k) % WORDS.length]);
    const text = `${words.join(" ")}${i % 3 === 0 ? "." : ""}`;
    segments.push({ start: i * 300, stop: i * 300 + 280, text, speaker: i % 4 === 0 ? 1 : 0 });
  }
  return segments;
}

beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", { configurable: true, get: () => 600 });
  Object.defineProperty(HTMLElement.prototype, "offsetWidth", { configurable: true, get: () => 800 });
  HTMLElement.prototype.getBoundingClientRect = function () {
    const h = (this as HTMLElement).dataset?.index !== undefined ? 48 : 600;
    return { x: 0, y: 0, top: 0, left: 0, right: 800, bottom: h, width: 800, height: h, toJSON() {} } as DOMRect;
  };
  HTMLElement.prototype.scrollTo = function (opts?: ScrollToOptions | number) {
    if (typeof opts === "object" && opts.top !== undefined) (this as HTMLElement).scrollTop = opts.top;
  };
});

const stats = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], p95: s[Math.floor(s.length * 0.95)], max: s[s.length - 1] };
};
const ms = (x: number) => `${x.toFixed(1)} ms`;

// A fixed piece of work, printed beside the figures: on a loaded machine every figure grows with it
// (about 5 ms on an idle machine of this kind).
function machineCheck(): number {
  const t0 = performance.now();
  const a: object[] = [];
  for (let i = 0; i < 110_000; i++) a.push({ x: i, y: i * 2, s: `abc${i % 10}`, z: i % 3 });
  return performance.now() - t0;
}

describe.each(["original", "sentences", "paragraphs"])("10,000 segments, lines %s", (lines) => {
  it("prints first render, scroll frame and search times", () => {
    const segments = transcript(10_000);
    const job: QueueJob = { id: "job-1", name: "Bench", path: "/m/bench.wav", status: "done", progress: 100, segments };
    const settings: ViewSettings = { lines, textSize: "md", direction: "ltr", showTimestamps: true, showSpeakers: true };
    const t0 = performance.now();
    groupLines(segments, lines);
    const regroup = performance.now() - t0;

    const container = document.createElement("div");
    document.body.appendChild(container);
    const root = createRoot(container);
    const show = (query: string) =>
      flushSync(() => root.render(<TranscriptView job={job} query={query} settings={settings} onSegments={() => {}} onSpeakerName={() => {}} />));
    const first = performance.now();
    show("");
    const firstRender = performance.now() - first;

    const rowsEl = container.querySelector<HTMLElement>("[data-testid=transcript-rows]")!;
    const frames: number[] = [];
    for (let f = 0; f < 120; f++) {
      const start = performance.now();
      flushSync(() => {
        rowsEl.scrollTop = (f + 1) * 4000;
        rowsEl.dispatchEvent(new Event("scroll"));
      });
      frames.push(performance.now() - start);
    }
    const searches: number[] = [];
    for (const q of ["agreed", "plan for", "zzz", "the"]) {
      const start = performance.now();
      show(q);
      searches.push(performance.now() - start);
    }
    const rendered = rowsEl.querySelectorAll("[data-index]").length;
    const f = stats(frames);
    const sr = stats(searches);
    console.log(
      [
        `lines=${lines}`,
        `machine check ${ms(machineCheck())}`,
        `regroup ${ms(regroup)}`,
        `first render ${ms(firstRender)} (goal 200 ms)`,
        `scroll frame median ${ms(f.median)} p95 ${ms(f.p95)} max ${ms(f.max)} (goal 16 ms)`,
        `search median ${ms(sr.median)} max ${ms(sr.max)} (goal 50 ms)`,
        `rows in the DOM ${rendered}`,
      ].join(" | "),
    );
    root.unmount();
    container.remove();
  });
});
