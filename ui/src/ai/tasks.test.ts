// The assistant's arithmetic and text rules, as tables of cases.
import { describe, expect, it, vi } from "vitest";
import { inputByteBudget, outputTokenBudget, utf8Length, type AiProvider } from "./connection";
import {
  aiTranscriptText,
  appLanguageName,
  chunkTranscriptLines,
  cleanUpDictation,
  defaultAiSettings,
  fillPrompt,
  legacyAiSettings,
  presetPrompt,
  questionMaterial,
  questionPrompt,
  summaryMaterial,
  utf8Prefix,
} from "./tasks";

describe("budgets", () => {
  it.each([
    [65536, 8192, 225280],
    [4096, 1024, 8192],
    [131072, 8192, (131072 - 8192 - 1024) * 4],
    [1000, 250, 4], // the prompt's share cannot go below one token
    [0, 1, 4],
  ])("a context of %i tokens: output %i tokens, input %i bytes", (context, output, input) => {
    expect(outputTokenBudget(context)).toBe(output);
    expect(inputByteBudget(context)).toBe(input);
  });

  it.each([
    ["", 0],
    ["abc", 3],
    ["é", 2],
    ["€", 3],
    ["😀", 4],
    ["a😀é", 7],
    ["\ud800", 3], // a lone surrogate is a code point below U+FFFF
    ["\ud83d\ude00\ud83d", 7],
  ])("utf8Length(%j) = %i", (text, bytes) => {
    expect(utf8Length(text)).toBe(bytes);
  });
});

describe("chunkTranscriptLines", () => {
  // With 4096 tokens the budget is 8192 bytes.
  const line = (n: number, ch = "a") => ch.repeat(n);
  it.each([
    ["empty input", [], "", 4096, [""]],
    ["one very long line stays whole", [line(50_000)], "", 4096, [line(50_000)]],
    ["a long line between short ones is a chunk of its own", ["x", line(9000), "y"], "", 4096, ["x", line(9000), "y"]],
    ["lines that fit share a chunk", ["a", "b", "c"], "", 4096, ["a\nb\nc"]],
    // Each line costs 4097 bytes with its line feed: two do not fit in 8192.
    ["a line's cost counts its line feed", [line(4096), line(4096)], "", 4096, [line(4096), line(4096)]],
    ["exactly the budget fits", [line(4095), line(4095)], "", 4096, [`${line(4095)}\n${line(4095)}`]],
    ["the prompt takes its share first", [line(4095), line(4095)], "p", 4096, [line(4095), line(4095)]],
    // 2048 ASCII characters twice would fit; as "é" they are 4096 bytes each.
    ["bytes, not characters", [line(2048, "é"), line(2048, "é")], "", 4096, [line(2048, "é"), line(2048, "é")]],
    ["the same length in ASCII fits", [line(2048), line(2048)], "", 4096, [`${line(2048)}\n${line(2048)}`]],
  ])("%s", (_why, lines, prompt, context, chunks) => {
    expect(chunkTranscriptLines(lines, prompt, context)).toEqual(chunks);
  });
});

describe("fillPrompt", () => {
  it.each([
    ["%s stands for the transcript", "A %s B", { transcript: "T" }, "A T B"],
    ["%s stands for the dictated text without a transcript", "%s", { text: "D" }, "D"],
    ["{text} falls back to the transcript", "{text}", { transcript: "T" }, "T"],
    ["{transcript} falls back to the text", "{transcript}", { text: "D" }, "D"],
    [
      "the transcript is substituted before the language",
      "In {language}: {transcript}",
      { transcript: "say {language}", language: "Arabic" },
      "In Arabic: say Arabic",
    ],
    ["speakers and language without values are emptied", "[{speakers}|{language}]", {}, "[|]"],
    ["every occurrence", "{transcript}{transcript}", { transcript: "x" }, "xx"],
    [
      "dollar signs in a transcript are text, not patterns",
      "<{transcript}>",
      { transcript: "costs $& and $' and $$" },
      "<costs $& and $' and $$>",
    ],
    [
      "a speaker name holding a placeholder is left as it is",
      "{speakers} {transcript}",
      { transcript: "t", speakers: "{text}" },
      "{text} t",
    ],
  ])("%s", (_why, template, values, filled) => {
    expect(fillPrompt(template, values)).toBe(filled);
  });

  it("the summary preset is the common line, the instructions and the fenced placeholder", () => {
    const prompt = presetPrompt("summary");
    expect(prompt.split("\n").slice(0, 3)).toEqual([
      "Output only the requested content. No introductions, explanations, or commentary.",
      "",
      "Write a concise summary of this transcript in {language} using markdown. Include:",
    ]);
    expect(prompt.endsWith('\n"""\n{transcript}\n"""')).toBe(true);
    expect(presetPrompt("casual").endsWith('"""\n{text}\n"""')).toBe(true);
    expect(presetPrompt("nothing")).toBe("");
  });
});

