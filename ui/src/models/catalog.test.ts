import { describe, expect, it, vi } from "vitest";
import { bundledCatalog } from "./bundledCatalog";
import {
  catalogLanguages,
  defaultModel,
  fetchRemoteCatalog,
  installedFileName,
  isVersionNewer,
  validateCatalog,
} from "./catalog";
import { DEFAULT_MODEL_HOSTS, readModelHosts } from "./hosts";

const SHA = "AB".repeat(32);

function entry(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id: "m1",
    name: "Model One",
    url: "https://hub.test/org/m1/resolve/main/ggml-m1.bin",
    languages: ["en"],
    publisher: { name: "Org" },
    description: { "en-US": "English text" },
    ...over,
  };
}

function only(over: Record<string, unknown>) {
  return validateCatalog({ models: [entry(over)] })?.models[0];
}

describe("catalogue validation", () => {
  it.each([
    ["a plain entry survives", {}, true],
    ["id starting with a dot", { id: ".m" }, false],
    ["id with a blank", { id: "m 1" }, false],
    ["blank name", { name: "  " }, false],
    ["http URL", { url: "http://hub.test/m.bin" }, false],
    ["URL ending in .onnx", { url: "https://hub.test/m.onnx" }, false],
    ["URL ending in .GGUF", { url: "https://hub.test/m.GGUF?download=1" }, true],
    ["no language left", { languages: ["english", 5, ""] }, false],
    ["languages not an array", { languages: "en" }, false],
    ["publisher without a name", { publisher: { url: "https://x.test" } }, false],
    ["description without en-US", { description: { "fr-FR": "Texte" } }, false],
    ["blank en-US description", { description: { "en-US": " ", "fr-FR": "Texte" } }, false],
    ["malformed sha256 drops the entry", { sha256: "abc" }, false],
    ["sha256 of another type drops the entry", { sha256: 5 }, false],
    ["null sha256 is no sha256", { sha256: null }, true],
    ["64 hex digits", { sha256: SHA }, true],
  ])("%s", (_why, over, survives) => {
    expect(only(over) !== undefined).toBe(survives);
  });

  it("normalises the fields it keeps", () => {
    const m = only({
      id: " m1 ",
      languages: [" EN ", "en", "*", "deu", "x", 7],
      publisher: { name: "Org", url: "ftp://org.test" },
      description: { "en-US": " English ", "fr-FR": "   " },
      sha256: SHA,
      mirrors: [
        "https://mirror.test/a.bin",
        "https://mirror.test/a.bin",
        "http://mirror.test/b.bin",
        "https://mirror.test/c.onnx",
        "https://hub.test/org/m1/resolve/main/ggml-m1.bin",
      ],
      tags: ["fast", "bogus", "recommended"],
      size: 12.5,
      license: " MIT ",
    })!;
    expect(m.id).toBe("m1");
    expect(m.languages).toEqual(["en", "*", "deu"]);
    expect(m.publisher).toEqual({ name: "Org" });
    expect(m.description).toEqual({ "en-US": "English" });
    expect(m.sha256).toBe(SHA.toLowerCase());
    expect(m.mirrors).toEqual(["https://mirror.test/a.bin"]);
    expect(m.tags).toEqual(["recommended", "fast"]);
    expect(m.size).toBeUndefined();
    expect(m.license).toBe("MIT");
  });

  it("reads mirrors only with a digest", () => {
    expect(only({ mirrors: ["https://mirror.test/a.bin"] })!.mirrors).toEqual([]);
  });

  it("keeps the first of two ids that differ in case, and rejects a document without models", () => {
    const c = validateCatalog({ models: [entry({ id: "A", name: "First" }), entry({ id: "a", name: "Second" })] })!;
    expect(c.models.map((m) => m.name)).toEqual(["First"]);
    expect(validateCatalog({ models: [entry({ url: "https://x.test/m.onnx" })] })).toBeNull();
    expect(validateCatalog({ models: "none" })).toBeNull();
    expect(validateCatalog(null)).toBeNull();
  });

  it.each([
    ["complete", { id: "vad", filename: "v.bin", url: "https://h.test/v.bin", size: 10, sha256: SHA }, true],
    ["no digest", { id: "vad", filename: "v.bin", url: "https://h.test/v.bin", size: 10 }, false],
    ["http", { id: "vad", filename: "v.bin", url: "http://h.test/v.bin", size: 10, sha256: SHA }, false],
    ["zero size", { id: "vad", filename: "v.bin", url: "https://h.test/v.bin", size: 0, sha256: SHA }, false],
    ["bad file name", { id: "vad", filename: "../v.bin", url: "https://h.test/v.bin", size: 1, sha256: SHA }, false],
  ])("helper entry: %s", (_why, helper, survives) => {
    const c = validateCatalog({ models: [entry()], helperModels: [helper, { ...helper }] })!;
    expect(c.helperModels.length).toBe(survives ? 1 : 0);
  });

  it("keeps defaults whose key and model are good", () => {
    const c = validateCatalog({
      models: [entry()],
      defaults: { " He ": "m1", IL: "m1", "*": "m1", Il: "m1", english: "m1", de: "missing", " FR ": "m1" },
    })!;
    expect(c.defaults).toEqual({ he: "m1", IL: "m1", "*": "m1", il: "m1", FR: "m1" });
  });
});

