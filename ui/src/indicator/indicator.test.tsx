import { act, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { setBridge } from "../core/bridge";
import { createFakeBridge } from "../core/fakeBridge";
import { DictationIndicator } from "./DictationIndicator";
import { indicatorView } from "./indicator";

describe("indicator view", () => {
  it.each([
    { state: { sessionId: 1, status: "recording" }, icon: "dot", label: "Listening…" },
    { state: { sessionId: 1, status: "transcribing" }, icon: "spinner", label: "Transcribing…" },
    { state: { sessionId: 1, status: "completed", output: "type" }, icon: "check", label: "Inserted" },
    { state: { sessionId: 1, status: "completed", output: null }, icon: "check", label: "Copied" },
    { state: { sessionId: 1, status: "error", message: "" }, icon: "alert", label: "Dictation failed" },
    { state: { sessionId: 1, status: "error", message: "No model" }, icon: "alert", label: "No model" },
  ])("$state.status $state.output $state.message", ({ state, icon, label }) => {
    expect(indicatorView(state)).toEqual({ icon, label });
  });
});

describe("indicator page", () => {
  it("says it is ready, takes the stored state, then follows the events", async () => {
    const bridge = createFakeBridge();
    bridge.handle("dictation_indicator_ready", () => null);
    bridge.handle("get_dictation_indicator_state", () => ({ sessionId: 4, status: "transcribing", output: null, message: null }));
    setBridge(bridge);
    render(<DictationIndicator />);
    expect(await screen.findByText("Transcribing…")).toBeTruthy();
    expect(bridge.calls.map((c) => c.command).sort()).toEqual(["dictation_indicator_ready", "get_dictation_indicator_state"]);
    act(() => bridge.deliver("dictation-indicator-state", { sessionId: 4, status: "completed", output: "clipboard", message: null }));
    expect(screen.getByRole("status").textContent).toContain("Copied");
  });

  it("shows the recording look while nothing is stored", async () => {
    const bridge = createFakeBridge();
    bridge.handle("dictation_indicator_ready", () => null);
    bridge.handle("get_dictation_indicator_state", () => null);
    setBridge(bridge);
    render(<DictationIndicator />);
    expect(await screen.findByText("Listening…")).toBeTruthy();
  });
});
