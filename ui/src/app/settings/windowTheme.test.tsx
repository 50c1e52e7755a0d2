import { act, render } from "@testing-library/react";
import { setBridge } from "../../core/bridge";
import { createFakeBridge, type FakeBridge } from "../../core/fakeBridge";
import DictationIndicatorRoot from "../../roots/DictationIndicatorRoot";
import { answerThemeRequests, followPublishedTheme, publishTheme } from "./windowTheme";

vi.mock("../../indicator/DictationIndicator", () => ({
  DictationIndicator: () => null,
  useIndicatorState: () => ({ sessionId: 0, status: "recording" }),
}));

let bridge: FakeBridge;
beforeEach(() => {
  bridge = createFakeBridge();
  setBridge(bridge);
  bridge.handle("plugin:event|emit", () => null);
  document.documentElement.className = "";
});

const flush = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });

describe("theme of the small windows", () => {
  it("a small window that opens after the main window set the theme still gets it", async () => {
    // The fake bridge delivers every emit to every listener, as the shell does to all windows.
    let theme: "light" | "dark" = "dark";
    const offMain = answerThemeRequests(() => theme);
    await flush();
    const seen: string[] = [];
    const offSmall = followPublishedTheme((t) => seen.push(t));
    await flush();
    expect(seen).toEqual(["dark"]);
    theme = "light";
    publishTheme(theme);
    await flush();
    expect(seen).toEqual(["dark", "light"]);
    offSmall();
    publishTheme("dark");
    await flush();
    expect(seen).toEqual(["dark", "light"]);
    offMain();
  });

  it("the indicator page turns dark without any store command", async () => {
    answerThemeRequests(() => "dark");
    render(<DictationIndicatorRoot />);
    await flush();
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(document.documentElement.classList.contains("dictation-indicator-window")).toBe(true);
    expect(bridge.calls.some((c) => c.command.startsWith("plugin:store|"))).toBe(false);
    await act(async () => bridge.deliver("app-theme", "light"));
    expect(document.documentElement.classList.contains("dark")).toBe(false);
  });
});
