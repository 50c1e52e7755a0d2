import { beforeEach, describe, expect, it, vi } from "vitest";
import { validateCatalog, type Catalog } from "./catalog";
import {
  catalogDownloadState,
  checkModelsAtStart,
  derivedDisplayName,
  downloadModelFile,
  installCatalogModel,
  installedFileOf,
  listModelFiles,
  resetModelDownloadsForTests,
  selectModel,
  type InstallServices,
  type ModelFile,
} from "./installedModels";

const SHA = "cd".repeat(32);
const FOLDER = "/models";

function catalog(): Catalog {
  const base = { languages: ["*"], publisher: { name: "P" }, description: { "en-US": "d" } };
  return validateCatalog({
    models: [
      {
        ...base,
        id: "turbo",
        name: "Turbo",
        url: "https://hub.test/a/ggml-turbo.bin",
        sha256: SHA,
        size: 400000,
        mirrors: ["https://mirror.test/ggml-turbo.bin"],
      },
      { ...base, id: "he", name: "Hebrew", url: "https://hub.test/he/ggml-model.bin" },
      { ...base, id: "no", name: "Norwegian", url: "https://hub.test/no/ggml-model.bin" },
      { ...base, id: "tiny", name: "Tiny", url: "https://hub.test/a/ggml-tiny.bin" },
    ],
    helperModels: [
      { id: "vad", filename: "ggml-silero-v6.2.0.bin", url: "https://hub.test/vad.bin", size: 885098, sha256: SHA },
    ],
    defaults: { "*": "turbo" },
  })!;
}

// A scripted backend: files of the models folder with their validity, and the download answers.
function services(
  files: Record<string, boolean>,
  download: (args: Record<string, unknown>) => unknown = (a) => ({ status: "completed", path: a.path }),
) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const settings = new Map<string, unknown>();
  const listeners = new Map<string, (p: unknown) => void>();
  const asked: string[] = [];
  let answerQuestion = true;
  let metadata: unknown = { capabilities: {} };
  const s: InstallServices = {
    invoke: (async <T>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push({ command, args });
      switch (command) {
        case "get_models_folder":
          return FOLDER as T;
        case "is_online":
          return true as T;
        case "check_model_files":
          return (args.paths as string[]).map((p) => ({
            path: p,
            valid: files[p.slice(FOLDER.length + 1)] ?? false,
            size: 1,
            reason: files[p.slice(FOLDER.length + 1)] ? null : "broken",
          })) as T;
        case "download_model": {
          const answer = await download(args);
          return answer as T;
        }
        case "get_model_metadata":
          return metadata as T;
        case "cleanup_partial_downloads":
          return [] as T;
      }
      throw `Command ${command} not found`;
    }) as InstallServices["invoke"],
    async readDir() {
      return Object.keys(files).map((name) => ({ name, isFile: true }));
    },
    async exists(path: string) {
      return path.slice(FOLDER.length + 1) in files;
    },
    async ask(message: string) {
      asked.push(message);
      return answerQuestion;
    },
    getSetting: <T>(key: string, fallback: T) => (settings.has(key) ? (settings.get(key) as T) : fallback),
    setSetting: (key, value) => void settings.set(key, value),
    catalog,
    random: () => 0,
    async listen(event, handler) {
      listeners.set(event, handler as (p: unknown) => void);
      return () => listeners.delete(event);
    },
  };
  return {
    s,
    calls,
    settings,
    listeners,
    asked,
    downloads: () => calls.filter((c) => c.command === "download_model").map((c) => c.args),
    setAnswer: (v: boolean) => (answerQuestion = v),
    setMetadata: (v: unknown) => (metadata = v),
  };
}

