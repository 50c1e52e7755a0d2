// The main window on the fake bridge: the frame, the display language and the Recents list.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { setBridge } from "../core/bridge";
import { createFakeBridge, type FakeBridge } from "../core/fakeBridge";
import { MainApp } from "./MainApp";
import { resetLocaleForTests } from "../core/i18n/locales";
import { notifyProjectsChanged } from "../core/pageEvents";
import { installFakeFs, type FakeFs } from "../core/projects/fakeFs";
import { resetDefaultProjectsFolderForTests } from "../core/projects/fsClient";
import { saveProject } from "../core/projects/projects";
import { loadSettings } from "../core/settings/store";
import HomePage from "../home/HomePage";
import MainRoot from "../roots/MainRoot";
import ModelsPage from "../models/ModelsPage";
import { SettingsDialog } from "./settings/SettingsDialog";
import { resetModelDownloadsForTests } from "../models/installedModels";
import { useSession } from "../queue/SessionProvider";

const ROOT = "/home/u/Documents/Dividavido Zavozaduzo";
let bridge: FakeBridge;
let fs: FakeFs;
let file: Record<string, unknown>;
const askAnswer = true;

beforeEach(async () => {
  localStorage.clear();
  resetLocaleForTests();
  resetDefaultProjectsFolderForTests();
  document.documentElement.removeAttribute("dir");
  bridge = createFakeBridge();
  setBridge(bridge);
  fs = installFakeFs(bridge);
  file = {};
  bridge.handle("plugin:store|load", () => null);
  bridge.handle("plugin:store|entries", () => Object.entries(file));
  bridge.handle("plugin:store|get", (a) => [file[a.key as string] ?? null, (a.key as string) in file]);
  bridge.handle("plugin:store|set", (a) => {
    file[a.key as string] = a.value;
  });
  bridge.handle("get_default_projects_path", () => ROOT);
  bridge.handle("get_argv", () => ["/usr/bin/dividavido-zavozaduzo"]);
  bridge.handle("is_crashed_recently", () => false);
  bridge.handle("plugin:dialog|ask", () => askAnswer);
  for (const c of ["set_tray", "set_meeting_detection_enabled", "keepawake_stop", "open_path"])
    bridge.handle(c, () => null);
  for (const c of ["show", "set_focus", "set_theme", "intercept_close"])
    bridge.handle(`plugin:window|${c}`, () => null);
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  await loadSettings();
});
afterEach(() => vi.restoreAllMocks());

async function mount() {
  await act(async () => {
    render(
      <MainApp
        home={<div>home screen</div>}
        sessionView={<div>session</div>}
        settings={() => <div>settings body</div>}
      />,
    );
  });
}

it("switches to Arabic: right to left, Arabic texts, the tray in Arabic", async () => {
  await mount();
  expect(document.documentElement.getAttribute("dir")).toBe("ltr");
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "Language" })));
  const list = screen.getByRole("listbox", { name: "Language" });
  await act(async () => fireEvent.click(within(list).getByText("العربية")));
  expect(document.documentElement.getAttribute("dir")).toBe("rtl");
  expect(document.body.getAttribute("dir")).toBe("rtl");
  expect(document.documentElement.getAttribute("lang")).toBe("ar-SA");
  expect(file["general.displayLanguage"]).toBe("ar-SA");
  expect(screen.getByText("الأحدث")).toBeTruthy();
  const tray = bridge.calls.filter((c) => c.command === "set_tray").pop();
  expect(tray?.args.labels).toMatchObject({ quit: "إنهاء Dividavido Zavozaduzo" });
});

