import { act, fireEvent, render, screen } from "@testing-library/react";
import { setBridge } from "../../core/bridge";
import { DesignForTests } from "../../core/design/DesignForTests";
import { ErrorDialogProvider } from "../../core/errorDialog";
import { createFakeBridge, type FakeBridge } from "../../core/fakeBridge";
import { resetLocaleForTests } from "../../core/i18n/locales";
import { ErrorDialog } from "../errors/ErrorDialog";
import { UpdateBanner } from "./UpdateBanner";
import {
  shellUpdater,
  UpdateProgressDialog,
  UpdaterProvider,
  useUpdater,
  type DownloadEvent,
  type Update,
} from "./UpdaterProvider";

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
    [
      "a quarter received",
      [
        { event: "Started", data: { contentLength: 200 } },
        { event: "Progress", data: { chunkLength: 50 } },
      ] as DownloadEvent[],
      25,
    ],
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
    expect(
      Number(screen.getByRole("progressbar", { name: /Updating Dividavido Zavozaduzo/ }).getAttribute("aria-valuenow")),
    ).toBe(percent);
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

describe("the shell's updater facility", () => {
  it("answers none when the backend finds no update", async () => {
    bridge.handle("plugin:updater|check", () => null);
    expect(await shellUpdater.check()).toBeNull();
  });

  it("passes the download's progress on while the download runs, and only then", async () => {
    bridge.handle("plugin:updater|check", () => ({
      version: "1.3.0",
      currentVersion: "1.2.1",
      date: "2026-12-01",
      body: "notes",
    }));
    let finish: () => void = () => {};
    bridge.handle("plugin:updater|download", () => new Promise<null>((resolve) => (finish = () => resolve(null))));
    bridge.handle("plugin:updater|install", () => null);
    const update = await shellUpdater.check();
    expect(update).toMatchObject({ version: "1.3.0", date: "2026-12-01", body: "notes" });

    const seen: DownloadEvent[] = [];
    const done = update!.download((e) => seen.push(e));
    await vi.waitFor(() => expect(bridge.calls.some((c) => c.command === "plugin:updater|download")).toBe(true));
    expect(bridge.calls.find((c) => c.command === "plugin:updater|download")!.args).toEqual({ progress: true });
    bridge.deliver("updater://download", { event: "Started", data: { contentLength: null } });
    bridge.deliver("updater://download", { event: "Progress", data: { chunkLength: 10 } });
    finish();
    await done;
    expect(seen).toEqual([
      { event: "Started", data: { contentLength: undefined } },
      { event: "Progress", data: { chunkLength: 10 } },
    ]);
    expect(bridge.listenerCount("updater://download")).toBe(0);

    // The background download asks for no events.
    bridge.handle("plugin:updater|download", () => null);
    await update!.download();
    expect(bridge.calls.filter((c) => c.command === "plugin:updater|download").at(-1)!.args).toEqual({
      progress: false,
    });
    await update!.install();
    expect(bridge.calls.at(-1)!.command).toBe("plugin:updater|install");
  });

  it("stops listening when the download fails", async () => {
    bridge.handle("plugin:updater|check", () => ({ version: "1.3.0", currentVersion: "1.2.1", date: "", body: "" }));
    bridge.handle("plugin:updater|download", () => Promise.reject("the update's signature does not match its package"));
    const update = await shellUpdater.check();
    await expect(update!.download(() => {})).rejects.toBe("the update's signature does not match its package");
    expect(bridge.listenerCount("updater://download")).toBe(0);
  });
});

describe("update banner", () => {
  function mount(install: () => Promise<void>) {
    const update: Update = {
      version: "2.0.0",
      body: "Faster start-up.\nClearer messages.",
      download: async () => {},
      install,
    };
    bridge.handle("plugin:dialog|ask", () => true);
    bridge.handle("stop_api_server", () => null);
    render(
      <DesignForTests>
        <ErrorDialogProvider>
          <UpdaterProvider facility={{ check: async () => update, relaunch: async () => {} }}>
            <UpdateBanner />
            <ErrorDialog />
          </UpdaterProvider>
        </ErrorDialogProvider>
      </DesignForTests>,
    );
  }

  it("names the ready version with its notes; Later hides it", async () => {
    mount(async () => {});
    await act(async () => {});
    const banner = screen.getByTestId("update-banner");
    expect(banner.textContent).toContain("Dividavido Zavozaduzo 2.0.0 is ready to install");
    expect(banner.textContent).toContain("Faster start-up.");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Later" })));
    expect(screen.queryByTestId("update-banner")).toBeNull();
  });

  it("a refused install says why in a sentence, not as a bug", async () => {
    mount(() =>
      Promise.reject("The update to version 2.0.0 was refused because the update was signed with another key"),
    );
    await act(async () => {});
    await act(async () => fireEvent.click(screen.getByTestId("update-banner-action")));
    const dialog = screen.getByRole("dialog", { name: "The update was not installed" });
    expect(dialog.textContent).toContain("Version 2.0.0 did not pass the safety checks");
    expect(dialog.textContent).not.toContain("A bug happened!");
    expect(screen.getByRole("button", { name: "Update later" })).toBeTruthy();
  });
});
