// The AI Assistant section against a fake provider endpoint: the check's result, the platform
// switch and the whole value written on each change.
import { MantineProvider } from "@mantine/core";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "../core/bridge";
import { createFakeBridge, type FakeBridge } from "../core/fakeBridge";
import { serveHttp, type FakeHttpAnswer } from "../core/fakeHttp";
import { getSetting, resetSettingsForTests } from "../core/settings/store";
import { settingsKit } from "../app/settings/sections/AiSection";
import { AiAssistantSection } from "./AiAssistantSection";
import { AiPromptPage } from "./AiPromptPage";
import { resetAiSettingsForTests } from "./aiSettings";
import { defaultAiSettings, presetPrompt } from "./tasks";

let bridge: FakeBridge;
let answer: FakeHttpAnswer;

// Mantine's first render is slow on a loaded machine.
vi.setConfig({ testTimeout: 30_000 });
const LONG = { timeout: 10_000 };

beforeAll(() => {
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
});

beforeEach(() => {
  bridge = createFakeBridge();
  bridge.handle("plugin:credentials|get", () => "");
  bridge.handle("plugin:credentials|set", () => null);
  serveHttp(bridge, () => answer);
  setBridge(bridge);
  resetAiSettingsForTests();
  const s = defaultAiSettings();
  s.connection = { ...s.connection, platform: "openai", openaiBaseUrl: "http://127.0.0.1:1/v1", model: "typed-model" };
  resetSettingsForTests({ ai: s }, false);
  vi.spyOn(console, "error").mockImplementation(() => {});
});

function mount() {
  return render(
    <MantineProvider>
      <AiAssistantSection kit={settingsKit} onEditPrompt={() => {}} />
    </MantineProvider>,
  );
}

describe("AI Assistant section", () => {
  it.each([
    [
      "a working provider",
      { body: JSON.stringify({ choices: [{ message: { content: "OK" } }] }) },
      /^Works · \d+ ms$/,
      null,
    ],
    [
      "a refusing provider",
      { status: 401, statusText: "Unauthorized", body: '{"error":{"message":"bad key"}}' },
      /^Check failed$/,
      "OpenAI: 401 Unauthorized · bad key",
    ],
  ])("Run check with %s", async (_why, a, result, error) => {
    answer = a;
    mount();
    expect(screen.getByTestId("ai-check-result").textContent).toBe(
      "One short request, so a bad key shows up here first.",
    );
    fireEvent.click(screen.getByRole("button", { name: "Run check" }));
    await waitFor(() => expect(screen.getByTestId("ai-check-result").textContent).toMatch(result), LONG);
    if (error) expect(screen.getByRole("alert").textContent).toContain(error);
    else expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a changed field clears the result and writes the whole value", async () => {
    answer = { status: 500, statusText: "Internal Server Error", body: "" };
    mount();
    fireEvent.click(screen.getByRole("button", { name: "Run check" }));
    await waitFor(() => expect(screen.getByTestId("ai-check-result").textContent).toBe("Check failed"), LONG);
    fireEvent.change(screen.getByLabelText("Model"), { target: { value: "other" } });
    expect(screen.getByTestId("ai-check-result").textContent).toBe(
      "One short request, so a bad key shows up here first.",
    );
    const stored = getSetting<ReturnType<typeof defaultAiSettings>>("ai", defaultAiSettings());
    expect(stored.connection).toMatchObject({
      platform: "openai",
      model: "other",
      openaiBaseUrl: "http://127.0.0.1:1/v1",
      openaiApiKey: "",
    });
    expect(stored.tasks.summary.preset).toBe("summary");
  });
});

function stored() {
  return getSetting<ReturnType<typeof defaultAiSettings>>("ai", defaultAiSettings());
}

describe("AI Assistant section, by platform", () => {
  it.each([
    ["claude", ["Claude API key", "Model"], true],
    ["ollama", ["Ollama URL", "Model"], false],
    ["openai", ["Base URL", "API Key", "Model"], false],
  ] as const)("%s shows its own fields", async (platform, fields, billing) => {
    mount();
    fireEvent.change(screen.getByLabelText("Platform"), { target: { value: platform } });
    for (const f of fields) expect(screen.getByLabelText(f)).toBeTruthy();
    expect(screen.queryByText("Usage and billing") !== null).toBe(billing);
    // The model typed for the last platform gives way to the new one's default.
    expect(stored().connection).toMatchObject({
      platform,
      model: { claude: "claude-sonnet-5", ollama: "gemma4:e2b", openai: "gpt-5.6-luna" }[platform],
    });
  });

  it("keeps a typed key out of the settings file and hands it to the credential store", async () => {
    const set = vi.fn(() => null);
    bridge.handle("plugin:credentials|set", set);
    mount();
    fireEvent.change(screen.getByLabelText("API Key"), { target: { value: "sk-typed" } });
    expect(stored().connection.openaiApiKey).toBe("");
    await waitFor(() => expect(set).toHaveBeenCalledWith({ name: "openaiApiKey", value: "sk-typed" }), LONG);
  });

  it("offers the automatic summaries only while summaries are on", () => {
    mount();
    expect(screen.queryByText("Summarize new transcripts automatically")).toBeNull();
    fireEvent.click(screen.getByRole("switch", { name: "Summaries" }));
    expect(stored().tasks.summary.enabled).toBe(true);
    fireEvent.click(screen.getByRole("switch", { name: "Summarize new transcripts automatically" }));
    expect(stored().tasks.summary.autoOnFinish).toBe(true);
  });
});

