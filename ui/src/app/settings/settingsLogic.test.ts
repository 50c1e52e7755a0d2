import { DEFAULT_MODEL_OPTIONS } from "../../core/settings/keys";
import {
  clampValue,
  createHoldRepeat,
  parseStepperText,
  stepDecimals,
  stepValue,
  HOLD_DELAY_MS,
  HOLD_INTERVAL_MS,
} from "./stepperLogic";
import { isWhisperCustomized, resetWhisperOptions } from "./whisperOptions";
import { navigate, startingPlace } from "./navigation";
import { autoExportSummary, toggleFormat } from "./sections/AutoExportPage";
import type { ExportFormat } from "../../export/formats";

describe("number stepper arithmetic", () => {
  const tenths = { min: 0, max: 1, step: 0.1 };
  it.each([
    ["0,35", 0.4, "comma is the decimal point, rounded half up on the decimal text"],
    ["0.35", 0.4, "0.35 is 0.34999… in binary"],
    ["7", 1, "clamped to the maximum"],
    ["-2", 0, "clamped to the minimum"],
    ["  0.26 ", 0.3, "blanks around the number"],
    ["abc", null, "not a number: dropped"],
    ["", null, "blank: dropped"],
    ["   ", null, "blank: dropped"],
    ["Infinity", null, "not finite"],
    ["1e400", null, "overflows to infinity"],
    ["0,1,2", null, "only one comma is a decimal point"],
  ] as [string, number | null, string][])("typing %j stores %j (%s)", (text, expected) => {
    expect(parseStepperText(text, tenths)).toBe(expected);
  });

  it.each([
    [0.1, 1],
    [1, 0],
    [5, 0],
    [64, 0],
    [0.05, 2],
    [1e-7, 7],
  ])("step %d has %d decimals", (step, decimals) => {
    expect(stepDecimals(step)).toBe(decimals);
  });

  it.each([
    [{ min: 0, max: 1440, step: 5 }, 1435, 1, 1440],
    [{ min: 0, max: 1440, step: 5 }, 1440, 1, 1440],
    [{ min: 0, max: 1440, step: 5 }, 0, -1, 0],
    [{ min: 0, max: 1, step: 0.1 }, 0.7, 1, 0.8],
    [{ min: 0, max: 1, step: 0.1 }, 0.2, 1, 0.3],
    [{ min: 1, max: 8 }, 5, 1, 6],
    [{ min: 0, max: 16384, step: 64 }, 16380, 1, 16384],
  ])("in %j, %d stepped by %d gives %d", (range, from, dir, to) => {
    expect(stepValue(from, dir as 1 | -1, range)).toBe(to);
  });

  it("rounds every value set to the step's decimals", () => {
    expect(clampValue(0.30000000000000004, { min: 0, max: 1, step: 0.1 })).toBe(0.3);
    expect(clampValue(3.6, { min: 1, max: 8 })).toBe(4);
  });
});

describe("press-and-hold repeat", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("steps once at once, again after the delay and then every interval until stopped", () => {
    const hold = createHoldRepeat();
    let ticks = 0;
    hold.start(() => ticks++);
    expect(ticks).toBe(1);
    vi.advanceTimersByTime(HOLD_DELAY_MS - 1);
    expect(ticks).toBe(1);
    vi.advanceTimersByTime(1 + HOLD_INTERVAL_MS * 3);
    expect(ticks).toBe(4);
    hold.stop();
    vi.advanceTimersByTime(HOLD_INTERVAL_MS * 10);
    expect(ticks).toBe(4);
    expect(hold.running()).toBe(false);
  });

  it("a stop during the initial delay prevents any repeat", () => {
    const hold = createHoldRepeat();
    let ticks = 0;
    hold.start(() => ticks++);
    vi.advanceTimersByTime(HOLD_DELAY_MS / 2);
    hold.stop();
    vi.advanceTimersByTime(HOLD_DELAY_MS * 5);
    expect(ticks).toBe(1);
  });

  it("a second press replaces the first repeat instead of running two", () => {
    const hold = createHoldRepeat();
    let a = 0;
    let b = 0;
    hold.start(() => a++);
    vi.advanceTimersByTime(HOLD_DELAY_MS + HOLD_INTERVAL_MS);
    hold.start(() => b++);
    vi.advanceTimersByTime(HOLD_DELAY_MS + HOLD_INTERVAL_MS * 2);
    expect(a).toBe(2);
    expect(b).toBe(3);
    hold.stop();
  });
});