it("lists a saved project in Recents, renames it and deletes it", async () => {
  await mount();
  expect(screen.getByText("Transcripts you create appear here")).toBeTruthy();
  const saved = await saveProject({
    name: "Weekly sync",
    sourcePath: "",
    projectsPath: null,
    moveSourceMedia: false,
    segments: [],
    modelPath: null,
  });
  await act(async () => notifyProjectsChanged());
  await waitFor(() => expect(screen.getByText("Weekly sync")).toBeTruthy());

  await act(async () => fireEvent.click(screen.getByRole("button", { name: "More actions" })));
  await act(async () => fireEvent.click(screen.getByText("Rename")));
  const input = screen.getByRole("textbox", { name: "Transcript name" });
  fireEvent.change(input, { target: { value: "Retro" } });
  await act(async () => fireEvent.keyDown(input, { key: "Enter" }));
  await waitFor(() => expect(screen.getByText("Retro")).toBeTruthy());
  expect(fs.list().some((p) => p.startsWith(`${ROOT}/Retro-`))).toBe(true);
  expect(fs.nodes.has(saved!.recordPath)).toBe(false);

  await act(async () => fireEvent.click(screen.getByRole("button", { name: "More actions" })));
  await act(async () => fireEvent.click(screen.getByText("Delete")));
  await waitFor(() => expect(screen.getByText("Transcripts you create appear here")).toBeTruthy());
  expect(fs.list().some((p) => p.startsWith(`${ROOT}/Retro-`))).toBe(false);
  const ask = bridge.calls.find((c) => c.command === "plugin:dialog|ask");
  expect(ask?.args.message).toBe("Delete “Retro”? The transcript and its copy of the audio will be removed.");
});

it("shows the crash notice once and sets the marker aside", async () => {
  bridge.handle("is_crashed_recently", () => true);
  bridge.handle("rename_crash_file", () => null);
  bridge.handle("plugin:dialog|message", () => null);
  await mount();
  await waitFor(() => expect(bridge.calls.some((c) => c.command === "rename_crash_file")).toBe(true));
  expect(bridge.calls.find((c) => c.command === "plugin:dialog|message")?.args.message).toBe(
    "Since the app is crashed recently, the GPU is disabled. you can enable it in the settings.",
  );
});

it("hides the window on close while it keeps running in the tray", async () => {
  file["general.closeToTray"] = true;
  await loadSettings();
  bridge.handle("plugin:window|hide", () => null);
  await mount();
  await act(async () => bridge.deliver("close-requested", {}));
  expect(bridge.calls.some((c) => c.command === "plugin:window|hide")).toBe(true);
});

it("with no tray to come back from, closing ends the program even while it keeps running in the tray", async () => {
  file["general.closeToTray"] = true;
  await loadSettings();
  bridge.handle("set_tray", () => {
    throw "no StatusNotifierWatcher on the session bus: this desktop shows no tray icons";
  });
  bridge.handle("plugin:window|hide", () => null);
  bridge.handle("plugin:process|exit", () => null);
  await mount();
  await act(async () => bridge.deliver("close-requested", {}));
  expect(bridge.calls.some((c) => c.command === "plugin:window|hide")).toBe(false);
  expect(bridge.calls.find((c) => c.command === "plugin:process|exit")?.args).toEqual({ code: 0 });
  expect(console.error).toHaveBeenCalledWith(
    "failed to update the tray:",
    expect.stringContaining("StatusNotifierWatcher"),
  );
});

// The session view of these tests: the queued paths.
function QueuedPaths() {
  const { state } = useSession();
  return (
    <ul aria-label="queued">
      {state.jobs.map((j) => (
        <li key={j.id}>{j.path}</li>
      ))}
    </ul>
  );
}

