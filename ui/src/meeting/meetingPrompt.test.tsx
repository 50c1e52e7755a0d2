import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "../core/bridge";
import { createFakeBridge, type FakeBridge } from "../core/fakeBridge";
import { MeetingPrompt } from "./MeetingPrompt";
import { sourceIcon, sourceName, toggleOption } from "./meetingPrompt";

describe("meeting prompt logic", () => {
  it.each([
    [{ microphone: true, systemAudio: true }, "microphone", { microphone: false, systemAudio: true }],
    [{ microphone: false, systemAudio: true }, "systemAudio", { microphone: false, systemAudio: true }],
    [{ microphone: true, systemAudio: false }, "microphone", { microphone: true, systemAudio: false }],
    [{ microphone: true, systemAudio: false }, "systemAudio", { microphone: true, systemAudio: true }],
  ] as const)("%o toggling %s gives %o", (from, key, to) => {
    expect(toggleOption(from, key)).toEqual(to);
  });

  it.each([
    ["meet", "Google Meet", "meet"],
    ["zoom", "Zoom", "zoom"],
    ["teams", "Microsoft Teams", "teams"],
    ["webex", "webex", "teams"],
  ])("%s is shown as %s with the %s icon", (source, name, icon) => {
    expect(sourceName(source)).toBe(name);
    expect(sourceIcon(source)).toBe(icon);
  });
});

function page(initial: { source: string } | null = null): FakeBridge {
  const bridge = createFakeBridge();
  bridge.handle("get_meeting_prompt_state", () => initial);
  bridge.handle("meeting_prompt_ready", () => null);
  bridge.handle("dismiss_meeting_prompt", () => null);
  setBridge(bridge);
  render(<MeetingPrompt />);
  return bridge;
}

const flush = () => act(async () => {});

describe("meeting prompt page", () => {
  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
  afterEach(() => vi.useRealTimers());

  it("listens, takes the stored state, then says it is ready", async () => {
    const bridge = page({ source: "zoom" });
    expect(await screen.findByText("Zoom meeting detected")).toBeTruthy();
    expect(bridge.listenerCount("meeting-prompt-state")).toBe(1);
    expect(bridge.calls.map((c) => c.command)).toEqual(["get_meeting_prompt_state", "meeting_prompt_ready"]);
    act(() => bridge.deliver("meeting-prompt-state", { source: "teams" }));
    expect(screen.getByText("Microsoft Teams meeting detected")).toBeTruthy();
  });

  it("sends the card's height before it says it is ready, so the window shows at that height", async () => {
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      return { height: this.classList.contains("meeting-prompt") ? 150 : 0 } as DOMRect;
    });
    try {
      const bridge = createFakeBridge();
      bridge.handle("get_meeting_prompt_state", () => ({ source: "zoom" }));
      bridge.handle("meeting_prompt_ready", () => null);
      bridge.handle("fit_small_window", () => null);
      setBridge(bridge);
      render(<MeetingPrompt />);
      await screen.findByText("Zoom meeting detected");
      await flush();
      expect(bridge.calls).toEqual([
        { command: "get_meeting_prompt_state", args: {} },
        { command: "fit_small_window", args: { height: 150 } },
        { command: "meeting_prompt_ready", args: {} },
      ]);
    } finally {
      vi.mocked(HTMLElement.prototype.getBoundingClientRect).mockRestore();
    }
  });

  it("renders nothing without a prompt", async () => {
    page(null);
    await flush();
    expect(document.querySelector(".meeting-prompt")).toBeNull();
  });

  it("records with both sources unless changed, busy until the main window answers", async () => {
    const bridge = page({ source: "meet" });
    await screen.findByText("Google Meet meeting detected");
    fireEvent.click(screen.getByRole("button", { name: "Record" }));
    await flush();
    expect(bridge.emitted).toEqual([
      { event: "meeting-prompt-start-recording", payload: { microphone: true, systemAudio: true } },
    ]);
    expect((screen.getByRole("button", { name: "Record" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(window, { key: "Escape" });
    await flush();
    expect(bridge.calls.some((c) => c.command === "dismiss_meeting_prompt")).toBe(false);
    act(() => bridge.deliver("meeting-prompt-recording-result", { started: false }));
    expect((screen.getByRole("button", { name: "Record" }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(screen.getByLabelText("Microphone"));
    fireEvent.click(screen.getByLabelText("System audio")); // the last one on stays on
    fireEvent.click(screen.getByRole("button", { name: "Record" }));
    await flush();
    expect(bridge.emitted[1].payload).toEqual({ microphone: false, systemAudio: true });
    act(() => bridge.deliver("meeting-prompt-recording-result", { started: true }));
    expect(document.querySelector(".meeting-prompt")).toBeNull();
  });

  it("Not now and Escape dismiss; a failed dismissal keeps the prompt", async () => {
    const bridge = page({ source: "zoom" });
    await screen.findByText("Zoom meeting detected");
    bridge.handle("dismiss_meeting_prompt", () => Promise.reject("store gone"));
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    fireEvent.click(screen.getByRole("button", { name: "Not now" }));
    await flush();
    expect(screen.getByText("Zoom meeting detected")).toBeTruthy();
    expect(errors).toHaveBeenCalledWith("Failed to dismiss meeting prompt:", "store gone");
    bridge.handle("dismiss_meeting_prompt", () => null);
    fireEvent.keyDown(window, { key: "Escape" });
    await flush();
    expect(document.querySelector(".meeting-prompt")).toBeNull();
    act(() => bridge.deliver("meeting-prompt-state", { source: "teams" }));
    expect((screen.getByRole("button", { name: "Record" }) as HTMLButtonElement).disabled).toBe(false);
    errors.mockRestore();
  });

  it("dismisses itself after 10 s; a new state restarts the count", async () => {
    const bridge = page({ source: "zoom" });
    await screen.findByText("Zoom meeting detected");
    await act(async () => void vi.advanceTimersByTime(6000));
    act(() => bridge.deliver("meeting-prompt-state", { source: "zoom" }));
    await act(async () => void vi.advanceTimersByTime(6000));
    expect(screen.getByText("Zoom meeting detected")).toBeTruthy();
    expect(bridge.calls.filter((c) => c.command === "dismiss_meeting_prompt")).toHaveLength(0);
    await act(async () => void vi.advanceTimersByTime(4100));
    expect(bridge.calls.filter((c) => c.command === "dismiss_meeting_prompt")).toHaveLength(1);
    expect(document.querySelector(".meeting-prompt")).toBeNull();
  });
});
