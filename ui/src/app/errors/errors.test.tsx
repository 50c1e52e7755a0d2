import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useEffect, type ReactNode } from "react";
import { setBridge } from "../../core/bridge";
import { DesignForTests } from "../../core/design/DesignForTests";
import { ErrorDialogProvider, useErrorDialog, type ErrorDialogState } from "../../core/errorDialog";
import { createFakeBridge, type FakeBridge } from "../../core/fakeBridge";
import { resetLocaleForTests } from "../../core/i18n/locales";
import { resetSettingsForTests } from "../../core/settings/store";
import { bugSummary, buildBugReportMailto, collectDiagnostics, logErrorExcerpt } from "./diagnostics";
import { ErrorDialog, ErrorDialogView, reportIssue } from "./ErrorDialog";
import { identity } from "../../core/identity";
import { explainFailure } from "../../core/failures";

let bridge: FakeBridge;
beforeEach(() => {
  localStorage.clear();
  resetLocaleForTests();
  resetSettingsForTests({ "model.path": "/models/ggml-base.bin" });
  bridge = createFakeBridge();
  setBridge(bridge);
  vi.spyOn(console, "error").mockImplementation(() => {});
});
// The dialog under its provider, with a component that opens it.
function renderWithDialog(opener: ReactNode) {
  return render(
    <DesignForTests>
      <ErrorDialogProvider>
        {opener}
        <ErrorDialog />
      </ErrorDialogProvider>
    </DesignForTests>,
  );
}

const builtAddress = identity.supportEmail;
afterEach(() => {
  identity.supportEmail = builtAddress;
  vi.restoreAllMocks();
});

describe("bug summary", () => {
  it.each([
    [
      "2026-03-05T14:07:09.123Z ERROR: panicked at src/x.rs:10: boom",
      "src/x.rs:10: boom",
      "stamp, level and panic removed",
    ],
    [
      '{"fields":{}}\n{"level":"x"}\nApp Version: Dividavido Zavozaduzo 1.2.1',
      "App Version: Dividavido Zavozaduzo 1.2.1",
      "JSON lines without a message skipped",
    ],
    ['{"fields":{"message":"  disk full  "}}', "disk full", "message of a JSON line"],
    ["[WARN] error:   spaced    out", "spaced out", "bracketed level, error word, white space"],
    ["ok\nNo message found\nInvalid JSON", "App reports bug", "nothing qualifies"],
  ])("%j -> %j (%s)", (text, summary) => {
    expect(bugSummary(text)).toBe(summary);
  });

  it("cuts a long summary to 89 characters and an ellipsis, never inside a surrogate pair", () => {
    const s = bugSummary("x".repeat(88) + "😀😀😀");
    expect(Array.from(s)).toHaveLength(90);
    expect(s.endsWith("x😀…")).toBe(true);
  });
});

describe("mail draft", () => {
  it("encodes spaces as %20 and keeps the subject first", () => {
    const url = buildBugReportMailto("disk is full", "help@example.test");
    expect(url.startsWith("mailto:help@example.test?subject=Bug%20report%3A%20disk%20is%20full&body=")).toBe(true);
    expect(url).not.toContain("+");
    const body = decodeURIComponent(url.split("&body=")[1]);
    expect(body).toBe("disk is full\n\nWhat happened:\n\n\n---\ndisk is full");
  });

  it("sends only the last 1500 characters of a long text", () => {
    const text = "first line here\n" + "y".repeat(2000);
    const body = decodeURIComponent(buildBugReportMailto(text, "a@b.test").split("&body=")[1]);
    expect(body.endsWith("\n---\n…\n" + "y".repeat(1500))).toBe(true);
    expect(body.startsWith("first line here\n")).toBe(true);
  });
});

