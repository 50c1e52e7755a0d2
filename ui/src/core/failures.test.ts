import { downloadFailure, explainFailure, updateFailure } from "./failures";
import { resetLocaleForTests, setLocale } from "./i18n/locales";

const S = "zovuredavo-rarezovavi-dazavi";

beforeEach(() => {
  localStorage.clear();
  resetLocaleForTests();
});

describe("known failures", () => {
  it.each([
    [
      `${S} load_model failed: {"error":{"code":"invalid_model","message":"/m/ggml-tiny.bin is not a usable model file: it ends early"}}`,
      undefined,
      "damaged_model",
      ["download_again", "choose_model"],
      "/m/ggml-tiny.bin",
      "the load's JSON body names the file",
    ],
    [
      "failed to load /m/x.gguf: bad tensor",
      "invalid_model",
      "damaged_model",
      ["download_again", "choose_model"],
      "/m/x.gguf",
      "a transcription's code",
    ],
    ["Please load model first", "no_model", "no_model", ["choose_model"], undefined, "the app's own no-model failure"],
    [
      `${S} process died during transcription (killed by signal 9)`,
      "internal_error",
      "engine_stopped",
      ["retry"],
      undefined,
      "a killed engine",
    ],
    [
      `${S} transcription stream ended before completion`,
      "internal_error",
      "engine_stopped",
      ["retry"],
      undefined,
      "a cut stream",
    ],
    ["a transcription or another model load is running", "busy", "busy", ["retry"], undefined, "busy"],
    ["the file holds no audio", "invalid_audio", "invalid_audio", [], undefined, "no audio"],
  ] as [string, string | undefined, string, string[], string | undefined, string][])(
    "%s -> %s",
    (raw, code, kind, actions, modelPath) => {
      const f = explainFailure(raw, code);
      expect(f).not.toBeNull();
      expect([f!.kind, f!.actions, f!.modelPath]).toEqual([kind, actions, modelPath]);
      // The raw text stays for Details; the sentence never repeats it.
      expect(f!.details).toBe(raw);
      expect(f!.sentence).not.toContain(S);
    },
  );

  it.each([
    ["segmentation fault in ggml_graph_compute", "internal_error"],
    ["Audio file not found: /x.wav", "invalid_request"],
    [`${S} load_model failed: {"error":{"code":"weird","message":"?"}}`, undefined],
    [`${S} load_model failed: not json {`, undefined],
  ])("%s stays a bug", (raw, code) => {
    expect(explainFailure(raw, code)).toBeNull();
  });

  it("names the damaged file in the reader's language", () => {
    setLocale("ar-SA");
    const f = explainFailure(
      `${S} load_model failed: {"error":{"code":"invalid_model","message":"/m/ggml-tiny.bin is not a usable model file: x"}}`,
    );
    expect(f!.sentence).toContain("ggml-tiny.bin");
    expect(f!.sentence).toMatch(/[\u0600-\u06ff]/);
  });
});

describe("download and update failures", () => {
  it.each([
    ["Corrupt download: expected sha256 aa, got bb", "did not match the published file"],
    ["Incomplete download: expected 10 bytes, the file holds 4", "did not match the published file"],
    ["Failed to create file /ro/x.part: Permission denied", "could not be saved on this computer"],
    ["Could not resolve host: 127.0.0.1", "could not be reached"],
    // The server answered, without the file: no connection to check.
    ["HTTP status 404 for url (https://127.0.0.1:1/m/ggml-base.bin)", "does not have this file"],
    ["HTTP status 503 for url (https://127.0.0.1:1/m/ggml-base.bin)", "could not be reached"],
  ])("%s", (raw, words) => {
    const f = downloadFailure(raw);
    expect(f.sentence).toContain(words);
    expect(f.actions).toEqual(["retry"]);
    expect(f.details).toBe(raw);
  });

  it.each([
    ["the new dividavido-zavozaduzo does not report version 1.2.4", "did not pass the safety checks"],
    [
      "The update to version 1.2.4 was refused because the update was signed with another key",
      "did not pass the safety checks",
    ],
    ["could not fetch https://127.0.0.1:1/x.tar.gz: Connection refused", "could not be downloaded or installed"],
  ])("%s", (raw, words) => {
    const f = updateFailure(raw, "1.2.4");
    expect(f.sentence).toContain(words);
    expect(f.sentence).toContain("1.2.4");
    expect(f.actions).toEqual(["update_later"]);
  });
});
