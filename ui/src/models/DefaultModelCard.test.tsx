import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { setBridge } from "../core/bridge";
import { DesignForTests } from "../core/design/DesignForTests";
import { createFakeBridge, type FakeBridge } from "../core/fakeBridge";
import { resetLocaleForTests } from "../core/i18n/locales";
import { getSetting, resetSettingsForTests } from "../core/settings/store";
import { DefaultModelCard } from "./DefaultModelCard";
import { noteProgress, resetDefaultDownloadForTests, defaultDownloadStore, secondsLeft } from "./defaultDownload";
import { resetModelDownloadsForTests } from "./installedModels";

let bridge: FakeBridge;
let answers: (() => unknown)[];

beforeEach(() => {
  localStorage.clear();
  resetLocaleForTests();
  resetSettingsForTests({}, false);
  resetModelDownloadsForTests();
  resetDefaultDownloadForTests();
  bridge = createFakeBridge();
  setBridge(bridge);
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge.handle("get_models_folder", () => "/models");
  bridge.handle("plugin:fs|exists", () => false);
  bridge.handle("get_model_metadata", () => ({ capabilities: {} }));
  answers = [];
  bridge.handle("download_model", (a) => (answers.shift() ?? (() => ({ status: "completed", path: a.path })))());
});
afterEach(() => {
  setBridge(undefined);
  vi.restoreAllMocks();
});

const card = () => screen.getByRole("region", { name: "No models installed" });
const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));

describe("the default model's card", () => {
  it("names the model and its size before anything is downloaded", async () => {
    render(
      <DesignForTests>
        <DefaultModelCard place="home" />
      </DesignForTests>,
    );
    expect(within(card()).getByTestId("default-model-line").textContent).toBe("Whisper Large v3 Turbo · 1.6 GB");
  });

  it("a failure of every copy stays with its reason and Try Again, which downloads again", async () => {
    // The hub and its mirror both answer a copy that is not the published file.
    answers = [
      () => Promise.reject("Corrupt download: expected sha256 aa, got bb"),
      () => Promise.reject("Corrupt download: expected sha256 aa, got cc"),
    ];
    render(
      <DesignForTests>
        <DefaultModelCard place="frame" />
      </DesignForTests>,
    );
    await act(async () => fireEvent.click(within(card()).getByRole("button", { name: "Download model" })));
    await settle();
    expect(card().dataset.phase).toBe("failed");
    expect(within(card()).getByText("The model could not be downloaded")).toBeTruthy();
    expect(within(card()).getByTestId("default-model-failure").textContent).toContain(
      "did not match the published file",
    );
    // Still there a while later: it does not time out like a toast.
    await act(async () => void (await new Promise((r) => setTimeout(r, 50))));
    await act(async () => fireEvent.click(within(card()).getByRole("button", { name: "Try Again" })));
    await settle();
    expect(getSetting("model.path", null)).toBe("/models/ggml-large-v3-turbo.bin");
    expect(bridge.calls.filter((c) => c.command === "download_model")).toHaveLength(3);
  });

  it("shows the progress inside the card: bytes of the total and the time left", async () => {
    let finish: (v: unknown) => void = () => {};
    answers = [() => new Promise((r) => (finish = r))];
    render(
      <DesignForTests>
        <DefaultModelCard place="frame" />
      </DesignForTests>,
    );
    await act(async () => fireEvent.click(within(card()).getByRole("button", { name: "Download model" })));
    await act(async () => {
      noteProgress(100e6, 1.6e9, 1_000);
      noteProgress(400e6, 1.6e9, 4_000);
    });
    expect(within(card()).getByText("Downloading Whisper Large v3 Turbo")).toBeTruthy();
    // 300 MB in 3 s: 100 MB/s, 1.2 GB to go.
    expect(secondsLeft(defaultDownloadStore.get())).toBeCloseTo(12);
    expect(within(card()).getByTestId("default-model-progress").textContent).toBe(
      "400 MB of 1.6 GB · less than a minute left",
    );
    expect(within(card()).getByRole("progressbar").getAttribute("aria-valuenow")).toBe("25");
    await act(async () => finish({ status: "cancelled" }));
    await settle();
    expect(card().dataset.phase).toBe("idle");
  });

  it("a mirror attempt measures its own rate", () => {
    defaultDownloadStore.update({ phase: "running" });
    noteProgress(800e6, 1.6e9, 0);
    noteProgress(900e6, 1.6e9, 2_000);
    noteProgress(10e6, 1.6e9, 3_000);
    expect(defaultDownloadStore.get().rate).toBeNull();
  });
});