describe("diagnostics", () => {
  function backend(logs: string | Error) {
    const answers: Record<string, unknown> = {
      "plugin:app|name": "Dividavido Zavozaduzo",
      "plugin:app|version": "1.2.1",
      get_commit_hash: "abc1234",
      "plugin:os|arch": "x86_64",
      "plugin:os|platform": "linux",
      "plugin:os|version": "6.1.0",
      "plugin:os|os_type": "linux",
      get_build_features: [],
      is_avx2_enabled: true,
      get_models_folder: "/models",
      "plugin:fs|read_dir": [{ name: "ggml-base.bin" }, { name: "notes.txt" }, { name: "ggml-tiny.bin" }],
    };
    for (const [c, v] of Object.entries(answers)) bridge.handle(c, () => v);
    bridge.handle("get_logs", () => {
      if (logs instanceof Error) throw logs.message;
      return logs;
    });
  }

  it("keeps the last ten error lines, by their message", () => {
    const lines = Array.from({ length: 12 }, (_, i) =>
      JSON.stringify({ level: "ERROR", fields: { message: `e${i}` } }),
    );
    const excerpt = logErrorExcerpt(
      [
        ...lines,
        '{"level":"INFO","fields":{"message":"fine"}}',
        "error: not json",
        '{"level":"error","fields":{}}',
      ].join("\n"),
    );
    expect(excerpt.split("\n")).toEqual([
      "e4",
      "e5",
      "e6",
      "e7",
      "e8",
      "e9",
      "e10",
      "e11",
      "Invalid JSON",
      "No message found",
    ]);
  });

  it("collects the system lines and the excerpt block", async () => {
    backend('{"level":"ERROR","fields":{"message":"load failed"}}\n{"level":"INFO","fields":{"message":"ok"}}');
    const text = await collectDiagnostics();
    expect(text).toBe(
      [
        "App Version: Dividavido Zavozaduzo 1.2.1",
        "Commit Hash: abc1234",
        "Arch: x86_64",
        "Platform: linux",
        "Kernel Version: 6.1.0",
        "OS: linux",
        "OS Version: 6.1.0",
        "Models: ggml-base.bin, ggml-tiny.bin",
        "Default Model: ggml-base.bin",
        "Build features: ",
        "AVX2: true",
      ].join("\n") + "\n\n\n<details>\n<summary>logs</summary>\n\n```console\nload failed\n```\n</details>\n",
    );
  });

  it("answers the failure text when the log cannot be read", async () => {
    backend(new Error("No such file or directory"));
    expect(await collectDiagnostics()).toBe("Couldn't collect logs No such file or directory");
  });
});

describe("error dialog", () => {
  it("asks before resetting; a no leaves every setting in place", async () => {
    let asked = 0;
    bridge.handle("plugin:dialog|ask", () => {
      asked++;
      return false;
    });
    bridge.handle("plugin:store|clear", () => null);
    render(<ErrorDialogView log="boom" onClose={() => {}} />, { wrapper: DesignForTests });
    await act(async () => fireEvent.click(screen.getByText("Reset Dividavido Zavozaduzo")));
    expect(asked).toBe(1);
    expect(bridge.calls.some((c) => c.command === "plugin:store|clear")).toBe(false);
  });

  it("on yes empties the store and the local storage", async () => {
    localStorage.setItem("dividavido_sidebar_width", "300");
    localStorage.setItem("model_path", JSON.stringify("/old/model.bin"));
    bridge.handle("plugin:dialog|ask", () => true);
    bridge.handle("plugin:store|clear", () => null);
    bridge.handle("plugin:fs|remove", () => null);
    const assign = vi.fn();
    Object.defineProperty(window, "location", { value: { ...window.location, assign }, configurable: true });
    render(<ErrorDialogView log="boom" onClose={() => {}} />, { wrapper: DesignForTests });
    await act(async () => fireEvent.click(screen.getByText("Reset Dividavido Zavozaduzo")));
    expect(bridge.calls.some((c) => c.command === "plugin:store|clear")).toBe(true);
    expect(bridge.calls.find((c) => c.command === "plugin:fs|remove")?.args).toEqual({ path: "/old/model.bin" });
    expect(localStorage.length).toBe(0);
    expect(assign).toHaveBeenCalledWith("/");
  });

  it("copies the log and mails a report when the button goes down", async () => {
    identity.supportEmail = "help@example.test";
    bridge.handle("plugin:clipboard-manager|write_text", () => null);
    bridge.handle("plugin:opener|open_url", () => null);
    render(<ErrorDialogView log="engine exploded" onClose={() => {}} />, { wrapper: DesignForTests });
    fireEvent.click(screen.getByText("Copy"));
    expect(bridge.calls.find((c) => c.command === "plugin:clipboard-manager|write_text")?.args).toEqual({
      text: "engine exploded",
    });
    await act(async () => fireEvent.mouseDown(screen.getByText("Report Issue")));
    const url = bridge.calls.find((c) => c.command === "plugin:opener|open_url")?.args.url as string;
    expect(url).toContain("subject=Bug%20report%3A%20engine%20exploded");
    expect(url.startsWith("mailto:help@example.test?")).toBe(true);
    expect(decodeURIComponent(url)).toContain("Couldn't collect logs");
  });

  it("without a support address in the build it offers no report and says why", async () => {
    identity.supportEmail = "";
    render(<ErrorDialogView log="engine exploded" onClose={() => {}} />, { wrapper: DesignForTests });
    expect(screen.queryByText("Report Issue")).toBeNull();
    expect(screen.getByText(/This build has no support address/)).toBeTruthy();
    await act(async () => reportIssue("engine exploded"));
    expect(bridge.calls.some((c) => c.command === "plugin:opener|open_url")).toBe(false);
  });
});

