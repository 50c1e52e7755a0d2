import { act, render, screen } from "@testing-library/react";
import { setBridge } from "../../core/bridge";
import { createFakeBridge, type FakeBridge } from "../../core/fakeBridge";
import { ErrorDialogProvider } from "../../core/errorDialog";
import { resetLocaleForTests } from "../../core/i18n/locales";
import { parseLaunchArgs, parseSecondLaunch } from "../launch";
import { installGuards, isBlockedKey } from "../startup";
import { currentToasts, resetToastsForTests, toast } from "../../core/toast";
import { UpdaterProvider, useUpdater, type Update, type UpdaterFacility } from "../updater/UpdaterProvider";
import { readSidebarExpanded, readSidebarWidth, shouldAutoCollapse } from "./sidebarState";

let bridge: FakeBridge;
beforeEach(() => {
  localStorage.clear();
  resetLocaleForTests();
  resetToastsForTests();
  bridge = createFakeBridge();
  setBridge(bridge);
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("key guard", () => {
  it.each([
    [{ key: "r", ctrlKey: true }, true],
    [{ key: "R", ctrlKey: true, shiftKey: true }, true],
    [{ key: "F5" }, true],
    [{ key: "F5", shiftKey: true }, true],
    [{ key: "F12" }, true],
    [{ key: "I", ctrlKey: true, shiftKey: true }, true],
    [{ key: "c", metaKey: true, shiftKey: true }, true],
    [{ key: "J", ctrlKey: true, shiftKey: true }, true],
    [{ key: "i", ctrlKey: true }, false],
    [{ key: "c", ctrlKey: true }, false],
    [{ key: "j", ctrlKey: true }, false],
    [{ key: "r" }, false],
  ])("%j blocked: %s", (e, blocked) => {
    expect(isBlockedKey({ ctrlKey: false, metaKey: false, shiftKey: false, ...e })).toBe(blocked);
  });

  it("opens the context menu only on text fields", () => {
    const off = installGuards();
    document.body.innerHTML = '<input id="i"><div id="d"></div><div contenteditable="true"><span id="s">x</span></div>';
    const menu = (id: string) => {
      const ev = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      document.getElementById(id)!.dispatchEvent(ev);
      return !ev.defaultPrevented;
    };
    expect([menu("i"), menu("d"), menu("s")]).toEqual([true, false, true]);
    off();
  });
});

describe("launch arguments", () => {
  it.each([
    [
      "link after two media paths",
      ["/app", "/a.mp3", "/b.wav", "dividavido://download?url=x", "/c.mp3"],
      ["/a.mp3", "/b.wav"],
      "dividavido://download?url=x",
    ],
    ["upper-case extension not collected", ["/app", "/a.MP3", "/a.mp3"], ["/a.mp3"], null],
    ["file address decoded", ["/app", "file:///home/u/My%20Talk.m4a"], ["/home/u/My Talk.m4a"], null],
    [
      "link written in capitals, with slash",
      ["/app", "  DIVIDAVIDO://Download/?url=y"],
      [],
      "  DIVIDAVIDO://Download/?url=y",
    ],
  ])("%s", (_why, argv, paths, link) => {
    const r = parseLaunchArgs(argv);
    expect(r.files.map((f) => f.path)).toEqual(paths);
    expect(r.downloadLink).toBe(link);
  });

  it("takes a second launch's link at position 1 and its media paths as given", () => {
    const r = parseSecondLaunch(["/app", "dividavido://download?url=z", "file:///x%20y.mp4"]);
    expect(r.downloadLink).toBe("dividavido://download?url=z");
    expect(r.files).toEqual([{ name: "x%20y.mp4", path: "file:///x%20y.mp4" }]);
    expect(parseSecondLaunch(["/app"]).files).toEqual([]);
  });
});

describe("sidebar state", () => {
  it.each([
    ["1000", 380],
    ["abc", 256],
    ["0", 256],
    ["-5", 256],
    [null, 256],
    ["300", 300],
    ["100", 248],
  ])("stored width %j -> %d", (raw, width) => {
    expect(readSidebarWidth(raw)).toBe(width);
  });
  it.each([
    ["collapsed", false],
    ["expanded", true],
    ["other", true],
    [null, true],
  ])("collapsed flag %j -> expanded %s", (raw, expanded) => {
    expect(readSidebarExpanded(raw)).toBe(expanded);
  });
  it("collapses once when the queue grows past one job", () => {
    expect([shouldAutoCollapse(1, 2, true), shouldAutoCollapse(2, 3, true), shouldAutoCollapse(0, 2, false)]).toEqual([
      true,
      false,
      false,
    ]);
  });
});

describe("notices", () => {
  it("replaces a notice with the same id and restarts its timer", () => {
    vi.useFakeTimers();
    toast.info("one", { id: "x" });
    vi.advanceTimersByTime(2000);
    toast.info("two", { id: "x" });
    vi.advanceTimersByTime(2000);
    expect(currentToasts().map((t) => t.title)).toEqual(["two"]);
    vi.advanceTimersByTime(1000);
    expect(currentToasts()).toEqual([]);
  });

  it("keeps errors 6 s, an infinite duration forever, and numbers its ids", () => {
    vi.useFakeTimers();
    expect(toast.error("bad")).toBe("toast-1");
    toast.success("stays", { duration: Infinity });
    vi.advanceTimersByTime(5999);
    expect(currentToasts()).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(currentToasts().map((t) => t.title)).toEqual(["stays"]);
  });

  it("calls onClose on dismissal but not when the action closes it", () => {
    const closed: string[] = [];
    const clicked: string[] = [];
    const a = toast.info("a", {
      onClose: () => closed.push("a"),
      action: { label: "go", onClick: () => clicked.push("a") },
    });
    toast.info("b", { onClose: () => closed.push("b") });
    toast.runAction(a);
    toast.dismiss();
    expect(clicked).toEqual(["a"]);
    expect(closed).toEqual(["b"]);
  });
});

describe("updater", () => {
  function harness(facility: UpdaterFacility) {
    let state: ReturnType<typeof useUpdater> | null = null;
    function Probe() {
      state = useUpdater();
      return <span>{state.availableUpdate ? "available" : "none"}</span>;
    }
    render(
      <ErrorDialogProvider>
        <UpdaterProvider facility={facility}>
          <Probe />
        </UpdaterProvider>
      </ErrorDialogProvider>,
    );
    return () => state!;
  }

  it("offers nothing while the shell has no update", async () => {
    harness({ check: async () => null, relaunch: async () => {} });
    await act(async () => {});
    expect(screen.getByText("none")).toBeTruthy();
  });

  it("downloads in the foreground after a failed background download and relaunches on yes", async () => {
    let downloads = 0;
    const relaunch = vi.fn(async () => {});
    const update: Update = {
      version: "9.9.9",
      async download(onEvent) {
        downloads++;
        if (downloads === 1) throw new Error("offline");
        onEvent?.({ event: "Started", data: { contentLength: 10 } });
        onEvent?.({ event: "Progress", data: { chunkLength: 10 } });
      },
      install: vi.fn(async () => {}),
    };
    bridge.handle("plugin:dialog|ask", () => true);
    bridge.handle("stop_api_server", () => null);
    const state = harness({ check: async () => update, relaunch });
    await act(async () => {});
    expect(state().availableUpdate).toBe(true);
    expect(state().updateReady).toBe(false);
    await act(async () => state().updateApp());
    expect(downloads).toBe(2);
    expect(update.install).toHaveBeenCalled();
    expect(relaunch).toHaveBeenCalled();
    expect(state().availableUpdate).toBe(false);
    const titles = bridge.calls.filter((c) => c.command === "plugin:dialog|ask").map((c) => c.args.title);
    expect(titles).toEqual(["Confirm update", "Update Finished"]);
  });
});

describe("processor count", () => {
  it("comes from the backend, not the web view's capped value", async () => {
    const { logicalProcessorCount, resetSystemForTests } = await import("../system");
    const { threadsMax } = await import("../../core/settings/keys");
    resetSystemForTests();
    bridge.handle("plugin:os|logical_processor_count", () => 32);
    expect(threadsMax(await logicalProcessorCount())).toBe(32);
    resetSystemForTests();
    bridge.handle("plugin:os|logical_processor_count", () => {
      throw "no os plugin";
    });
    expect(threadsMax(await logicalProcessorCount())).toBe(8);
  });
});

describe("changelog", () => {
  it.each([
    ["---\r\ntitle: x\r\n---\r\n# Changelog\r\n\r\n## First release\r\n- a\r\n", "## First release\n- a"],
    ["# Top\n## Only\ntext", "## Only\ntext"],
    ["plain", "plain"],
  ])("%j -> %j", async (text, body) => {
    const { changelogBody } = await import("./Changelog");
    expect(changelogBody(text)).toBe(body);
  });
});

describe("language pickers", () => {
  it("labels the current locale in its own catalogue and the others in their own language", async () => {
    const { localeChoices, filterLocaleChoices, displayLanguageLabel } = await import("./Dialogs");
    const labels = localeChoices("en-US").map((c) => c.label);
    expect(labels).toContain("English");
    expect(labels).toContain("français");
    expect(labels).toContain("العربية");
    expect(filterLocaleChoices("spanish", "en-US").map((c) => c.code)).toEqual(["es-ES"]);
    expect(filterLocaleChoices("tr", "en-US").map((c) => c.code)).toContain("tr-TR");
    expect(filterLocaleChoices("ITAL", "en-US").map((c) => c.code)).toEqual(["it-IT"]);
    expect(displayLanguageLabel("de-DE", "en-US")).toBe("English");
  });
});

describe("tooltip", () => {
  it("shows after 300 ms of hover and hides on Escape and on leave", async () => {
    const { Tooltip } = await import("../../core/design/Tooltip");
    const { fireEvent } = await import("@testing-library/react");
    vi.useFakeTimers();
    render(
      <Tooltip label="Open settings">
        <button type="button">⚙</button>
      </Tooltip>,
    );
    const anchor = screen.getByText("⚙").parentElement!;
    fireEvent.mouseEnter(anchor);
    act(() => vi.advanceTimersByTime(299));
    expect(screen.queryByRole("tooltip")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole("tooltip").textContent).toBe("Open settings");
    act(() => void fireEvent.keyDown(window, { key: "Escape" }));
    expect(screen.queryByRole("tooltip")).toBeNull();
    fireEvent.mouseEnter(anchor);
    fireEvent.mouseLeave(anchor);
    act(() => vi.advanceTimersByTime(500));
    expect(screen.queryByRole("tooltip")).toBeNull();
  });

  it("shows on focus of a control that was never hovered, and the control keeps the focus", async () => {
    const { Tooltip } = await import("../../core/design/Tooltip");
    vi.useFakeTimers();
    render(
      <Tooltip label="Search transcript">
        <button type="button">🔍</button>
      </Tooltip>,
    );
    const button = screen.getByText("🔍");
    act(() => button.focus());
    act(() => vi.advanceTimersByTime(300));
    expect(screen.getByRole("tooltip").textContent).toBe("Search transcript");
    expect(document.activeElement).toBe(button);
    expect(screen.getByText("🔍")).toBe(button);
  });
});

describe("dialog stack", () => {
  it("closes only the topmost on Escape and gives the focus back to what opened each", async () => {
    const { Modal } = await import("../../core/design/Modal");
    const { fireEvent } = await import("@testing-library/react");
    const { useState } = await import("react");
    function Two() {
      const [outer, setOuter] = useState(false);
      const [inner, setInner] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setOuter(true)}>
            open outer
          </button>
          {outer && (
            <Modal title="Outer" onClose={() => setOuter(false)}>
              <button type="button" onClick={() => setInner(true)}>
                open inner
              </button>
            </Modal>
          )}
          {inner && (
            <Modal title="Inner" onClose={() => setInner(false)}>
              <input data-autofocus aria-label="field" />
            </Modal>
          )}
        </>
      );
    }
    render(<Two />);
    const opener = screen.getByText("open outer");
    opener.focus();
    act(() => void fireEvent.click(opener));
    const innerOpener = await screen.findByText("open inner");
    innerOpener.focus();
    act(() => void fireEvent.click(innerOpener));
    expect(screen.getAllByRole("dialog")).toHaveLength(2);
    const { waitFor } = await import("@testing-library/react");
    await waitFor(() => expect(document.activeElement).toBe(screen.getByLabelText("field")));
    expect(document.body.classList.contains("modal-open")).toBe(true);
    act(() => void fireEvent.keyDown(window, { key: "Escape" }));
    expect(screen.queryByRole("dialog", { name: "Inner" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Outer" })).toBeTruthy();
    expect(document.activeElement).toBe(innerOpener);
    act(() => void fireEvent.keyDown(window, { key: "Escape" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
    expect(document.body.classList.contains("modal-open")).toBe(false);
  });

  it("leaves an Escape that a menu or list inside took for itself", async () => {
    const { Modal } = await import("../../core/design/Modal");
    const { fireEvent } = await import("@testing-library/react");
    const closed = vi.fn();
    render(
      <Modal title="Only" onClose={closed}>
        <input aria-label="combo" aria-expanded="true" />
      </Modal>,
    );
    fireEvent.keyDown(screen.getByLabelText("combo"), { key: "Escape" });
    expect(closed).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(closed).toHaveBeenCalledTimes(1);
  });
});

describe("content-security-policy recorder", () => {
  it("lists each violation with its directive, address and source line", async () => {
    const { installCspRecorder } = await import("../cspRecorder");
    delete window.__cspViolations;
    installCspRecorder();
    const e = Object.assign(new Event("securitypolicyviolation"), {
      effectiveDirective: "script-src-elem",
      blockedURI: "inline",
      sourceFile: "app://localhost/index.html",
      lineNumber: 12,
    });
    document.dispatchEvent(e);
    expect(window.__cspViolations).toEqual([
      { directive: "script-src-elem", blocked: "inline", source: "app://localhost/index.html:12" },
    ]);
    expect(console.warn).toHaveBeenCalledWith("[csp] blocked", "script-src-elem", "inline");
  });
});
