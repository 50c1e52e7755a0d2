// The selected model's capabilities in the wired main window: the home screen's language picker
// lists the model's languages, and a transcription sends only what the model takes.
import { act, fireEvent, render, waitFor, within } from "@testing-library/react";
import { setBridge } from "../core/bridge";
import { createFakeBridge, type FakeBridge } from "../core/fakeBridge";
import { resetLocaleForTests } from "../core/i18n/locales";
import { resetModelMetadataForTests } from "../core/modelMetadata";
import { installFakeFs } from "../core/projects/fakeFs";
import { resetDefaultProjectsFolderForTests } from "../core/projects/fsClient";
import { loadSettings, setSetting } from "../core/settings/store";
import HomePage from "../home/HomePage";
import { MainApp } from "./MainApp";

let bridge: FakeBridge;
let file: Record<string, unknown>;
let metadata: Record<string, unknown>;

const CAPS = { engine: "e", streaming: true, timestamps: true };

beforeEach(async () => {
  localStorage.clear();
  resetLocaleForTests();
  resetDefaultProjectsFolderForTests();
  resetModelMetadataForTests();
  bridge = createFakeBridge();
  setBridge(bridge);
  installFakeFs(bridge);
  file = {
    "model.path": "/models/a.bin",
    "transcription.soundOnFinish": false,
    "transcription.focusOnFinish": false,
    "transcription.modelOptions": { lang: "en", init_prompt: "Names: Ada", translate: true, beam_size: 1 },
  };
  metadata = {
    "/models/a.bin": {
      format: "ggml",
      capabilities: {
        ...CAPS,
        languages: ["de", "fr"],
        language_detection: false,
        requires_vad: true,
        translation: false,
        text_prompts: false,
      },
    },
    "/models/b.bin": {
      format: "ggml",
      capabilities: {
        ...CAPS,
        languages: ["en", "nl"],
        language_detection: true,
        requires_vad: false,
        translation: true,
        text_prompts: true,
      },
    },
  };
  bridge.handle("plugin:store|load", () => null);
  bridge.handle("plugin:store|entries", () => Object.entries(file));
  bridge.handle("plugin:store|get", (a) => [file[a.key as string] ?? null, (a.key as string) in file]);
  bridge.handle("plugin:store|set", (a) => {
    file[a.key as string] = a.value;
  });
  bridge.handle("get_model_metadata", (a) => {
    const m = metadata[a.modelPath as string];
    if (!m) throw "no such model";
    return m;
  });
  bridge.handle("get_default_projects_path", () => "/home/u/Documents/Dividavido Zavozaduzo");
  bridge.handle("get_argv", () => ["/usr/bin/dividavido-zavozaduzo"]);
  bridge.handle("is_crashed_recently", () => false);
  bridge.handle("get_models_folder", () => "/models");
  bridge.handle("load_model", () => "loaded");
  bridge.handle("zavozaduzo", () => ({ processing_time_sec: 0, segments: [] }));
  bridge.handle("plugin:media|register", () => Promise.reject("no media server"));
  for (const c of [
    "set_tray",
    "set_meeting_detection_enabled",
    "keepawake_start",
    "keepawake_stop",
    "track_analytics_event",
  ])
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
    render(<MainApp home={<HomePage />} sessionView={<div>session</div>} settings={() => <div>settings body</div>} />);
  });
}

function picker() {
  return within(document.querySelector(".language-picker") as HTMLElement);
}

// Opens the picker once the model's metadata was asked for and answered.
async function openPickerFor(modelPath: string): Promise<string[]> {
  await waitFor(() =>
    expect(bridge.calls.some((c) => c.command === "get_model_metadata" && c.args.modelPath === modelPath)).toBe(true),
  );
  await act(async () => {});
  return openPicker();
}

async function openPicker(): Promise<string[]> {
  await act(async () => fireEvent.click(picker().getByRole("button")));
  const options = picker()
    .queryAllByRole("option")
    .map((o) => o.textContent ?? "");
  await act(async () => fireEvent.keyDown(picker().getByRole("textbox"), { key: "Escape" }));
  return options;
}

async function transcribe(): Promise<Record<string, unknown>> {
  const before = bridge.calls.filter((c) => c.command === "zavozaduzo").length;
  await waitFor(() => expect(bridge.listenerCount("drag-drop")).toBe(1));
  await act(async () => bridge.deliver("drag-drop", { paths: ["/in/talk.wav"] }));
  await waitFor(() => expect(bridge.calls.filter((c) => c.command === "zavozaduzo").length).toBe(before + 1));
  return bridge.calls.filter((c) => c.command === "zavozaduzo").pop()!.args.options as Record<string, unknown>;
}

it("lists the selected model's languages and follows a change of model", async () => {
  await mount();
  expect(await openPickerFor("/models/a.bin")).toEqual(["French", "German"]);
  await act(async () => setSetting("model.path", "/models/b.bin"));
  // English is a popular language, so it heads the rest.
  expect(await openPickerFor("/models/b.bin")).toEqual(["Auto Detect", "English", "Dutch"]);
});

it("sends the chosen language, the VAD file a model requires, and drops what it cannot take", async () => {
  await mount();
  expect(await openPickerFor("/models/a.bin")).toEqual(["French", "German"]);
  await act(async () => fireEvent.click(picker().getByRole("button")));
  await act(async () => fireEvent.click(picker().getByText("German")));
  const options = await transcribe();
  expect(options).toEqual({
    path: "/in/talk.wav",
    lang: "de",
    beam_size: 1,
    vad_model: "/models/ggml-silero-v6.2.0.bin",
  });
});

it.each([
  [
    "a model that takes prompts and translation gets them",
    "/models/b.bin",
    { init_prompt: "Names: Ada", translate: true },
    false,
  ],
  // Unknown capabilities filter nothing and ask for no VAD file.
  [
    "a model whose metadata cannot be read gets every option",
    "/models/unknown.bin",
    { init_prompt: "Names: Ada", translate: true },
    false,
  ],
])("%s", async (_why, modelPath, expected, vad) => {
  file["model.path"] = modelPath;
  await loadSettings();
  await mount();
  const options = await transcribe();
  expect(options).toMatchObject({ path: "/in/talk.wav", lang: "en", ...expected });
  expect("vad_model" in options).toBe(vad);
});

// Speaker recognition checks for its model before a run; without one it is switched off instead of
// sending the path of a file that is not there.
it("a run with speaker recognition on and no speaker model goes on without it", async () => {
  file["transcription.recognizeSpeakers"] = true;
  file["model.path"] = "/models/b.bin";
  await loadSettings();
  await mount();
  const options = await transcribe();
  expect("diarize_model" in options).toBe(false);
  expect(file["transcription.recognizeSpeakers"]).toBe(false);
});
