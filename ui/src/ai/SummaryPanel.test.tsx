// The assistant in the transcript view, over the real transcription queue and the loopback
// provider server: the Summarize button's states, the tabs, the streamed summary as Markdown, the
// map step's progress, the question thread and its box.
import { MantineProvider } from "@mantine/core";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { StrictMode } from "react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "../core/bridge";
import { createFakeBridge } from "../core/fakeBridge";
import { resetSettingsForTests } from "../core/settings/store";
import { currentToasts, resetToastsForTests } from "../core/toast";
import type { ProjectRecord } from "../core/projects/projects";
import { TranscriptionQueue, type QueueServices } from "../queue/queue";
import { resetAiSettingsForTests } from "./aiSettings";
import { SummarizeButton, SummaryTabs } from "./SummaryPanel";
import { SummaryServiceProvider } from "./SummaryServiceProvider";
import { defaultAiSettings } from "./tasks";
import { ProviderServer, serveHttpOverNode } from "./testing/nodeHttp";

vi.setConfig({ testTimeout: 40_000, hookTimeout: 60_000 });
const LONG = { timeout: 15_000 };

let server: ProviderServer;
let writes: { summary: [string, string][]; thread: [string, unknown][] };

beforeAll(async () => {
  window.matchMedia ??= ((query: string) => ({
    matches: false,
    media: query,
    onchange: null,
    addListener: () => {},
    removeListener: () => {},
    addEventListener: () => {},
    removeEventListener: () => {},
    dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
  server = await ProviderServer.start();
});
afterAll(() => server.stop());

function aiSettings(change: { enabled?: boolean; contextTokens?: number } = {}) {
  const s = defaultAiSettings();
  s.connection = {
    ...s.connection,
    platform: "openai",
    openaiBaseUrl: `${server.url}/v1`,
    model: "m",
    contextTokens: change.contextTokens ?? 65536,
  };
  s.tasks.summary.enabled = change.enabled ?? true;
  return s;
}

beforeEach(async () => {
  const bridge = createFakeBridge();
  serveHttpOverNode(bridge);
  bridge.handle("plugin:credentials|get", () => "");
  bridge.handle("plugin:credentials|set", () => null);
  setBridge(bridge);
  resetToastsForTests();
  resetAiSettingsForTests();
  resetSettingsForTests({ ai: aiSettings() }, false);
  await server.reset();
  writes = { summary: [], thread: [] };
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

function makeQueue(): TranscriptionQueue {
  const settings = new Map<string, unknown>([["model.path", "/models/tiny.bin"]]);
  const services = {
    getSetting: (k: string) => settings.get(k),
    setSetting: (k: string, v: unknown) => void settings.set(k, v),
    t: (m: string) => m,
    toast: () => {},
    openErrorDialog: () => {},
    modelCapabilities: () => null,
    ensureDiarizationModel: async () => true,
    autoExportSettings: () => ({
      enabled: false,
      formats: ["vtt"],
      destination: "beside",
      folder: null,
      replace: false,
    }),
    autoExport: async () => ({ status: "skipped", paths: [], formats: [], folder: null }),
    probeDuration: async () => undefined,
    notify: () => {},
    playSuccessSound: () => {},
    focusMainWindow: () => {},
    openFolder: () => {},
    projects: {
      saveProject: async () => null,
      updateProjectSegments: async () => true,
      updateProjectSpeakerNames: async () => true,
      updateProjectSummary: async (p: string, s: string) => writes.summary.push([p, s]) > 0,
      updateProjectThread: async (p: string, t: unknown) => writes.thread.push([p, t]) > 0,
      renameProject: async () => null,
      notifyProjectsChanged: () => {},
    },
  } as unknown as QueueServices;
  return new TranscriptionQueue(services);
}

function record(lines: string[], more: Partial<ProjectRecord> = {}): ProjectRecord {
  return {
    version: 1,
    name: "Standup",
    sourcePath: "/m/standup.wav",
    createdAt: "2026-12-01T10:00:00Z",
    modelPath: null,
    segments: lines.map((text, i) => ({ start: i * 100, stop: i * 100 + 90, text })),
    ...more,
  };
}

// Strict mode, as in development: every effect runs twice.
function View({ queue }: { queue: TranscriptionQueue }) {
  return (
    <StrictMode>
      {/* No transitions: jsdom never ends them, and a menu closed once would stay hidden. */}
      <MantineProvider env="test">
        <SummaryServiceProvider queue={queue}>
          <Selected queue={queue} />
        </SummaryServiceProvider>
      </MantineProvider>
    </StrictMode>
  );
}

function Selected({ queue }: { queue: TranscriptionQueue }) {
  const job = queue.getState().jobs.find((j) => j.id === queue.getState().selectedId);
  if (!job) return null;
  return (
    <>
      <SummarizeButton job={job} />
      <SummaryTabs job={job}>
        <div data-testid="transcript-rows" />
      </SummaryTabs>
    </>
  );
}

// The queue's changes re-render the view, as the session does.
function mount(rec: ProjectRecord) {
  const queue = makeQueue();
  queue.hydrate(rec, "/projects/Standup/transcript.json", "/m/standup.wav");
  const view = render(<View queue={queue} />);
  const off = queue.subscribe(() => view.rerender(<View queue={queue} />));
  return { queue, view, off };
}

const summarizeButton = () => document.querySelector<HTMLButtonElement>('[data-action="summarize"]');

async function chooseFromMenu(name: string | RegExp) {
  fireEvent.click(summarizeButton()!);
  fireEvent.click(await screen.findByRole("menuitem", { name }));
}

describe("summaries in the transcript view", () => {
  it("streams the summary as Markdown into the Summary tab, then keeps it", async () => {
    await server.script([{ pieces: ["# Plan\n\n", "- **ship** it\n", "- test it"], delayMs: 150 }]);
    const { queue } = mount(record(["We ship on Friday.", "Tests first."]));
    expect(screen.queryByRole("tab")).toBeNull();
    expect(summarizeButton()!.textContent).toBe("Summarize");
    await chooseFromMenu("Summarize");
    // The Summary tab comes to the front; the draft streams with its caret.
    await waitFor(
      () => expect(screen.getByRole("tab", { name: "Summary" }).getAttribute("aria-selected")).toBe("true"),
      LONG,
    );
    await waitFor(() => expect(document.querySelector(".ai-streaming h1")?.textContent).toBe("Plan"), LONG);
    expect(summarizeButton()!.textContent).toBe("Summarizing");
    await waitFor(() => expect(document.querySelector(".ai-streaming")).toBeNull(), LONG);
    const summary = document.querySelector(".ai-summary .dz-markdown")!;
    expect(summary.querySelector("strong")?.textContent).toBe("ship");
    expect(summary.querySelectorAll("li")).toHaveLength(2);
    expect(queue.getState().jobs[0].summary).toBe("# Plan\n\n- **ship** it\n- test it");
    expect(writes.summary).toEqual([["/projects/Standup/transcript.json", "# Plan\n\n- **ship** it\n- test it"]]);
    expect(summarizeButton()!.textContent).toBe("Improve summary");
    // The prompt carried the transcript.
    const sent = (await server.requests())[0].body as { messages: { content: string }[]; stream: boolean };
    expect(sent.stream).toBe(true);
    expect(sent.messages[0].content).toContain("We ship on Friday.\nTests first.\n");
  });

  it.each([
    [
      "a refusing provider",
      { status: 500, body: '{"error":{"message":"overloaded"}}' },
      "OpenAI: 500 Internal Server Error · overloaded",
    ],
    ["an answer of unparseable lines", { lines: ["data: {not json", "data: [DONE]"] }, "Could not create summary"],
  ])("after %s: the message in the tab, the notice, and Try again", async (_why, answer, error) => {
    await server.script([answer]);
    mount(record(["A line."]));
    await chooseFromMenu("Summarize");
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(error), LONG);
    expect(screen.getByRole("tab", { name: "Summary" }).getAttribute("aria-selected")).toBe("true");
    expect(summarizeButton()!.textContent).toBe("Try again");
    expect(currentToasts().map((t) => t.title)).toContain("Could not create summary");
    fireEvent.click(summarizeButton()!);
    await waitFor(
      () =>
        expect(screen.getAllByRole("menuitem").map((e) => e.textContent)).toEqual(["Try again", "Fine-tune summary…"]),
      LONG,
    );
    expect(document.querySelector(".ai-menu-error")?.textContent).toBe("Could not create summary");
  });

  it("opening the transcript's search brings the Transcript tab to the front", async () => {
    const queue = makeQueue();
    queue.hydrate(record(["A line."], { summary: "Kept." }), "/projects/Standup/transcript.json", "/m/standup.wav");
    const job = queue.getState().jobs[0];
    const tree = (searching: boolean) => (
      <MantineProvider env="test">
        <SummaryServiceProvider queue={queue}>
          <SummaryTabs job={job} showTranscript={searching}>
            <div data-testid="transcript-rows" />
          </SummaryTabs>
        </SummaryServiceProvider>
      </MantineProvider>
    );
    const view = render(tree(false));
    fireEvent.click(await screen.findByRole("tab", { name: "Summary" }));
    await waitFor(() => expect(screen.queryByTestId("transcript-rows")).toBeNull());
    view.rerender(tree(true));
    await waitFor(() =>
      expect(screen.getByRole("tab", { name: "Transcript" }).getAttribute("aria-selected")).toBe("true"),
    );
    expect(screen.getByTestId("transcript-rows")).toBeTruthy();
  });

  it("a failed improvement keeps the stored summary, on screen and on disk", async () => {
    await server.script([{ status: 500, body: "down" }]);
    const { queue } = mount(record(["A line."], { summary: "Old summary" }));
    expect(summarizeButton()!.textContent).toBe("Improve summary");
    await chooseFromMenu("Improve summary");
    await waitFor(() => expect(summarizeButton()!.textContent).toBe("Try again"), LONG);
    expect(queue.getState().jobs[0].summary).toBe("Old summary");
    expect(writes.summary).toEqual([]);
    expect(document.querySelector(".ai-summary .dz-markdown")?.textContent).toBe("Old summary");
  });

  it("a long transcript shows the map step's progress, part by part", async () => {
    resetAiSettingsForTests();
    resetSettingsForTests({ ai: aiSettings({ contextTokens: 4096 }) }, false);
    // Two lines of 3000 bytes fit the 8192 bytes less the prompt, three do not: three chunks.
    await server.script([
      { reply: "first", delayMs: 400 },
      { reply: "second", delayMs: 400 },
      { reply: "third", delayMs: 400 },
      { pieces: ["All three."] },
    ]);
    const line = "x".repeat(3000);
    mount(record(Array.from({ length: 6 }, () => line)));
    await chooseFromMenu("Summarize");
    const seen = new Set<string>();
    await waitFor(
      () => {
        const status = document.querySelector(".ai-map-progress");
        if (status) seen.add(status.textContent ?? "");
        expect(document.querySelector(".ai-summary .dz-markdown")?.textContent).toBe("All three.");
      },
      { timeout: 20_000, interval: 20 },
    );
    expect([...seen].filter((s) => /Part \d of 3/.test(s)).sort()).toEqual([
      "SummarizingPart 1 of 3",
      "SummarizingPart 2 of 3",
      "SummarizingPart 3 of 3",
    ]);
    const asked = await server.requests();
    expect(asked.map((r) => (r.body as { stream: boolean }).stream)).toEqual([false, false, false, true]);
  });

  it("Fine-tune summary… sends a one-off prompt and leaves the settings alone", async () => {
    await server.script([{ pieces: ["Short."] }]);
    mount(record(["A line."]));
    await chooseFromMenu("Fine-tune summary…");
    const dialog = await screen.findByRole("dialog");
    const area = within(dialog).getByLabelText("Prompt");
    fireEvent.change(area, { target: { value: "No placeholder here" } });
    expect((within(dialog).getByRole("button", { name: "Summarize" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(area, { target: { value: "One line only: {transcript}" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Summarize" }));
    await waitFor(() => expect(document.querySelector(".ai-summary .dz-markdown")?.textContent).toBe("Short."), LONG);
    const sent = (await server.requests())[0].body as { messages: { content: string }[] };
    expect(sent.messages[0].content).toBe("One line only: A line.\n");
    expect(defaultAiSettings().tasks.summary.prompt).not.toContain("One line only");
  });

  it.each([
    ["summaries are off", { enabled: false }, record(["A line."])],
    ["the item has no lines", {}, record([])],
  ])("no button when %s", (_why, change, rec) => {
    resetAiSettingsForTests();
    resetSettingsForTests({ ai: aiSettings(change) }, false);
    mount(rec);
    expect(summarizeButton()).toBeNull();
  });
});

describe("automatic summaries", () => {
  it.each([
    ["on", true, ["Auto summary."]],
    ["off", false, []],
  ])(
    "with automatic summaries %s, a transcription that finishes now is summarised: %j",
    async (_why, auto, summaries) => {
      const s = aiSettings();
      s.tasks.summary.autoOnFinish = auto;
      resetAiSettingsForTests();
      resetSettingsForTests({ ai: s }, false);
      await server.script([{ pieces: ["Auto summary."] }]);
      const bridge = createFakeBridge();
      serveHttpOverNode(bridge);
      for (const c of ["keepawake_start", "keepawake_stop", "track_analytics_event"]) bridge.handle(c, () => null);
      bridge.handle("load_model", () => "loaded");
      bridge.handle("get_models_folder", () => "/models");
      bridge.handle("zavozaduzo", () => ({
        processing_time_sec: 1,
        segments: [{ start: 0, stop: 100, text: "Fresh words." }],
      }));
      setBridge(bridge);
      const queue = makeQueue();
      const view = render(<View queue={queue} />);
      const off = queue.subscribe(() => view.rerender(<View queue={queue} />));
      // A project opened from Recents is never summarised on its own.
      queue.hydrate(record(["Old words."]), "/projects/Old/transcript.json", "/m/old.wav");
      queue.enqueue([{ name: "fresh.wav", path: "/m/fresh.wav" }]);
      await waitFor(() => expect(queue.getState().jobs.map((j) => j.status)).toContain("done"), LONG);
      await waitFor(() => expect(queue.getState().running).toBe(false), LONG);
      await new Promise((r) => setTimeout(r, 800));
      expect(
        queue
          .getState()
          .jobs.map((j) => j.summary)
          .filter(Boolean),
      ).toEqual(summaries);
      expect((await server.requests()).length).toBe(summaries.length);
      off();
    },
  );
});

describe("questions about a transcript", () => {
  const box = () => screen.getByRole("textbox", { name: "Ask about this transcript" }) as HTMLTextAreaElement;

  it("Enter sends the question, the answer streams into the thread and is kept; Remove drops it", async () => {
    await server.script([{ pieces: ["It is **Friday**", "."], delayMs: 150 }]);
    const { queue } = mount(record(["We ship on Friday."], { summary: "Shipping." }));
    fireEvent.click(screen.getByRole("tab", { name: "Summary" }));
    fireEvent.change(box(), { target: { value: "When do we ship?" } });
    act(() => box().focus());
    fireEvent.keyDown(box(), { key: "Enter" });
    expect(box().value).toBe("");
    expect(document.activeElement).toBe(box());
    const asking = await screen.findByText("When do we ship?", {}, LONG);
    expect(asking.closest(".ai-asking")).not.toBeNull();
    await waitFor(
      () =>
        expect(queue.getState().jobs[0].thread).toEqual([
          { question: "When do we ship?", answer: "It is **Friday**." },
        ]),
      LONG,
    );
    const entry = document.querySelector('[data-entry="0"]')!;
    expect(entry.querySelector("strong")?.textContent).toBe("Friday");
    expect(writes.thread.at(-1)).toEqual([
      "/projects/Standup/transcript.json",
      [{ question: "When do we ship?", answer: "It is **Friday**." }],
    ]);
    const sent = (await server.requests())[0].body as { messages: { content: string }[] };
    expect(sent.messages[0].content).toContain('Transcript:\n"""\nWe ship on Friday.\n\n"""');
    expect(sent.messages[0].content.endsWith("Question: When do we ship?")).toBe(true);
    fireEvent.click(within(entry as HTMLElement).getByRole("button", { name: "Remove" }));
    expect(queue.getState().jobs[0].thread).toEqual([]);
    expect(writes.thread.at(-1)).toEqual(["/projects/Standup/transcript.json", []]);
  });

  it("Shift+Enter and a blank box send nothing", async () => {
    mount(record(["A line."], { summary: "S." }));
    fireEvent.click(screen.getByRole("tab", { name: "Summary" }));
    expect((screen.getByRole("button", { name: "Ask" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(box(), { target: { value: "   " } });
    fireEvent.keyDown(box(), { key: "Enter" });
    fireEvent.change(box(), { target: { value: "Two lines" } });
    fireEvent.keyDown(box(), { key: "Enter", shiftKey: true });
    expect(box().value).toBe("Two lines");
    await new Promise((r) => setTimeout(r, 200));
    expect(await server.requests()).toEqual([]);
  });

  it("a failed answer shows the notice and stores nothing", async () => {
    await server.script([{ status: 429, body: "slow down" }]);
    const { queue } = mount(record(["A line."], { summary: "S.", thread: [{ question: "Q1", answer: "A1" }] }));
    fireEvent.click(screen.getByRole("tab", { name: "Summary" }));
    fireEvent.change(box(), { target: { value: "Q2" } });
    fireEvent.click(screen.getByRole("button", { name: "Ask" }));
    await waitFor(() => expect(currentToasts().map((t) => t.title)).toContain("Could not get an answer"), LONG);
    await waitFor(() => expect(document.querySelector(".ai-asking")).toBeNull(), LONG);
    expect(queue.getState().jobs[0].thread).toEqual([{ question: "Q1", answer: "A1" }]);
    expect(writes.thread).toEqual([]);
  });
});