beforeEach(() => {
  resetModelDownloadsForTests();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("display names", () => {
  it.each([
    ["ggml-large-v3-turbo.bin", "Large V3 Turbo"],
    ["GGML_tiny.GGUF", "Tiny"],
    ["ggml-model.bin", "Custom model"],
    ["ggml.bin", "Custom model"],
    ["my__own--model.gguf", "My Own Model"],
  ])("%s -> %s", (file, name) => {
    expect(derivedDisplayName(file)).toBe(name);
  });
});

describe("listing", () => {
  it("keeps model files, leaves helpers out, and takes validity from the backend", async () => {
    const h = services({ "a.bin": true, "b.GGUF": false, "ggml-silero-v6.2.0.bin": true, "notes.txt": true });
    const files = await listModelFiles(FOLDER, h.s);
    expect(files.map((f) => [f.name, f.valid])).toEqual([
      ["a.bin", true],
      ["b.GGUF", false],
    ]);
  });

  it("a folder with only the VAD file has no model, and the start-up check unselects", async () => {
    const h = services({ "ggml-silero-v6.2.0.bin": true });
    h.settings.set("model.path", "/models/gone.bin");
    await checkModelsAtStart(h.s, () => {});
    expect(h.settings.get("model.path")).toBeNull();
  });

  it("the start-up check reports damaged files and selects the first valid one", async () => {
    const h = services({ "bad.bin": false, "good.bin": true });
    h.settings.set("model.path", "/models/bad.bin");
    const damaged: ModelFile[] = [];
    await checkModelsAtStart(h.s, (f) => damaged.push(f));
    expect(damaged.map((f) => f.name)).toEqual(["bad.bin"]);
    expect(h.settings.get("model.path")).toBe("/models/good.bin");
    expect(h.calls[1]).toEqual({ command: "cleanup_partial_downloads", args: { folder: FOLDER } });
  });
});

describe("model downloads", () => {
  it.each([
    ["default model with its integrity", null, {}, "/models/ggml-turbo.bin"],
    [
      "a link whose file exists and is valid gets a random name",
      "https://x.test/ggml-turbo.bin",
      { "ggml-turbo.bin": true },
      "/models/ggml-model_aaaaaaaa.bin",
    ],
    [
      "a damaged file of that name is overwritten",
      "https://x.test/ggml-turbo.bin",
      { "ggml-turbo.bin": false },
      "/models/ggml-turbo.bin",
    ],
    ["a .pt link lands as ggml-model.bin", "https://x.test/weights.pt", {}, "/models/ggml-model.bin"],
  ])("%s", async (_why, url, files, path) => {
    const h = services(files);
    const r = await downloadModelFile(url, null, h.s);
    expect(r).toEqual({ status: "completed", path });
    const args = h.downloads()[0];
    expect(args.path).toBe(path);
    if (url) expect(args.integrity).toBeUndefined();
    else expect(args.integrity).toEqual({ size: 400000, sha256: SHA });
  });

  it("tries the mirror after a verification failure, and reports the last error", async () => {
    const h = services({}, (a) => {
      throw `Corrupt download: expected sha256 ${SHA}, got 00 (${a.url})`;
    });
    const r = await downloadModelFile(null, null, h.s);
    expect(h.downloads().map((a) => a.url)).toEqual([
      "https://hub.test/a/ggml-turbo.bin",
      "https://mirror.test/ggml-turbo.bin",
    ]);
    expect(r).toMatchObject({ status: "failed" });
    expect(String((r as { error: unknown }).error)).toContain("mirror.test");
  });

  it("a second call while one runs answers busy", async () => {
    let release!: () => void;
    const h = services(
      {},
      (a) => new Promise((resolve) => (release = () => resolve({ status: "completed", path: a.path }))),
    );
    const first = downloadModelFile(null, null, h.s);
    await vi.waitFor(() => expect(h.downloads().length).toBe(1));
    expect(await downloadModelFile(null, null, h.s)).toEqual({ status: "busy" });
    release();
    expect((await first).status).toBe("completed");
  });

  it("a model that needs VAD asks for it; No keeps the file and answers cancelled", async () => {
    const h = services({});
    h.setMetadata({ capabilities: { requires_vad: true } });
    h.setAnswer(false);
    expect(await downloadModelFile("https://x.test/m.gguf", null, h.s)).toEqual({
      status: "cancelled",
      path: "/models/m.gguf",
    });
    h.setAnswer(true);
    expect(await downloadModelFile("https://x.test/m2.gguf", null, h.s)).toEqual({
      status: "completed",
      path: "/models/m2.gguf",
    });
    expect(h.downloads().at(-1)).toEqual({
      url: "https://hub.test/vad.bin",
      path: "/models/ggml-silero-v6.2.0.bin",
      integrity: { size: 885098, sha256: SHA },
    });
  });
});

describe("selecting a model", () => {
  it.each([
    ["model only knows he", { languages: ["he"] }, "en", "he"],
    ["model detects languages", { languages: ["he"], language_detection: true }, "en", "auto"],
    ["language supported", { languages: ["en"] }, "en", "en"],
    ["auto without detection", { languages: [] }, "auto", "en"],
  ])("%s", async (_why, caps, lang, expected) => {
    const h = services({});
    h.settings.set("transcription.modelOptions", { lang, n_threads: 4 });
    h.setMetadata({ capabilities: caps });
    expect(await selectModel("/models/x.bin", h.s)).toBe(true);
    expect(h.settings.get("transcription.modelOptions")).toEqual({ lang: expected, n_threads: 4 });
    expect(h.settings.get("model.path")).toBe("/models/x.bin");
  });

  it("declining the VAD download leaves the previous model selected", async () => {
    const h = services({});
    h.settings.set("model.path", "/models/old.bin");
    h.setMetadata({ capabilities: { requires_vad: true } });
    h.setAnswer(false);
    expect(await selectModel("/models/x.bin", h.s)).toBe(false);
    expect(h.settings.get("model.path")).toBe("/models/old.bin");
  });
});

describe("catalogue install", () => {
  it("downloads to the installed file name with the entry's integrity and follows the progress", async () => {
    let progressSeen: (number | null)[] = [];
    const h = services({}, async (a) => {
      const deliver = h.listeners.get("download_progress")!;
      deliver([10, 100]);
      deliver([5, 100]);
      deliver([300, 100]);
      progressSeen.push(catalogDownloadState().active?.progress ?? null);
      return { status: "completed", path: a.path };
    });
    const model = catalog().models[0];
    expect(await installCatalogModel(model, h.s)).toEqual({ status: "installed", path: "/models/turbo.bin" });
    expect(progressSeen).toEqual([100]);
    expect(h.downloads()[0]).toEqual({
      url: model.url,
      path: "/models/turbo.bin",
      integrity: { size: 400000, sha256: SHA },
    });
    expect(catalogDownloadState()).toMatchObject({ active: null, completed: 1 });
    expect(h.listeners.size).toBe(0);
    progressSeen = [];
  });

  it.each([
    ["verification failure", () => Promise.reject("Corrupt download: expected sha256 x, got y"), "unverified"],
    ["short file", () => Promise.reject("Incomplete download: expected 5 bytes, received 3"), "unverified"],
    ["cancelled", () => ({ status: "cancelled" }), "cancelled"],
  ])("%s", async (_why, answer, status) => {
    const h = services({}, answer);
    const r = await installCatalogModel(catalog().models[0], h.s);
    expect(r.status).toBe(status);
    expect(catalogDownloadState().unverified).toBe(status === "unverified" ? "turbo" : null);
  });

  it("other errors are thrown on, offline stops before the download, and one runs at a time", async () => {
    const h = services({}, () => Promise.reject("HTTP status 500"));
    await expect(installCatalogModel(catalog().models[0], h.s)).rejects.toBe("HTTP status 500");
    const offline = services({});
    offline.s.invoke = (async (c: string, a?: Record<string, unknown>) =>
      c === "is_online"
        ? false
        : (services({}).s.invoke as (c: string, a?: Record<string, unknown>) => Promise<unknown>)(
            c,
            a,
          )) as InstallServices["invoke"];
    expect(await installCatalogModel(catalog().models[0], offline.s)).toEqual({ status: "offline" });

    let release!: () => void;
    const slow = services({}, (a) => new Promise((r) => (release = () => r({ status: "completed", path: a.path }))));
    const first = installCatalogModel(catalog().models[0], slow.s);
    await vi.waitFor(() => expect(slow.downloads().length).toBe(1));
    expect(await installCatalogModel(catalog().models[1], slow.s)).toEqual({ status: "busy" });
    release();
    await first;
  });

  it.each([
    ["own installed name", ["turbo.bin"], "turbo", "turbo.bin"],
    ["the URL's file name", ["ggml-tiny.bin"], "tiny", "ggml-tiny.bin"],
    ["a URL file name another entry shares does not count", ["ggml-model.bin"], "he", undefined],
    ["case does not matter", ["TURBO.BIN"], "turbo", "TURBO.BIN"],
  ])("installed test: %s", (_why, names, id, found) => {
    const c = catalog();
    const files = names.map((name) => ({ name, path: `/models/${name}`, valid: true, reason: null }));
    expect(
      installedFileOf(
        c.models.find((m) => m.id === id)!,
        c.models,
        files,
      )?.name,
    ).toBe(found);
  });
});