describe("files given on the command line are queued", () => {
  const PROGRAM = "/usr/bin/dividavido-zavozaduzo";
  const queued = () => [...document.querySelectorAll("[aria-label=queued] li")].map((li) => li.textContent);
  it.each([
    ["a file at start", [PROGRAM, "/m/talk.wav"], null, ["/m/talk.wav"]],
    ["a file address at start, decoded", [PROGRAM, "file:///m/two%20words.mp3"], null, ["/m/two words.mp3"]],
    ["two files at start, in order", [PROGRAM, "/m/a.wav", "--flag", "/m/b.mp4"], null, ["/m/a.wav", "/m/b.mp4"]],
    ["a second launch's file", [PROGRAM], [PROGRAM, "/m/later.wav"], ["/m/later.wav"]],
    ["a second launch's file address", [PROGRAM], [PROGRAM, "file:///m/a%20b.wav"], ["/m/a b.wav"]],
    ["a second launch with nothing to queue", [PROGRAM, "/m/talk.wav"], [PROGRAM], ["/m/talk.wav"]],
    [
      "a second launch after the start's file",
      [PROGRAM, "/m/talk.wav"],
      [PROGRAM, "/m/next.wav"],
      ["/m/talk.wav", "/m/next.wav"],
    ],
  ])("%s", async (_name, argv, second, want) => {
    bridge.handle("get_argv", () => argv);
    file["model.path"] = "/models/m.bin";
    await loadSettings();
    // The run waits at the model: the jobs stay in the queue.
    bridge.handle("get_models_folder", () => new Promise(() => {}));
    await act(async () => {
      render(
        <MainApp
          home={<div>home screen</div>}
          sessionView={<QueuedPaths />}
          settings={() => <div>settings body</div>}
        />,
      );
    });
    if (second) await act(async () => bridge.deliver("single-instance", second));
    await waitFor(() => expect(queued()).toEqual(want));
    expect(screen.queryByText("home screen")).toBeNull();
  });

  it("a start without files stays home", async () => {
    await mount();
    await act(async () => {});
    expect(screen.getByText("home screen")).toBeTruthy();
  });
});

it.each([
  ["the panel quits", [false], false],
  ["the panel quits and another comes", [false, true], true],
])("keeping running in the tray follows the tray's watcher: %s", async (_name, shown, hides) => {
  file["general.closeToTray"] = true;
  await loadSettings();
  bridge.handle("plugin:window|hide", () => null);
  bridge.handle("plugin:process|exit", () => null);
  await mount();
  await waitFor(() => expect(bridge.calls.some((c) => c.command === "set_tray")).toBe(true));
  for (const s of shown) await act(async () => bridge.deliver("tray_shown", s));
  await act(async () => bridge.deliver("close-requested", {}));
  expect(bridge.calls.some((c) => c.command === "plugin:window|hide")).toBe(hides);
  expect(bridge.calls.some((c) => c.command === "plugin:process|exit")).toBe(!hides);
});

it("stays hidden after a start at login, shows itself otherwise", async () => {
  bridge.handle("get_argv", () => ["/usr/bin/dividavido-zavozaduzo", "--hidden"]);
  await mount();
  await act(async () => {});
  expect(bridge.calls.some((c) => c.command === "plugin:window|show")).toBe(false);
});

it("shows and focuses its window at mount", async () => {
  await mount();
  await waitFor(() => expect(bridge.calls.some((c) => c.command === "plugin:window|set_focus")).toBe(true));
});

it("a drop while the record panel records queues the file and keeps the panel until the recording is a project", async () => {
  file["model.path"] = "/models/m.bin";
  await loadSettings();
  bridge.handle("get_audio_devices", () => [{ id: "mic", name: "Desk mic", isDefault: true, isInput: true }]);
  bridge.handle("keepawake_start", () => null);
  bridge.handle("start_record", () => ({ deviceFallbacks: [] }));
  // The dropped file stays queued: its model load never answers.
  bridge.handle("load_model", () => new Promise(() => {}));
  fs.file("/staging/20240501_101500.wav", "RIFF");
  await act(async () => {
    render(<MainApp home={<HomePage />} sessionView={<div>session view</div>} settings={() => <div />} />);
  });
  await act(async () => fireEvent.click(screen.getByRole("radio", { name: "Record" })));
  await waitFor(() =>
    expect((screen.getByRole("button", { name: "Start recording" }) as HTMLButtonElement).disabled).toBe(false),
  );
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "Start recording" })));
  expect(screen.getByRole("button", { name: "Stop recording" })).toBeTruthy();

  await act(async () => bridge.deliver("drag-drop", { paths: ["/in/talk.wav"] }));
  await waitFor(() => expect(bridge.calls.some((c) => c.command === "load_model")).toBe(true));
  expect(screen.getByRole("button", { name: "Stop recording" })).toBeTruthy();
  expect(screen.queryByText("session view")).toBeNull();
  expect(bridge.listenerCount("record_finish")).toBe(1);

  await act(async () =>
    bridge.deliver("record_finish", {
      path: "/staging/20240501_101500.wav",
      name: "20240501_101500.wav",
      warning: null,
    }),
  );
  await waitFor(() =>
    expect(
      fs.list().some((p) => p.startsWith(`${ROOT}/Recording May 1, 2024, 10-15`) && p.endsWith("/transcript.json")),
    ).toBe(true),
  );
  expect(bridge.calls.filter((c) => c.command === "keepawake_stop").map((c) => c.args)).toContainEqual({
    tag: "record",
  });
  await waitFor(() => expect(screen.getByText("session view")).toBeTruthy());
});