describe("appLanguageName and the transcript as text", () => {
  it.each([
    ["en-US", "English"],
    ["ar-SA", "Arabic"],
    ["es-ES", "Spanish"],
    ["fr-FR", "French"],
    ["it-IT", "Italian"],
    ["tr-TR", "Turkish"],
    ["", "English"],
  ])("%s is %s", (locale, name) => {
    expect(appLanguageName(locale)).toBe(name);
  });

  it("labels speakers by custom name, else the word and the number from one", () => {
    const segments = [
      { start: 0, stop: 1, text: "  hello ", speaker: 0 },
      { start: 1, stop: 2, text: "hi", speaker: 1 },
      { start: 2, stop: 3, text: "no speaker" },
      { start: 3, stop: 4, text: "blank name", speaker: 2 },
    ];
    expect(aiTranscriptText(segments, "Speaker", { "1": " Ana ", "2": "  " })).toBe(
      "[Speaker 1] hello\n[Ana] hi\nno speaker\n[Speaker 3] blank name\n",
    );
    expect(aiTranscriptText([], "Speaker")).toBe("");
  });
});

describe("questions", () => {
  // With 65536 tokens the limit is 225280 − 2000 = 223280 bytes.
  it.each([
    ["below the limit: the whole transcript", 223279, "sum", "Transcript", "whole"],
    ["at the limit: the summary", 223280, "sum", "Transcript (summary)", "summary"],
    ["too large without a summary: the transcript cut", 300000, undefined, "Transcript (summary)", "cut"],
  ])("%s", (_why, size, summary, label, kind) => {
    const full = "a".repeat(size);
    const m = questionMaterial(full, summary, 65536);
    expect(m.label).toBe(label);
    expect(m.material).toBe(kind === "whole" ? full : kind === "summary" ? "sum" : "a".repeat(223280));
  });

  it("cuts between characters", () => {
    expect(utf8Prefix("aé😀b", 4)).toBe("aé");
    expect(utf8Prefix("aé😀b", 7)).toBe("aé😀");
  });

  it("the prompt carries the material, the earlier questions and the question", () => {
    const prompt = questionPrompt("Why?", "French", { label: "Transcript", material: "T" }, [
      { question: "Q1", answer: "A1" },
      { question: "Q2", answer: "A2" },
    ]);
    expect(prompt).toBe(
      [
        "Answer the question about this transcript in French, using markdown. Be direct and specific; quote the transcript where it helps. If the transcript does not say, say so.",
        'Transcript:\n"""\nT\n"""',
        "Earlier questions:\nQ: Q1\nA: A1\n\nQ: Q2\nA: A2",
        "Question: Why?",
      ].join("\n\n"),
    );
    expect(questionPrompt("Why?", "French", { label: "Transcript", material: "T" }, [])).not.toContain(
      "Earlier questions",
    );
  });
});

describe("the map step", () => {
  function recordingProvider(): AiProvider & { asked: string[] } {
    const asked: string[] = [];
    return {
      asked,
      ask: async (prompt) => {
        asked.push(prompt);
        return ` partial ${asked.length} `;
      },
      stream: async () => "",
    };
  }

  it("one chunk is the material itself, with no request", async () => {
    const p = recordingProvider();
    expect(await summaryMaterial(p, ["only"], (t) => t)).toBe("only");
    expect(p.asked).toEqual([]);
  });

  it("three chunks are asked in order and their answers put under the part lines", async () => {
    const p = recordingProvider();
    const progress: unknown[] = [];
    const material = await summaryMaterial(
      p,
      ["c1", "c2", "c3"],
      (t) => `P<${t}>`,
      (x) => progress.push(x),
    );
    expect(p.asked).toEqual(["P<c1>", "P<c2>", "P<c3>"]);
    expect(material).toBe(
      "--- Part 1 of 3 ---\npartial 1\n\n--- Part 2 of 3 ---\npartial 2\n\n--- Part 3 of 3 ---\npartial 3",
    );
    expect(progress).toEqual([
      { done: 0, total: 3 },
      { done: 1, total: 3 },
      { done: 2, total: 3 },
      { done: 3, total: 3 },
    ]);
  });
});