describe("prompt pages", () => {
  function mountPage(task: "summary" | "dictation") {
    return render(
      <MantineProvider>
        <AiPromptPage kit={settingsKit} task={task} />
      </MantineProvider>,
    );
  }
  const area = () => screen.getByLabelText("Prompt") as HTMLTextAreaElement;

  it("a preset sets both preset and prompt; an edit makes it custom", () => {
    mountPage("summary");
    fireEvent.click(screen.getByRole("radio", { name: "TL;DR" }));
    expect(stored().tasks.summary).toMatchObject({ preset: "tldr", prompt: presetPrompt("tldr") });
    expect(screen.queryByRole("radio", { name: "Custom prompt" })).toBeNull();
    fireEvent.change(area(), { target: { value: "Short: {transcript}" } });
    expect(stored().tasks.summary).toMatchObject({ preset: "custom", prompt: "Short: {transcript}" });
    expect((screen.getByRole("radio", { name: "Custom prompt" }) as HTMLInputElement).disabled).toBe(true);
  });

  it.each([
    ["summary", "Sum up: %s", null],
    ["summary", "Sum up the {text}", "{transcript}"],
    ["dictation", "Tidy {text}", null],
    ["dictation", "Tidy {transcript}", "{text}"],
  ] as const)("%s prompt %j shows the placeholder error %s", (task, prompt, missing) => {
    mountPage(task);
    fireEvent.change(area(), { target: { value: prompt } });
    const error = missing && `The prompt needs ${missing} somewhere, or the model never sees the text.`;
    if (error) expect(screen.getByText(error)).toBeTruthy();
    else expect(screen.queryByText(/The prompt needs/)).toBeNull();
  });

  it("a placeholder button replaces the selection and leaves the caret after it", async () => {
    mountPage("summary");
    fireEvent.change(area(), { target: { value: "Sum up XX now" } });
    area().setSelectionRange(7, 9);
    fireEvent.click(screen.getByText("{speakers}"));
    expect(stored().tasks.summary).toMatchObject({ preset: "custom", prompt: "Sum up {speakers} now" });
    await waitFor(() => expect(document.activeElement).toBe(area()));
    expect([area().value, area().selectionStart, area().selectionEnd]).toEqual(["Sum up {speakers} now", 17, 17]);
  });

  it.each([
    [
      "an answer",
      { body: JSON.stringify({ choices: [{ message: { content: "  Moved to Thursday.  " } }] }) },
      "Moved to Thursday.",
    ],
    [
      "an empty answer",
      { body: JSON.stringify({ choices: [{ message: { content: "" } }] }) },
      "The model answered nothing.",
    ],
    [
      "a failure",
      { status: 429, statusText: "Too Many Requests", body: "slow down" },
      "OpenAI: 429 Too Many Requests · slow down",
    ],
  ])("Try it shows %s", async (_why, a, shown) => {
    answer = a;
    const requests = serveHttp(bridge, () => answer);
    mountPage("dictation");
    fireEvent.click(screen.getByRole("button", { name: "Try it" }));
    await waitFor(() => expect(screen.getByText(shown)).toBeTruthy(), LONG);
    // The sample fills the prompt as the dictated text.
    const body = JSON.parse(requests[0].body as string) as { messages: { content: string }[] };
    expect(body.messages[0].content).toContain("so um i think we should uh move the meeting to thursday");
  });

  it("Try it waits for a placeholder and a sample", () => {
    mountPage("dictation");
    const button = () => screen.getByRole("button", { name: "Try it" }) as HTMLButtonElement;
    expect(button().disabled).toBe(false);
    fireEvent.change(area(), { target: { value: "no placeholder" } });
    expect(button().disabled).toBe(true);
    fireEvent.change(area(), { target: { value: "Tidy {text}" } });
    fireEvent.change(screen.getByRole("textbox", { name: "Try it" }), { target: { value: "   " } });
    expect(button().disabled).toBe(true);
  });
});