it("checks the models once per window; without a model a dropped file waits beside the download", async () => {
  resetModelDownloadsForTests();
  bridge.handle("get_models_folder", () => "/models");
  bridge.handle("cleanup_partial_downloads", () => []);
  bridge.handle("check_model_files", (a) =>
    (a.paths as string[]).map((path) => ({ path, valid: false, size: 10, reason: "truncated" })),
  );
  bridge.handle("load_model", () => new Promise(() => {}));
  bridge.handle("keepawake_start", () => null);
  fs.file("/models/ggml-base.bin", "x");
  await act(async () => {
    render(<MainRoot />);
  });
  await waitFor(() => expect(screen.getAllByText("This model file is incomplete or corrupt")).toHaveLength(1));
  await waitFor(() => expect(screen.getByRole("region", { name: "No models installed" })).toBeTruthy());

  await act(async () => bridge.deliver("drag-drop", { paths: ["/in/talk.wav"] }));
  // Not a job that can only fail: the file waits on the home screen, whose card stands in for the
  // drop zone (the frame's steps aside, so there is one).
  await waitFor(() =>
    expect(screen.getByTestId("files-waiting").textContent).toContain("“talk.wav” waits for the model"),
  );
  expect(document.querySelector("[data-page=transcript]")).toBeNull();
  expect(screen.queryByTestId("drop-zone")).toBeNull();
  expect(screen.getAllByRole("region", { name: "No models installed" })).toHaveLength(1);
  expect(bridge.calls.some((c) => c.command === "load_model")).toBe(false);
  await act(async () => bridge.deliver("download_started", { filename: "ggml-small.bin", total: 100 }));
  await waitFor(() => expect(screen.getByText("Downloading Model...")).toBeTruthy());
  await act(async () => {});
  expect(bridge.calls.filter((c) => c.command === "cleanup_partial_downloads")).toHaveLength(1);
  expect(screen.getAllByText("This model file is incomplete or corrupt")).toHaveLength(1);
});

