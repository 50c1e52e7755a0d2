// The AI Assistant section against a fake provider endpoint: the check's result, the platform
// switch and the whole value written on each change.
import { MantineProvider } from "@mantine/core";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "../core/bridge";
import { createFakeBridge, type FakeBridge } from "../core/fakeBridge";
import { serveHttp, type FakeHttpAnswer } from "../core/fakeHttp";
import { getSetting, resetSettingsForTests } from "../core/settings/store";
import { AiAssistantSection } from "./AiAssistantSection";
import { resetAiSettingsForTests } from "./aiSettings";
import { defaultAiSettings } from "./tasks";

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
      <AiAssistantSection onEditPrompt={() => {}} />
    </MantineProvider>,
  );
}

describe("AI Assistant section", () => {
  it.each([
    ["a working provider", { body: JSON.stringify({ choices: [{ message: { content: "OK" } }] }) }, /^Works · \d+ ms$/, null],
    ["a refusing provider", { status: 401, statusText: "Unauthorized", body: '{"error":{"message":"bad key"}}' }, /^Check failed$/, "OpenAI: 401 Unauthorized · bad key"],
  ])("Run check with %s", async (_why, a, result, error) => {
    answer = a;
    mount();
    expect(screen.getByTestId("ai-check-result").textContent).toBe("One short request, so a bad key shows up here first.");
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
    expect(screen.getByTestId("ai-check-result").textContent).toBe("One short request, so a bad key shows up here first.");
    const stored = getSetting<ReturnType<typeof defaultAiSettings>>("ai", defaultAiSettings());
    expect(stored.connection).toMatchObject({ platform: "openai", model: "other", openaiBaseUrl: "http://127.0.0.1:1/v1", openaiApiKey: "" });
    expect(stored.tasks.summary.preset).toBe("summary");
  });
});
