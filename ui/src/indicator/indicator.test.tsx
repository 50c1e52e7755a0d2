import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "../core/bridge";
import { createFakeBridge } from "../core/fakeBridge";
import { LOCALE_STORAGE_KEY, resetLocaleForTests } from "../core/i18n/locales";
import DictationIndicatorRoot from "../roots/DictationIndicatorRoot";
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
    bridge.handle("get_dictation_indicator_state", () => ({
      sessionId: 4,
      status: "transcribing",
      output: null,
      message: null,
    }));
    setBridge(bridge);
    render(<DictationIndicatorRoot />);
    expect(await screen.findByText("Transcribing…")).toBeTruthy();
    expect(bridge.calls.map((c) => c.command).sort()).toEqual([
      "dictation_indicator_ready",
      "get_dictation_indicator_state",
    ]);
    act(() =>
      bridge.deliver("dictation-indicator-state", {
        sessionId: 4,
        status: "completed",
        output: "clipboard",
        message: null,
      }),
    );
    expect(screen.getByRole("status").textContent).toContain("Copied");
  });

  it("shows the recording look while nothing is stored", async () => {
    const bridge = createFakeBridge();
    bridge.handle("dictation_indicator_ready", () => null);
    bridge.handle("get_dictation_indicator_state", () => null);
    setBridge(bridge);
    render(<DictationIndicatorRoot />);
    expect(await screen.findByText("Listening…")).toBeTruthy();
  });
});

describe("indicator window height", () => {
  afterEach(() => vi.restoreAllMocks());

  it("asks for the card's height: taller for a long error, back down for a short state", async () => {
    // jsdom lays nothing out: the card is as tall as its text needs, two lines past 40 characters.
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const tall = this.classList.contains("dictation-indicator") && (this.textContent ?? "").length > 40;
      return { height: this.classList.contains("dictation-indicator") ? (tall ? 140.4 : 72) : 0 } as DOMRect;
    });
    const bridge = createFakeBridge();
    bridge.handle("dictation_indicator_ready", () => null);
    bridge.handle("get_dictation_indicator_state", () => null);
    bridge.handle("fit_small_window", () => null);
    setBridge(bridge);
    render(<DictationIndicatorRoot />);
    await screen.findByText("Listening…");
    const long = "The transcription server ended while it was reading the recording";
    act(() => bridge.deliver("dictation-indicator-state", { sessionId: 1, status: "error", message: long }));
    act(() => bridge.deliver("dictation-indicator-state", { sessionId: 1, status: "error", message: long }));
    act(() => bridge.deliver("dictation-indicator-state", { sessionId: 2, status: "recording" }));
    const asked = bridge.calls.filter((c) => c.command === "fit_small_window").map((c) => c.args);
    // Whole pixels, and nothing sent again for a state of the same height.
    expect(asked).toEqual([{ height: 72 }, { height: 141 }, { height: 72 }]);
  });
});

describe("indicator direction", () => {
  afterEach(() => {
    localStorage.removeItem(LOCALE_STORAGE_KEY);
    resetLocaleForTests();
  });

  // The window loads at start, often before the main window has stored the language.
  it.each([
    { how: "stored before the page loads", early: "ar-SA", later: null, heard: "state", dir: "rtl" },
    { how: "stored after the page loaded, before the state", early: null, later: "ar-SA", heard: "state", dir: "rtl" },
    {
      how: "changed back to English after the page loaded",
      early: "ar-SA",
      later: "en-US",
      heard: "state",
      dir: "ltr",
    },
    { how: "changed by another window while shown", early: null, later: "ar-SA", heard: "storage", dir: "rtl" },
  ])("$how: $dir", async ({ early, later, heard, dir }) => {
    if (early) localStorage.setItem(LOCALE_STORAGE_KEY, early);
    resetLocaleForTests();
    const bridge = createFakeBridge();
    bridge.handle("dictation_indicator_ready", () => null);
    bridge.handle("get_dictation_indicator_state", () => null);
    bridge.handle("plugin:event|emit", () => null);
    setBridge(bridge);
    render(<DictationIndicatorRoot />);
    await screen.findByRole("status");
    act(() => bridge.deliver("dictation-indicator-state", { sessionId: 2, status: "error", message: "" }));
    // Another window writes the storage; this page hears of it by the storage event or the next state.
    if (later) localStorage.setItem(LOCALE_STORAGE_KEY, later);
    act(() => {
      if (heard === "storage") window.dispatchEvent(new StorageEvent("storage", { key: LOCALE_STORAGE_KEY }));
      else bridge.deliver("dictation-indicator-state", { sessionId: 3, status: "error", message: "" });
    });
    expect(document.documentElement.dir).toBe(dir);
    expect(document.body.dir).toBe(dir);
    expect(document.documentElement.lang).toBe(later ?? early);
    expect(screen.getByRole("status").textContent).toBe(dir === "rtl" ? "فشل الإملاء" : "Dictation failed");
  });
});
