import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeBridge, type FakeBridge } from "../core/fakeBridge";
import { setBridge } from "../core/bridge";
import { resetSettingsForTests } from "../core/settings/store";
import { handleDownloadLink } from "./ModelDownloadsHost";
import { resetModelDownloadsForTests } from "./installedModels";

let bridge: FakeBridge;

beforeEach(() => {
  bridge = createFakeBridge();
  setBridge(bridge);
  resetSettingsForTests({}, false);
  resetModelDownloadsForTests();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  bridge.handle("plugin:http|fetch", () => Promise.reject("offline"));
  bridge.handle("plugin:dialog|message", () => null);
  bridge.handle("get_models_folder", () => "/models");
  bridge.handle("is_online", () => true);
  bridge.handle("plugin:fs|exists", () => false);
  bridge.handle("get_model_metadata", () => ({ capabilities: {} }));
  bridge.handle("download_model", (a) => ({ status: "completed", path: a.path }));
});

afterEach(() => setBridge(undefined));

const dialogs = () => bridge.calls.filter((c) => c.command.startsWith("plugin:dialog|"));

describe("download links", () => {
  it.each([
    [
      "unverified: a warning whose default answer is No",
      "dividavido://download?url=https://huggingface.co/someone/model/resolve/main/m.bin",
      "plugin:dialog|ask",
      { kind: "warning", defaultButton: "no" },
      "Unverified model. It is not in the Dividavido Zavozaduzo model catalog",
    ],
    [
      "catalogue: a question naming the host and the model",
      "dividavido://download?url=https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin?download=1",
      "plugin:dialog|ask",
      { kind: "info" },
      "Would you like to download the model from the website huggingface.co?\n\nWhisper Tiny",
    ],
    [
      "another host: blocked",
      "dividavido://download?url=https://files.example/ggml-tiny.bin",
      "plugin:dialog|message",
      { kind: "error" },
      "Link blocked. Dividavido Zavozaduzo downloads models only over HTTPS from its model catalog, huggingface.co or github.com:\n\nhttps://files.example/ggml-tiny.bin",
    ],
  ])("%s", async (_why, link, command, fields, text) => {
    bridge.handle("plugin:dialog|ask", () => false);
    await handleDownloadLink(link);
    const [dialog] = dialogs();
    expect(dialog.command).toBe(command);
    expect(dialog.args).toMatchObject({ title: "Download model", ...fields });
    expect(String(dialog.args.message)).toContain(text);
    if (command === "plugin:dialog|ask" && (fields as { kind: string }).kind === "info") {
      expect(dialog.args.defaultButton).toBeUndefined();
    }
    // Answered No: nothing is downloaded.
    expect(bridge.calls.some((c) => c.command === "download_model")).toBe(false);
  });

  it("Yes on an unverified link downloads it without integrity values", async () => {
    bridge.handle("plugin:dialog|ask", () => true);
    await handleDownloadLink("dividavido://download?url=https://huggingface.co/someone/model/resolve/main/m.bin");
    const download = bridge.calls.find((c) => c.command === "download_model")!;
    expect(download.args).toEqual({
      url: "https://huggingface.co/someone/model/resolve/main/m.bin",
      path: "/models/m.bin",
    });
  });
});