describe("the sidebar and the settings frame", () => {
  beforeEach(() => {
    bridge.handle("load_model", () => new Promise(() => {}));
    bridge.handle("keepawake_start", () => null);
    bridge.handle("plugin:app|version", () => "1.4.2");
    bridge.handle("get_models_folder", () => "/models");
    bridge.handle("cleanup_partial_downloads", () => []);
    bridge.handle("check_model_files", () => []);
    bridge.handle("get_gpu_devices", () => []);
    file["model.path"] = "/models/m.bin";
  });

  it("says what each job in progress is doing", async () => {
    bridge.handle("load_model", () => null);
    bridge.handle("zavozaduzo", () => new Promise(() => {}));
    await loadSettings();
    await mount();
    await act(async () => bridge.deliver("drag-drop", { paths: ["/in/first.wav", "/in/second.mp3"] }));
    // Two jobs fold the sidebar once; unfold it.
    await waitFor(() =>
      expect(screen.getByRole("button", { name: "Toggle recents" }).getAttribute("aria-pressed")).toBe("false"),
    );
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Toggle recents" })));
    const group = await waitFor(() => screen.getByRole("heading", { name: "In progress" }).parentElement!);
    await waitFor(() =>
      expect(within(group).getByText("first").parentElement!.textContent).toContain("Preparing audio..."),
    );
    expect(within(group).getByText("second").parentElement!.textContent).toContain("Queued");
    await act(async () => bridge.deliver("zavozaduzo_progress", 41.6));
    await waitFor(() =>
      expect(within(group).getByText("first").parentElement!.textContent).toContain("Transcribing... 42%"),
    );
  });

  it("re-transcribes a saved project from its media under its name, after its dialog", async () => {
    fs.file("/in/standup.wav", "RIFF");
    await loadSettings();
    await saveProject({
      name: "Standup",
      sourcePath: "/in/standup.wav",
      projectsPath: null,
      moveSourceMedia: false,
      segments: [],
      modelPath: null,
    });
    await mount();
    await waitFor(() => expect(screen.getByText("Standup")).toBeTruthy());
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "More actions" })));
    const entry = await waitFor(() => {
      const item = screen.getByRole("menuitem", { name: "Re-transcribe" }) as HTMLButtonElement;
      expect(item.disabled).toBe(false);
      return item;
    });
    await act(async () => fireEvent.click(entry));
    const dialog = screen.getByRole("dialog", { name: "Re-transcribe" });
    expect(within(dialog).getByText("Standup")).toBeTruthy();
    expect(within(dialog).getByText("Language").closest(".language-picker")).toBeTruthy();
    expect(within(dialog).getByLabelText("Recognize speakers")).toBeTruthy();
    expect(within(dialog).getByLabelText("Stable timestamps")).toBeTruthy();
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Re-transcribe" })));
    expect(screen.queryByRole("dialog", { name: "Re-transcribe" })).toBeNull();
    await waitFor(() => expect(bridge.calls.some((c) => c.command === "load_model")).toBe(true));
    const group = screen.getByRole("heading", { name: "In progress" }).parentElement!;
    expect(within(group).getByText("Standup")).toBeTruthy();
  });

  it("offers no re-transcription when the media is gone", async () => {
    await saveProject({
      name: "Lost",
      sourcePath: "/in/gone.wav",
      projectsPath: null,
      moveSourceMedia: false,
      segments: [],
      modelPath: null,
    });
    await mount();
    await waitFor(() => expect(screen.getByText("Lost")).toBeTruthy());
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "More actions" })));
    await act(async () => {});
    expect((screen.getByRole("menuitem", { name: "Re-transcribe" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("opens the changelog from the version at the foot of the settings", async () => {
    // The version sits at the foot of the dialog's navigation.
    await act(async () => {
      render(<MainApp home={<div />} sessionView={<div />} settings={(t) => <SettingsDialog scrollTo={t} />} />);
    });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Open settings" })));
    const version = await waitFor(() => screen.getByRole("button", { name: "What's new" }));
    expect(version.textContent).toBe("v1.4.2");
    await act(async () => fireEvent.click(version));
    const dialog = screen.getByRole("dialog", { name: "What's new" });
    expect(within(dialog).getByText("v1.4.2")).toBeTruthy();
    expect(within(dialog).getByText("First release")).toBeTruthy();
  });

  it.each([
    ["a CPU-only build lists no device: no hardware choice at all", [], false],
    ["a listed device: the CPU switch and the device choice", [{ index: 0, description: "Test GPU" }], true],
  ])("%s", async (_why, devices, shown) => {
    bridge.handle("get_gpu_devices", () => devices);
    await loadSettings();
    await act(async () => {
      render(<MainApp home={<div />} sessionView={<div />} settings={() => <ModelsPage />} />);
    });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Open settings" })));
    await waitFor(() => expect(bridge.calls.some((c) => c.command === "get_gpu_devices")).toBe(true));
    await act(async () => {});
    await waitFor(() => expect(screen.queryByText("Transcribe on the CPU") !== null).toBe(shown));
    expect(screen.queryByText("GPU Device number") !== null).toBe(shown);
  });
});