describe("Whisper options badge and reset", () => {
  it.each([
    ["the defaults", { ...DEFAULT_MODEL_OPTIONS }, false],
    ["nothing stored", {}, false],
    ["another language only", { ...DEFAULT_MODEL_OPTIONS, lang: "fr" }, false],
    ["verbose only", { ...DEFAULT_MODEL_OPTIONS, verbose: true }, false],
    ["translate on", { ...DEFAULT_MODEL_OPTIONS, translate: true }, true],
    ["translate off", { ...DEFAULT_MODEL_OPTIONS, translate: false }, false],
    ["temperature 0.1", { ...DEFAULT_MODEL_OPTIONS, temperature: 0.1 }, true],
    ["greedy sampling", { ...DEFAULT_MODEL_OPTIONS, sampling_strategy: "greedy" }, true],
    ["8 threads", { ...DEFAULT_MODEL_OPTIONS, n_threads: 8 }, true],
    ["a prompt", { ...DEFAULT_MODEL_OPTIONS, init_prompt: "Zoom" }, true],
    ["word timestamps", { ...DEFAULT_MODEL_OPTIONS, word_timestamps: true }, true],
    ["absent options count as defaults", { lang: "de" }, false],
  ])("%s -> customized %s", (_, options, expected) => {
    expect(isWhisperCustomized(options as never)).toBe(expected);
  });

  it("reset keeps language and verbosity, turns translation off and drops the extras", () => {
    const reset = resetWhisperOptions({
      ...DEFAULT_MODEL_OPTIONS,
      lang: "ar",
      verbose: true,
      translate: true,
      temperature: 0.6,
      max_text_ctx: 128,
      max_sentence_len: 12,
      n_threads: 2,
    });
    expect(reset).toEqual({ ...DEFAULT_MODEL_OPTIONS, lang: "ar", verbose: true, translate: false });
    expect(isWhisperCustomized(reset)).toBe(false);
  });
});

describe("opening at a place", () => {
  it.each([
    ["", "general", null],
    ["general", "general", null],
    ["tuning", "tuning", null],
    ["models", "models", null],
    ["phone", "phone", null],
    ["api", "api", null],
    ["whisper-options", "tuning", "whisper-options"],
    ["audio-processing", "tuning", "audio-processing"],
    ["auto-export", "transcription", "auto-export"],
    ["model-catalog", "models", "model-catalog"],
    ["phone-pairing", "phone", "phone-pairing"],
    ["ai-summary", "ai", "ai-summary"],
    ["ai-dictation", "ai", "ai-dictation"],
    ["nowhere", "general", null],
    ["constructor", "general", null],
    [undefined, "general", null],
  ])("scrollTo %j opens %s / %s", (scrollTo, section, subPage) => {
    expect(startingPlace(scrollTo)).toEqual({ section, subPage });
  });

  it("a section click closes the open sub-page; Back returns to its section", () => {
    const open = startingPlace("whisper-options");
    expect(navigate(open, { type: "section", id: "tuning" })).toEqual({ section: "tuning", subPage: null });
    expect(navigate(open, { type: "section", id: "general" })).toEqual({ section: "general", subPage: null });
    expect(navigate(open, { type: "back" })).toEqual({ section: "tuning", subPage: null });
    expect(navigate(startingPlace("general"), { type: "open", key: "audio-processing" })).toEqual({
      section: "tuning",
      subPage: "audio-processing",
    });
  });
});

describe("auto-export formats", () => {
  it.each([
    [["vtt"], "srt", true, ["vtt", "srt"], "ticking appends"],
    [["srt", "vtt"], "pdf", true, ["srt", "vtt", "pdf"], "in the order ticked"],
    [["vtt", "srt"], "vtt", true, ["vtt", "srt"], "ticking twice changes nothing"],
    [["vtt", "srt"], "vtt", false, ["srt"], "unticking removes"],
    [["vtt"], "vtt", false, ["vtt"], "the last one stays"],
  ] as [ExportFormat[], ExportFormat, boolean, ExportFormat[], string][])(
    "%j %s %s -> %j (%s)",
    (formats, f, on, expected) => {
      expect(toggleFormat(formats, f, on)).toEqual(expected);
    },
  );

  it("sums up formats as upper-case extensions and the destination", () => {
    const base = { enabled: true, folder: null, replace: false };
    expect(autoExportSummary({ ...base, formats: ["normal", "vtt"], destination: "beside" })).toBe(
      "TXT, VTT · Next to each recording",
    );
    expect(autoExportSummary({ ...base, formats: ["pdf"], destination: "folder" })).toBe("PDF · A folder I choose");
    expect(autoExportSummary({ ...base, formats: ["pdf"], destination: "folder", folder: "/x" })).toBe("PDF · /x");
  });
});
