// The player gives its media element a source only after the transcript's first frame, since the
// first source builds the engine's media pipeline on the page's thread; a play asked for before
// that must still load the media at once, and opening another job must drop the one pending.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { setBridge } from "../core/bridge";
import { createFakeBridge } from "../core/fakeBridge";
import { getSetting, resetSettingsForTests, setSetting } from "../core/settings/store";
import type { QueueJob } from "../queue/queue";
import { SessionProvider } from "../queue/SessionProvider";
import { createMainServices } from "../queue/services";
import { PlayerBar } from "./PlayerBar";

const job = (path: string): QueueJob => ({ id: path, name: "Talk", path, status: "done", progress: 100, segments: [] });
const audio = () => document.querySelector("audio");

function setup(path: string) {
  const bridge = createFakeBridge();
  setBridge(bridge);
  resetSettingsForTests({}, false);
  // The media of "/m/slow.wav" is never registered.
  bridge.handle("plugin:media|register", (a) =>
    a.path === "/m/slow.wav" ? new Promise(() => {}) : `http://127.0.0.1:9/${encodeURIComponent(a.path as string)}`,
  );
  const services = createMainServices({
    getSetting: <T,>(k: string) => getSetting<T | undefined>(k, undefined),
    setSetting,
    onSettingsChange: () => () => {},
    toast: () => {},
    openErrorDialog: () => {},
    projects: {} as never,
  });
  const ui = (p: string) => (
    <SessionProvider services={services}>
      <PlayerBar job={job(p)} />
    </SessionProvider>
  );
  const view = render(ui(path));
  return { rerender: (p: string) => view.rerender(ui(p)) };
}

// Lets the media registration answer, without running the timers that would give the source.
const registered = () =>
  act(async () => {
    await Promise.resolve();
    await Promise.resolve();
  });

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
  vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
  vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setBridge(undefined);
  vi.restoreAllMocks();
});

describe("PlayerBar's media source", () => {
  it("is given after the first frames, not on mount", async () => {
    setup("/m/a.wav");
    await registered();
    expect(audio()).toBeNull();
    await act(async () => vi.advanceTimersByTime(1000));
    expect(audio()?.getAttribute("src")).toBe("http://127.0.0.1:9/%2Fm%2Fa.wav");
  });

  it("is given at once when Play is pressed before that", async () => {
    setup("/m/a.wav");
    await registered();
    const play = screen.getByRole("button", { name: "Play" });
    expect((play as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(play);
    expect(audio()?.getAttribute("src")).toBe("http://127.0.0.1:9/%2Fm%2Fa.wav");
  });

  it("of a job left before it was given never reaches the next job's player", async () => {
    const { rerender } = setup("/m/a.wav");
    await registered();
    rerender("/m/slow.wav");
    await registered();
    await act(async () => vi.advanceTimersByTime(1000));
    expect(audio()).toBeNull();
    expect((screen.getByRole("button", { name: "Play" }) as HTMLButtonElement).disabled).toBe(true);
  });
});