describe("dictation clean-up", () => {
  const settings = (enabled: boolean) => {
    const s = defaultAiSettings();
    s.tasks.dictation = { enabled, preset: "custom", prompt: "Fix ({language}): {text}" };
    return s;
  };
  const provider = (answer: string | Error): AiProvider & { asked: string[] } => {
    const asked: string[] = [];
    return {
      asked,
      ask: async (prompt) => {
        asked.push(prompt);
        if (answer instanceof Error) throw answer;
        return answer;
      },
      stream: async () => "",
    };
  };

  it.each([
    ["the model's answer replaces the text, untrimmed", true, " Hello there. ", "hello there", " Hello there. ", 1],
    ["an empty answer keeps the raw text", true, "  ", "hello there", "hello there", 1],
    ["a failure keeps the raw text", true, new Error("Claude: 401 Unauthorized"), "hello there", "hello there", 1],
    ["off: nothing is asked", false, "X", "hello there", "hello there", 0],
    ["blank text: nothing is asked", true, "X", "   ", "   ", 0],
  ])("%s", async (_why, enabled, answer, text, result, requests) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const p = provider(answer);
    expect(await cleanUpDictation(text, settings(enabled), "German", p)).toBe(result);
    expect(p.asked.length).toBe(requests);
    if (requests) expect(p.asked[0]).toBe(`Fix (German): ${text}`);
  });
});

describe("settings of older versions", () => {
  const summary = presetPrompt("summary");
  it.each([
    ["nothing stored: the defaults", undefined, undefined, defaultAiSettings()],
    ["not an object: the defaults", "claude", true, defaultAiSettings()],
    [
      "a full older setting",
      {
        platform: "openai",
        model: "local-m",
        contextTokens: 8192,
        openaiApiKey: "k",
        openaiBaseUrl: "http://127.0.0.1:1234/v1",
        enabled: true,
        prompt: "Sum up %s now",
      },
      true,
      {
        connection: {
          platform: "openai",
          model: "local-m",
          contextTokens: 8192,
          claudeApiKey: "",
          openaiApiKey: "k",
          ollamaBaseUrl: "http://localhost:11434",
          openaiBaseUrl: "http://127.0.0.1:1234/v1",
        },
        tasks: {
          summary: { enabled: true, autoOnFinish: true, preset: "custom", prompt: "Sum up {transcript} now" },
          dictation: { enabled: true, preset: "punctuation", prompt: presetPrompt("punctuation") },
        },
      },
    ],
    [
      "an unknown platform becomes Claude with its default model; a preset prompt is the summary preset",
      { platform: "gemini", model: "", enabled: false, prompt: presetPrompt("tldr") },
      true,
      {
        connection: { ...defaultAiSettings().connection },
        tasks: {
          summary: { enabled: false, autoOnFinish: false, preset: "summary", prompt: presetPrompt("tldr") },
          dictation: { enabled: false, preset: "punctuation", prompt: presetPrompt("punctuation") },
        },
      },
    ],
    [
      "a blank prompt is the summary preset; automatic summaries need both switches",
      { platform: "ollama", prompt: "  ", enabled: true, ollamaBaseUrl: "" },
      false,
      {
        connection: { ...defaultAiSettings().connection, platform: "ollama", model: "gemma4:e2b" },
        tasks: {
          summary: { enabled: true, autoOnFinish: false, preset: "summary", prompt: summary },
          dictation: { enabled: true, preset: "punctuation", prompt: presetPrompt("punctuation") },
        },
      },
    ],
  ])("%s", (_why, legacy, auto, expected) => {
    expect(legacyAiSettings(legacy, auto)).toEqual(expected);
  });
});