describe("error dialog state", () => {
  // Opens the dialog with a log and reports every state the dialog leaves behind.
  function openWith(log: string, seen: ErrorDialogState[]) {
    function Opener() {
      const { state, setState } = useErrorDialog();
      useEffect(() => setState({ open: true, log }), [setState]);
      useEffect(() => void seen.push(state), [state]);
      return null;
    }
    renderWithDialog(<Opener />);
  }

  it.each([
    [
      "Close empties the log",
      (d: HTMLElement) => fireEvent.click(within(d).getByRole("button", { name: "Close" })),
      "",
    ],
    ["Escape keeps the log", () => fireEvent.keyDown(window, { key: "Escape" }), "disk full"],
  ])("%s", async (_why, action, log) => {
    const seen: ErrorDialogState[] = [];
    await act(async () => openWith("disk full", seen));
    const dialog = screen.getByRole("dialog", { name: "Error" });
    expect(within(dialog).getByText("A bug happened!")).toBeTruthy();
    const text = within(dialog).getByText("disk full");
    // The log reads left to right even in a right-to-left page.
    expect(text.getAttribute("dir")).toBe("ltr");
    await act(async () => action(dialog));
    expect(screen.queryByRole("dialog", { name: "Error" })).toBeNull();
    expect(seen[seen.length - 1]).toEqual({ open: false, log });
  });
});

describe("routine failures", () => {
  const damaged =
    'zovuredavo-rarezovavi-dazavi load_model failed: {"error":{"code":"invalid_model","message":"/m/ggml-tiny.bin is not a usable model file: cut short"}}';

  function openWith(state: ErrorDialogState) {
    function Opener() {
      const { setState } = useErrorDialog();
      useEffect(() => setState(state), [setState]);
      return null;
    }
    renderWithDialog(<Opener />);
  }

  it("a damaged model reads as a sentence with its actions, the raw text folded under Details", async () => {
    await act(async () => openWith({ open: true, log: damaged }));
    const dialog = screen.getByRole("dialog", { name: "The model file is damaged" });
    expect(within(dialog).queryByText("A bug happened!")).toBeNull();
    expect(within(dialog).queryByRole("button", { name: /Reset/ })).toBeNull();
    expect(within(dialog).getByTestId("failure-sentence").textContent).toContain("“ggml-tiny.bin” could not be loaded");
    expect(within(dialog).getByRole("button", { name: "Download again" })).toBeTruthy();
    const details = within(dialog).getByRole("button", { name: "Details" });
    expect(details.getAttribute("aria-expanded")).toBe("false");
    await act(async () => fireEvent.click(details));
    expect(within(dialog).getByTestId("error-log").textContent).toBe(damaged);
    const opened: unknown[] = [];
    window.addEventListener("dividavido:open-settings", (e) => opened.push((e as CustomEvent).detail), { once: true });
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Choose another model" })));
    expect(opened).toEqual([{ scrollTo: "models" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a killed engine offers Try again, which runs the retry it was given", async () => {
    const retry = vi.fn();
    await act(async () =>
      openWith({
        open: true,
        log: "zovuredavo-rarezovavi-dazavi process died during transcription (killed by signal 9)",
        retry,
      }),
    );
    const dialog = screen.getByRole("dialog", { name: "The transcription engine stopped" });
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Try again" })));
    expect(retry).toHaveBeenCalledTimes(1);
  });

  it("a failure without a retry offers none", async () => {
    const log = "a transcription or another model load is running";
    await act(async () => openWith({ open: true, log, failure: explainFailure(log, "busy")! }));
    const dialog = screen.getByRole("dialog", { name: "Another transcription is running" });
    expect(within(dialog).queryByRole("button", { name: "Try again" })).toBeNull();
    expect(within(dialog).getByRole("button", { name: "Close" })).toBeTruthy();
  });
});
