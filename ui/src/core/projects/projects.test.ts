import { setBridge } from "../bridge";
import { createFakeBridge } from "../fakeBridge";
import { resetDefaultProjectsFolderForTests } from "./fsClient";
import { installFakeFs, type FakeFs } from "./fakeFs";
import {
  deleteProject,
  listProjects,
  readProject,
  renameProject,
  sanitizeProjectName,
  saveProject,
  updateProjectSegments,
  updateProjectSpeakerNames,
  writeRecordAtomically,
  type ProjectRecord,
} from "./projects";

const ROOT = "/home/u/Documents/Dividavido Zavozaduzo";
const WHEN = new Date(2026, 2, 5, 14, 7, 9);
const STAMP = "20260305-140709";
let fs: FakeFs;
let bridge: ReturnType<typeof createFakeBridge>;

beforeEach(() => {
  bridge = createFakeBridge();
  bridge.handle("get_default_projects_path", () => ROOT);
  fs = installFakeFs(bridge);
  setBridge(bridge);
  resetDefaultProjectsFolderForTests();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

const seg = (text: string) => ({ start: 0, stop: 100, text });
const save = (over: Partial<Parameters<typeof saveProject>[0]> = {}) =>
  saveProject({
    name: "Talk",
    sourcePath: "",
    projectsPath: null,
    moveSourceMedia: false,
    segments: [seg("hi")],
    modelPath: null,
    createdAt: WHEN,
    ...over,
  });

describe("sanitizeProjectName", () => {
  it.each([
    ["interview.mp3", "interview", "final extension dropped"],
    ['a/b\\c?d%e*f:g|h<i>j"k', "a-b-c-d-e-f-g-h-i-j-k", "reserved characters"],
    ["  two \t  words\n", "two words", "white space collapsed"],
    ["...hidden.txt", "hidden", "leading dots"],
    ["...hidden", "transcript", "a dot name is all extension"],
    [". . .", "transcript", "only dots and spaces"],
    ["", "transcript", "empty"],
    ["notes v1.2", "notes v1", "a version number looks like an extension"],
    ["bell\u0007", "bell", "control characters"],
  ])("%j -> %j (%s)", (input, expected) => {
    expect(sanitizeProjectName(input)).toBe(expected);
  });

  it("cuts on code points, never inside a surrogate pair", () => {
    const name = "a" + "😀".repeat(80);
    const cut = sanitizeProjectName(name);
    expect(cut.length).toBeLessThanOrEqual(120);
    expect(/[\uD800-\uDBFF]$/.test(cut)).toBe(false);
    expect(Array.from(cut).every((c) => c === "a" || c === "😀")).toBe(true);
    // A folder name must stay within the 255 bytes a Linux file name may have.
    expect(new TextEncoder().encode("か".repeat(120)).length).toBeGreaterThan(255);
    expect(new TextEncoder().encode(sanitizeProjectName("か".repeat(120)) + "-99-" + STAMP).length).toBeLessThan(255);
  });
});

describe("saveProject", () => {
  it("gives a second save in the same second a counter before the stamp, and lists both", async () => {
    const a = await save();
    const b = await save();
    expect(a?.recordPath).toBe(`${ROOT}/Talk-${STAMP}/transcript.json`);
    expect(b?.recordPath).toBe(`${ROOT}/Talk-2-${STAMP}/transcript.json`);
    const listed = await listProjects(null);
    expect(listed.map((e) => e.name).sort()).toEqual(["Talk", "Talk-2"]);
  });

  it.each([
    ["/media/talk.MP3", false, "audio.MP3", "upper-case extension kept"],
    ["/media/noext", false, undefined, "no extension: no copy"],
    ["/media/odd.ext with space", false, undefined, "extension not letters and digits"],
    ["/media/long.abcdefghijk", false, undefined, "extension longer than 10"],
  ])("source %s", async (source, move, audioFile, _why) => {
    fs.file(source, "AUDIO");
    const r = await save({ sourcePath: source, moveSourceMedia: move });
    expect(r).not.toBeNull();
    const record = JSON.parse(fs.read(r!.recordPath)!);
    expect(record.audioFile).toBe(audioFile);
    expect(record.sourcePath).toBe(source);
    expect(fs.read(source)).toBe("AUDIO");
  });

  it("moves program-made media into the project and writes the record in its format", async () => {
    fs.file("/staging/rec.wav", "PCM");
    const r = await save({ sourcePath: "/staging/rec.wav", moveSourceMedia: true, language: "en" });
    const folder = `${ROOT}/Talk-${STAMP}`;
    expect(r).toEqual({ recordPath: `${folder}/transcript.json`, mediaPath: `${folder}/audio.wav` });
    expect(fs.read("/staging/rec.wav")).toBeUndefined();
    expect(fs.read(`${folder}/audio.wav`)).toBe("PCM");
    const text = fs.read(r!.recordPath)!;
    expect(text.endsWith("\n")).toBe(false);
    expect(text).toContain('\n\t"version": 1');
    expect(Object.keys(JSON.parse(text))).toEqual([
      "version",
      "name",
      "sourcePath",
      "createdAt",
      "language",
      "modelPath",
      "segments",
      "audioFile",
    ]);
    expect(JSON.parse(text).createdAt).toBe(WHEN.toISOString());
  });

  it("marks a transcript that stopped early, and the mark survives a later update", async () => {
    const r = await save({ incomplete: true });
    const text = fs.read(r!.recordPath)!;
    expect(Object.keys(JSON.parse(text))).toEqual([
      "version",
      "name",
      "sourcePath",
      "createdAt",
      "modelPath",
      "segments",
      "incomplete",
    ]);
    expect((await readProject(r!.recordPath))?.incomplete).toBe(true);
    expect(await updateProjectSegments(r!.recordPath, [seg("edited")])).toBe(true);
    expect((await readProject(r!.recordPath))?.incomplete).toBe(true);
    const whole = await save({ name: "Whole" });
    expect(JSON.parse(fs.read(whole!.recordPath)!)).not.toHaveProperty("incomplete");
    expect((await readProject(whole!.recordPath))?.incomplete).toBeUndefined();
  });

  it("keeps a recording without a usable extension in staging and leaves no folder", async () => {
    fs.file("/staging/rec", "PCM");
    expect(await save({ sourcePath: "/staging/rec", moveSourceMedia: true })).toBeNull();
    expect(fs.read("/staging/rec")).toBe("PCM");
    expect(fs.list().filter((p) => p.includes("Talk-"))).toEqual([]);
  });
});

describe("readProject", () => {
  it("normalises speaker names, segments and the audio file name", async () => {
    fs.file(
      `${ROOT}/x-${STAMP}/transcript.json`,
      JSON.stringify({
        name: "x",
        segments: [seg("ok"), { start: 1 }, "junk"],
        speakerNames: { "1": " Ana ", "-1": "neg", abc: "nan", "2": "  " },
        audioFile: "C:\\old\\audio.m4a",
        thread: [{ question: "q", answer: "a" }, { question: 1 }],
      }),
    );
    const r = await readProject(`${ROOT}/x-${STAMP}/transcript.json`);
    expect(r?.speakerNames).toEqual({ "1": "Ana" });
    expect(r?.segments).toEqual([seg("ok")]);
    expect(r?.audioFile).toBe("audio.m4a");
    expect(r?.thread).toEqual([{ question: "q", answer: "a" }]);
    expect(r?.version).toBe(1);
    expect(r?.modelPath).toBeNull();
  });

  it("lists a record without segments but does not open it", async () => {
    fs.file(`${ROOT}/broken-${STAMP}/transcript.json`, JSON.stringify({ name: "broken" }));
    expect((await listProjects(null)).map((e) => e.name)).toEqual(["broken"]);
    expect(await readProject(`${ROOT}/broken-${STAMP}/transcript.json`)).toBeNull();
  });
});

describe("listProjects", () => {
  it("sorts newest first, unstamped entries last, and ignores other files", async () => {
    fs.file(`${ROOT}/old-20240101-000000/transcript.json`, "{}");
    fs.file(`${ROOT}/new-20260101-000000/transcript.json`, "{}");
    fs.file(`${ROOT}/nostamp/transcript.json`, "{}");
    fs.file(`${ROOT}/legacy-20250101-000000.transcript.json`, "{}");
    fs.file(`${ROOT}/export.vtt`, "WEBVTT");
    fs.dir(`${ROOT}/empty-20260101-000000`);
    const listed = await listProjects(null);
    expect(listed.map((e) => e.name)).toEqual(["new", "legacy", "old", "nostamp"]);
    expect(listed[3].createdAt.getTime()).toBe(0);
  });

  it("answers an empty list for a missing folder without creating it", async () => {
    expect(await listProjects("/nowhere")).toEqual([]);
    expect(fs.nodes.has("/nowhere")).toBe(false);
  });
});

describe("renameProject", () => {
  it("renames the folder, moves the copy's path and keeps the stamp", async () => {
    fs.file("/staging/rec.wav", "PCM");
    const r = await save({ sourcePath: "/staging/rec.wav", moveSourceMedia: true });
    const renamed = await renameProject(r!.recordPath, "Board: meeting.mp4");
    const folder = `${ROOT}/Board- meeting-${STAMP}`;
    expect(renamed).toEqual({
      path: `${folder}/transcript.json`,
      name: "Board- meeting",
      createdAt: WHEN,
      mediaPath: `${folder}/audio.wav`,
    });
    const record = JSON.parse(fs.read(`${folder}/transcript.json`)!);
    expect(record.sourcePath).toBe(`${folder}/audio.wav`);
    expect(Object.keys(record)).toEqual([
      "version",
      "name",
      "sourcePath",
      "createdAt",
      "modelPath",
      "audioFile",
      "segments",
    ]);
  });

  it("keeps the folder when renamed to its current name, rewriting the sanitised name", async () => {
    const r = await save({ name: "Talk" });
    const renamed = await renameProject(r!.recordPath, "Talk.txt");
    expect(renamed?.path).toBe(r!.recordPath);
    expect(JSON.parse(fs.read(r!.recordPath)!).name).toBe("Talk");
  });

  it("rolls the folder back when the record cannot be written", async () => {
    const r = await save();
    fs.failNext("write_text_file_atomically");
    expect(await renameProject(r!.recordPath, "Other")).toBeNull();
    expect(fs.nodes.has(r!.recordPath)).toBe(true);
    expect(fs.list().some((p) => p.includes("Other"))).toBe(false);
  });

  it("gives a legacy flat file without a stamp the current stamp", async () => {
    fs.file(`${ROOT}/plain.transcript.json`, JSON.stringify({ name: "plain", segments: [] }));
    const renamed = await renameProject(`${ROOT}/plain.transcript.json`, "fresh");
    expect(renamed?.path).toMatch(new RegExp(`^${ROOT}/fresh-\\d{8}-\\d{6}\\.transcript\\.json$`));
    expect(fs.nodes.has(`${ROOT}/plain.transcript.json`)).toBe(false);
  });
});

describe("writeRecordAtomically", () => {
  const record: ProjectRecord = {
    version: 1,
    name: "n",
    sourcePath: "",
    createdAt: WHEN.toISOString(),
    modelPath: null,
    segments: [],
  };
  const path = `${ROOT}/n-${STAMP}/transcript.json`;

  // The shell replaces the file whole (temporary file, sync, rename, folder sync): the page makes
  // one call per record, and leaves nothing of its own beside it.
  const fsCalls = () =>
    bridge.calls.filter((c) => c.command.startsWith("plugin:fs|")).map((c) => c.command.slice("plugin:fs|".length));

  it.each([
    ["a new record", false],
    ["a record replaced", true],
  ])("writes %s in one atomic call", async (_why, existing) => {
    fs.dir(`${ROOT}/n-${STAMP}`);
    if (existing) fs.file(path, "OLD");
    const before = bridge.calls.length;
    await writeRecordAtomically(path, record);
    expect(bridge.calls.slice(before).map((c) => c.command)).toEqual(["plugin:fs|write_text_file_atomically"]);
    expect(bridge.calls.at(-1)!.args).toEqual({ path, contents: JSON.stringify(record, null, "\t") });
    expect(fs.list().filter((p) => p.startsWith(`${ROOT}/n-${STAMP}/`))).toEqual([path]);
  });

  it("a refused write keeps the old record and is the caller's failure", async () => {
    fs.file(path, JSON.stringify({ ...record, name: "old" }));
    fs.failNext("write_text_file_atomically");
    expect(await updateProjectSegments(path, [seg("lost")])).toBe(false);
    expect(JSON.parse(fs.read(path)!).name).toBe("old");
    fs.failNext("write_text_file_atomically");
    await expect(writeRecordAtomically(path, record)).rejects.toBeDefined();
    expect(fs.read(path)).toContain('"old"');
  });

  it.each([
    ["saving a project", async () => void (await save())],
    [
      "updating its segments",
      async () => void (await updateProjectSegments((await save())!.recordPath, [seg("edited")])),
    ],
    ["renaming it", async () => void (await renameProject((await save())!.recordPath, "Renamed"))],
  ])("%s writes its record only through the atomic call", async (_why, run) => {
    await run();
    expect(fsCalls()).toContain("write_text_file_atomically");
    expect(fsCalls()).not.toContain("write_text_file");
    expect(fs.list().filter((p) => /\.(tmp|bak)-/.test(p))).toEqual([]);
  });

  it("a save whose record cannot be written removes its new folder and keeps the staged media", async () => {
    fs.file("/staging/rec.wav", "audio");
    fs.failNext("write_text_file_atomically");
    expect(await save({ sourcePath: "/staging/rec.wav", moveSourceMedia: true })).toBeNull();
    expect(fs.list().some((p) => p.startsWith(`${ROOT}/Talk-`))).toBe(false);
    expect(fs.read("/staging/rec.wav")).toBe("audio");
  });

  it("serialises updates of one record, so neither undoes the other", async () => {
    const r = await save();
    const [a, b] = await Promise.all([
      updateProjectSpeakerNames(r!.recordPath, { "0": "Ana" }),
      updateProjectSegments(r!.recordPath, [seg("edited")]),
    ]);
    expect([a, b]).toEqual([true, true]);
    const record = JSON.parse(fs.read(r!.recordPath)!);
    expect(record.speakerNames).toEqual({ "0": "Ana" });
    expect(record.segments).toEqual([seg("edited")]);
  });
});

describe("deleteProject", () => {
  it("removes a project folder with its audio, a legacy file alone", async () => {
    fs.file("/m/a.wav", "x");
    const r = await save({ sourcePath: "/m/a.wav" });
    fs.file(`${ROOT}/old-20240101-000000.transcript.json`, "{}");
    fs.file(`${ROOT}/old-20240101-000000.vtt`, "keep");
    expect(await deleteProject(r!.recordPath)).toBe(true);
    expect(fs.list().some((p) => p.startsWith(`${ROOT}/Talk-`))).toBe(false);
    expect(await deleteProject(`${ROOT}/old-20240101-000000.transcript.json`)).toBe(true);
    expect(fs.read(`${ROOT}/old-20240101-000000.vtt`)).toBe("keep");
  });

  it.each([
    ["/home/u/Music/transcript.json", "{}", "a folder not named like a project"],
    [`${ROOT}/x-${STAMP}/transcript.json`, "not json", "a record that does not parse"],
  ])("refuses %s (%s)", async (path, content) => {
    fs.file(path, content);
    fs.file(path.replace("transcript.json", "precious.txt"), "data");
    expect(await deleteProject(path)).toBe(false);
    expect(fs.read(path.replace("transcript.json", "precious.txt"))).toBe("data");
  });
});
