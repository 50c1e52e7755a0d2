import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeBridge, type FakeBridge } from "../core/fakeBridge";
import { setBridge } from "../core/bridge";
import { serveHttp } from "../core/fakeHttp";
import { resetSettingsForTests } from "../core/settings/store";
import { currentBundledCatalog, remoteCatalog } from "./services";

let bridge: FakeBridge;

beforeEach(() => {
  bridge = createFakeBridge();
  setBridge(bridge);
  resetSettingsForTests({}, false);
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => setBridge(undefined));

const SHA = "ab".repeat(32);

function model(id: string, file: string) {
  return {
    id,
    name: id,
    url: `https://hub.test/org/${id}/resolve/main/${file}`,
    languages: ["en"],
    publisher: { name: "Org" },
    description: { "en-US": "text" },
  };
}

function serve(doc: unknown) {
  return serveHttp(bridge, () => ({ body: JSON.stringify(doc) }));
}

// The server of this build refuses GGUF files: offering one means a large download that cannot load.
describe("catalogues offer only models the server loads", () => {
  it("drops the GGUF models and the GGUF helper of the compiled-in catalogue", () => {
    const c = currentBundledCatalog();
    expect(c.models.map((m) => m.id)).toEqual([
      "whisper-large-v3-turbo",
      "whisper-tiny",
      "whisper-large-v3-turbo-he",
      "nb-whisper-large",
      "nb-whisper-medium",
      "kb-whisper-large",
      "kb-whisper-medium",
    ]);
    expect(c.helperModels.map((h) => h.id)).toEqual(["vad"]);
    expect(c.defaults["*"]).toBe("whisper-large-v3-turbo");
  });

  it.each([
    [
      "a mix keeps the ggml entries and the defaults that point at them",
      {
        models: [model("keep", "ggml-keep.BIN"), model("drop", "drop-Q8_0.gguf")],
        helperModels: [
          { id: "vad", filename: "vad.bin", url: "https://hub.test/vad.bin", size: 1, sha256: SHA },
          { id: "diarize", filename: "d.gguf", url: "https://hub.test/d.gguf", size: 1, sha256: SHA },
        ],
        defaults: { "*": "keep", sk: "drop" },
      },
      { models: ["keep"], helpers: ["vad"], defaults: { "*": "keep" } },
    ],
    ["GGUF models only: nothing to offer, so the compiled-in one is used", { models: [model("drop", "m.gguf")] }, null],
  ])("remote: %s", async (_why, doc, expected) => {
    serve(doc);
    const c = await remoteCatalog();
    expect(
      c && { models: c.models.map((m) => m.id), helpers: c.helperModels.map((h) => h.id), defaults: c.defaults },
    ).toEqual(expected);
  });
});

describe("the remote catalogue through the http plugin", () => {
  const doc = { models: [model("keep", "ggml-keep.bin")] };

  it.each([
    ["a success in pieces", { body: [JSON.stringify(doc).slice(0, 9), JSON.stringify(doc).slice(9)] }, ["keep"]],
    ["a failing status", { status: 503, statusText: "Service Unavailable", body: "down" }, null],
    ["a body that is not JSON", { body: "<html>" }, null],
  ])("%s", async (_why, answer, expected) => {
    const requests = serveHttp(bridge, () => answer);
    const c = await remoteCatalog();
    expect(c && c.models.map((m) => m.id)).toEqual(expected);
    expect(requests).toEqual([
      { url: "https://content.dividavido.app/zavozaduzo/desktop/models/catalog.json", method: "GET", headers: [] },
    ]);
  });

  it("asks the content server of the setting", async () => {
    resetSettingsForTests({ "network.modelHosts": { contentServer: "http://127.0.0.1:8123/" } }, false);
    const requests = serveHttp(bridge, () => ({ body: JSON.stringify(doc) }));
    await remoteCatalog();
    expect(requests[0].url).toBe("http://127.0.0.1:8123/zavozaduzo/desktop/models/catalog.json");
  });

  it("gives up after 10 seconds and ends the backend's request", async () => {
    vi.useFakeTimers();
    try {
      serveHttp(bridge, () => new Promise(() => {}));
      const pending = remoteCatalog();
      await vi.advanceTimersByTimeAsync(10_000);
      expect(await pending).toBeNull();
      expect(bridge.calls.map((c) => c.command)).toContain("plugin:http|fetch_cancel");
    } finally {
      vi.useRealTimers();
    }
  });
});