describe("derived values", () => {
  it.each([
    ["https://h.test/a/ggml-x.bin", "m.bin"],
    ["https://h.test/a/x.GGUF", "m.gguf"],
    ["https://h.test/a/x.bin?raw", "m.bin"],
  ])("installed file name of %s", (url, name) => {
    expect(installedFileName({ id: "m", url })).toBe(name);
  });

  it.each([
    ["1.2.1", "1.2.0", true],
    ["1.2", "1.2.0", false],
    ["1.10", "1.9", true],
    ["1.2.1", "1.2.1", false],
    ["1.x", "1.0", false],
    ["1.0", "", true],
    ["1.0", null, true],
    ["1.0", "beta", true],
    ["1.2.0", "1.2.1", false],
  ])("%s newer than %s: %s", (a, b, newer) => {
    expect(isVersionNewer(a, b)).toBe(newer);
  });
});

describe("compiled-in catalogue", () => {
  const catalog = bundledCatalog(DEFAULT_MODEL_HOSTS);

  it("carries every specified model and the defaults", () => {
    expect(catalog.models.map((m) => m.id)).toEqual([
      "whisper-large-v3-turbo",
      "whisper-tiny",
      "whisper-large-v3-turbo-he",
      "nb-whisper-large",
      "nb-whisper-medium",
      "kb-whisper-large",
      "kb-whisper-medium",
      "zipformer2-66m-streaming-sk",
      "parakeet-tdt-0.6b-v3",
      "vasteleet-0.6b",
      "nemotron-3.5-asr-streaming-0.6b",
    ]);
    expect(defaultModel(catalog)?.id).toBe("whisper-large-v3-turbo");
    expect(catalog.defaults).toEqual({
      he: "whisper-large-v3-turbo-he",
      IL: "whisper-large-v3-turbo-he",
      "*": "whisper-large-v3-turbo",
    });
    for (const m of catalog.models) {
      expect(Object.keys(m.description).sort()).toEqual(["ar-SA", "en-US", "es-ES", "fr-FR", "it-IT", "tr-TR"]);
      // Without a known digest an entry keeps no mirrors.
      if (!m.sha256) expect(m.mirrors).toEqual([]);
    }
    expect(catalogLanguages(catalog)).toContain("sv");
    expect(catalogLanguages(catalog)).not.toContain("*");
  });

  // Published digests of the files the catalogue points at; an entry without one can never verify
  // (and a helper without one is dropped, which broke every VAD download).
  it.each([
    ["whisper-large-v3-turbo", "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69", 1624555275],
    ["whisper-tiny", "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21", 77691713],
  ])("verifies %s by its published digest", (id, sha256, size) => {
    const m = catalog.models.find((x) => x.id === id);
    expect(m).toMatchObject({ sha256, size });
  });

  it("keeps the VAD helper with its digest and the default model's mirror", () => {
    expect(catalog.helperModels.find((h) => h.id === "vad")).toEqual({
      id: "vad",
      filename: "ggml-silero-v6.2.0.bin",
      url: "https://huggingface.co/ggml-org/whisper-vad/resolve/main/ggml-silero-v6.2.0.bin",
      size: 885098,
      sha256: "2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987",
    });
    expect(defaultModel(catalog)?.mirrors).toEqual([`${DEFAULT_MODEL_HOSTS.releaseMirror}/ggml-large-v3-turbo.bin`]);
  });

  it("follows the host settings", () => {
    const hosts = readModelHosts({ hub: "127.0.0.1:8443", releaseMirror: "https://127.0.0.1:8443/mirror/" });
    const c = bundledCatalog(hosts);
    expect(defaultModel(c)?.url).toBe(
      "https://127.0.0.1:8443/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin",
    );
    expect(c.models.find((m) => m.id === "parakeet-tdt-0.6b-v3")?.url).toBe(
      "https://127.0.0.1:8443/mirror/parakeet-tdt-0.6b-v3-Q4_K_M.gguf",
    );
  });
});

describe("remote catalogue", () => {
  it.each([
    ["valid", async () => ({ ok: true, json: async () => ({ models: [entry()] }) }), 1],
    ["not found", async () => ({ ok: false, json: async () => ({}) }), null],
    ["invalid", async () => ({ ok: true, json: async () => ({ models: [] }) }), null],
    ["network failure", async () => Promise.reject(new Error("offline")), null],
  ])("%s", async (_why, fetcher, count) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const c = await fetchRemoteCatalog("https://content.test", fetcher);
    expect(c === null ? null : c.models.length).toBe(count);
  });

  it("gives up after the time-out", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const hanging = (_url: string, init: { signal: AbortSignal }) =>
      new Promise<never>((_resolve, reject) =>
        init.signal.addEventListener("abort", () => reject(new Error("aborted"))),
      );
    await expect(fetchRemoteCatalog("https://content.test", hanging, 20)).resolves.toBeNull();
  });
});
