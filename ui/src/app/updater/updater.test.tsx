import { act, fireEvent, render, screen } from "@testing-library/react";
import { setBridge } from "../../core/bridge";
import { DesignForTests } from "../../core/design/DesignForTests";
import { ErrorDialogProvider } from "../../core/errorDialog";
import { createFakeBridge, type FakeBridge } from "../../core/fakeBridge";
import { resetLocaleForTests } from "../../core/i18n/locales";
import { UpdateProgressDialog, UpdaterProvider, useUpdater, type DownloadEvent, type Update } from "./UpdaterProvider";

let bridge: FakeBridge;
beforeEach(() => {
  resetLocaleForTests();
  bridge = createFakeBridge();
  setBridge(bridge);
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("update progress dialog", () => {
  // A foreground download that reports its length and chunks when the test says so.
  function setup() {
    let report: (e: DownloadEvent) => void = () => {};
    let finish: () => void = () => {};
    let first = true;
    const update: Update = {
      version: "2.0.0",
      download(onEvent) {
        if (first) {
          first = false;
          return Promise.reject(new Error("offline"));
        }
        report = onEvent ?? (() => {});
        return new Promise<void>((resolve) => (finish = resolve));
      },
      install: async () => {},
    };
    bridge.handle("plugin:dialog|ask", () => true);
    bridge.handle("stop_api_server", () => null);
    let state: ReturnType<typeof useUpdater> | null = null;
    function Probe() {
      state = useUpdater();
      return null;
    }
    render(
      <DesignForTests>
        <ErrorDialogProvider>
          <UpdaterProvider facility={{ check: async () => update, relaunch: async () => {} }}>
            <Probe />
            <UpdateProgressDialog />
          </UpdaterProvider>
        </ErrorDialogProvider>
      </DesignForTests>,
    );
    return { state: () => state!, report: (e: DownloadEvent) => report(e), finish: () => finish() };
  }

  it.each([
    ["no length known yet", [] as DownloadEvent[], 0],
    ["a quarter received", [{ event: "Started", data: { contentLength: 200 } }, { event: "Progress", data: { chunkLength: 50 } }] as DownloadEvent[], 25],
    [
      "chunks add up",
      [
        { event: "Started", data: { contentLength: 400 } },
        { event: "Progress", data: { chunkLength: 100 } },
        { event: "Progress", data: { chunkLength: 200 } },
      ] as DownloadEvent[],
      75,
    ],
  ])("shows the bar at the download's percent: %s", async (_why, events, percent) => {
    const u = setup();
    await act(async () => {});
    let done: Promise<void> = Promise.resolve();
    await act(async () => {
      done = u.state().updateApp();
    });
    await act(async () => events.forEach((e) => u.report(e)));
    const dialog = screen.getByRole("dialog", { name: "Updating..." });
    expect(dialog.textContent).toContain("Updating Dividavido Zavozaduzo to version 2.0.0");
    expect(Number(screen.getByRole("progressbar", { name: /Updating Dividavido Zavozaduzo/ }).getAttribute("aria-valuenow"))).toBe(percent);
    await act(async () => {
      u.finish();
      await done;
    });
  });

  it("cannot be closed by the user while the update installs", async () => {
    const u = setup();
    await act(async () => {});
    let done: Promise<void> = Promise.resolve();
    await act(async () => {
      done = u.state().updateApp();
    });
    const dialog = screen.getByRole("dialog", { name: "Updating..." });
    expect(dialog.querySelector("button")).toBeNull();
    await act(async () => fireEvent.keyDown(window, { key: "Escape" }));
    await act(async () => fireEvent.keyDown(dialog, { key: "Escape" }));
    expect(screen.getByRole("dialog", { name: "Updating..." })).toBeTruthy();
    await act(async () => {
      u.finish();
      await done;
    });
    expect(screen.queryByRole("dialog", { name: "Updating..." })).toBeNull();
  });
});
