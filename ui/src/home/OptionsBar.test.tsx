// The "More Options" switches for speaker recognition and stable timestamps need a helper model:
// switching on asks for it, downloads it, and turns on only once it is there.
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { setBridge } from "../core/bridge";
import { createFakeBridge, type FakeBridge } from "../core/fakeBridge";
import { getSetting, resetSettingsForTests, setSetting, subscribeSetting } from "../core/settings/store";
import { currentToasts, resetToastsForTests } from "../core/toast";
import { resetModelDownloadsForTests } from "../models/installedModels";
import { SessionProvider } from "../queue/SessionProvider";
import { createMainServices } from "../queue/services";
import { OptionsBar } from "./OptionsBar";

const VAD_PATH = "/models/ggml-silero-v6.2.0.bin";
let bridge: FakeBridge;

function setup({ present = false, answer = true }: { present?: boolean; answer?: boolean }) {
  bridge = createFakeBridge();
  setBridge(bridge);
  resetSettingsForTests({}, false);
  resetToastsForTests();
  resetModelDownloadsForTests();
  vi.spyOn(console, "error").mockImplementation(() => {});
  const files = new Set<string>(present ? [VAD_PATH] : []);
  bridge.handle("get_models_folder", () => "/models");
  bridge.handle("plugin:fs|exists", (a) => files.has(a.path as string));
  bridge.handle("check_model_files", (a) => (a.paths as string[]).map((path) => ({ path, valid: true, reason: null })));
  bridge.handle("plugin:dialog|ask", () => answer);
  bridge.handle("download_model", (a) => {
    files.add(a.path as string);
    return { status: "completed", path: a.path };
  });
  const services = createMainServices({
    getSetting: <T,>(k: string) => getSetting<T | undefined>(k, undefined),
    setSetting,
    onSettingsChange: (fn) => {
      const offs = ["transcription.recognizeSpeakers", "transcription.stableTimestamps"].map((k) =>
        subscribeSetting(k, fn),
      );
      return () => offs.forEach((o) => o());
    },
    toast: () => {},
    openErrorDialog: () => {},
    projects: {} as never,
  });
  render(
    <SessionProvider services={services}>
      <OptionsBar />
    </SessionProvider>,
  );
  fireEvent.click(screen.getByRole("button", { name: "More Options" }));
}

const asks = () => bridge.calls.filter((c) => c.command === "plugin:dialog|ask");
const downloads = () => bridge.calls.filter((c) => c.command === "download_model");
const toggle = (label: string) => act(async () => fireEvent.click(screen.getByLabelText(label)));

afterEach(() => {
  setBridge(undefined);
  vi.restoreAllMocks();
});

describe("stable timestamps", () => {
  it.each([
    ["missing, the user agrees: asked, downloaded with its digest, then on", false, true, 1, 1, true],
    ["missing, the user declines: nothing downloaded, stays off", false, false, 1, 0, false],
    ["present: no question, on at once", true, true, 0, 0, true],
  ])("%s", async (_why, present, answer, questions, fetched, on) => {
    setup({ present, answer });
    await toggle("Stable timestamps");
    await waitFor(() => expect(getSetting("transcription.stableTimestamps", false)).toBe(on));
    await act(async () => {});
    expect(asks()).toHaveLength(questions);
    if (questions) {
      expect(asks()[0].args).toMatchObject({
        title: "Stable timestamps",
        message: "Stable timestamps requires a VAD model (~1MB). Download it now?",
        kind: "info",
      });
    }
    expect(downloads()).toHaveLength(fetched);
    if (fetched) {
      expect(downloads()[0].args).toEqual({
        url: "https://huggingface.co/ggml-org/whisper-vad/resolve/main/ggml-silero-v6.2.0.bin",
        path: VAD_PATH,
        integrity: { size: 885098, sha256: "2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987" },
      });
      expect(currentToasts().map((t) => t.title)).toEqual(["Download complete"]);
    }
    expect((screen.getByLabelText("Stable timestamps") as HTMLInputElement).checked).toBe(on);
  });

  it("switching off writes false at once", async () => {
    setup({ present: true });
    await act(async () => setSetting("transcription.stableTimestamps", true));
    await toggle("Stable timestamps");
    expect(getSetting("transcription.stableTimestamps", true)).toBe(false);
    expect(asks()).toHaveLength(0);
  });
});

describe("speaker recognition", () => {
  // This build's catalogue has no speaker model the server runs: the switch says so and stays off.
  it("without a helper model in the catalogue it is off, disabled and says why", async () => {
    setup({});
    await act(async () => setSetting("transcription.recognizeSpeakers", true));
    const box = screen.getByLabelText("Recognize speakers") as HTMLInputElement;
    expect([box.checked, box.disabled]).toEqual([false, true]);
    expect(screen.getByText("Speaker recognition needs a model this build cannot run yet.")).toBeTruthy();
    await toggle("Recognize speakers");
    expect(currentToasts()).toEqual([]);
    expect(asks()).toHaveLength(0);
    expect(downloads()).toHaveLength(0);
  });
});
