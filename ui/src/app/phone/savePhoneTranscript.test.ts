import type { ProjectSaveRequest } from "../../core/projects/projects";
import { setLocale, type Locale } from "../../core/i18n/locales";
import { SettingKeys } from "../../core/settings/keys";
import { createPhoneTranscriptSaver, phoneProjectName } from "./savePhoneTranscript";

const seg = (start: number, text = "hello") => ({ start, stop: start + 1, text });

function saver(
  settings: Record<string, unknown> = {},
  save: (r: ProjectSaveRequest) => unknown = () => ({ recordPath: "r", mediaPath: "m" }),
) {
  const saved: ProjectSaveRequest[] = [];
  const notices: string[] = [];
  let changed = 0;
  const run = createPhoneTranscriptSaver({
    getSetting: <T>(key: string, fallback: T) => (key in settings ? (settings[key] as T) : fallback),
    saveProject: async (r) => (saved.push(r), save(r)),
    notifyProjectsChanged: () => void changed++,
    notifySaved: (name) => void notices.push(name),
  });
  return { run, saved, notices, changed: () => changed };
}

const done = (extra: Record<string, unknown> = {}) => ({
  state: "done",
  message: null,
  savedPath: "/stage/phone-2026-12-17-09-05-00.m4a",
  name: "voice memo",
  segments: [seg(0), seg(1)],
  modelPath: "/models/tiny.bin",
  ...extra,
});

describe("savePhoneTranscript", () => {
  it("saves a done activity as a project that moves the staged audio", async () => {
    const s = saver({ [SettingKeys.projectsPath]: "/home/u/projects" });
    await s.run(done({ language: "fr", segments: [seg(0), { start: 1, stop: 2, text: "b", speaker: "A" }] }));
    expect(s.saved).toEqual([
      {
        name: "voice memo",
        sourcePath: "/stage/phone-2026-12-17-09-05-00.m4a",
        projectsPath: "/home/u/projects",
        moveSourceMedia: true,
        segments: [seg(0), { start: 1, stop: 2, text: "b", speaker: "A" }],
        language: "fr",
        modelPath: "/models/tiny.bin",
      },
    ]);
    expect([s.notices, s.changed()]).toEqual([["voice memo"], 1]);
  });

  // What is saved of each event, in order; `null` = nothing saved.
  it.each([
    [
      "other states are ignored",
      [
        { ...done(), state: "transcribing" },
        { ...done(), state: "error" },
      ],
      [],
    ],
    [
      "no usable segments",
      [done({ segments: [] }), done({ segments: [{ start: "0", stop: 1, text: "x" }, { start: 0, stop: 1 }, null] })],
      [],
    ],
    [
      "two events with the same saved path save one project",
      [done(), done({ segments: [seg(5)] })],
      ["/stage/phone-2026-12-17-09-05-00.m4a"],
    ],
    [
      "different saved paths save two",
      [done(), done({ savedPath: "/stage/phone-2.m4a" })],
      ["/stage/phone-2026-12-17-09-05-00.m4a", "/stage/phone-2.m4a"],
    ],
    ["snake_case saved path", [done({ savedPath: undefined, saved_path: "/stage/s.m4a" })], ["/stage/s.m4a"]],
    [
      "without a path: same name, count and first start are one",
      [done({ savedPath: undefined }), done({ savedPath: undefined, segments: [seg(0), seg(7)] })],
      [""],
    ],
    [
      "without a path: another first start is another",
      [done({ savedPath: undefined }), done({ savedPath: undefined, segments: [seg(2), seg(3)] })],
      ["", ""],
    ],
  ])("%s", async (_what, events, sourcePaths) => {
    const s = saver();
    for (const e of events) await s.run(e);
    expect(s.saved.map((r) => r.sourcePath)).toEqual(sourcePaths);
  });

  it("saves nothing while saving projects is off, and the event counts as not handled", async () => {
    const settings: Record<string, unknown> = { [SettingKeys.saveTranscripts]: false };
    const s = saver(settings);
    await s.run(done());
    expect(s.saved).toEqual([]);
    settings[SettingKeys.saveTranscripts] = true;
    await s.run(done());
    expect(s.saved).toHaveLength(1);
  });

  it("forgets the key of a failed save, so a repeated event tries again", async () => {
    let fail = true;
    const s = saver({}, () => (fail ? null : { recordPath: "r", mediaPath: "m" }));
    await s.run(done());
    expect([s.notices, s.changed()]).toEqual([[], 0]);
    fail = false;
    await s.run(done());
    await s.run(done());
    expect([s.saved.length, s.notices.length]).toEqual([2, 1]);
  });

  it("each saver has its own keys", async () => {
    const a = saver();
    const b = saver();
    await a.run(done());
    await b.run(done());
    expect([a.saved.length, b.saved.length]).toEqual([1, 1]);
  });

  // (name the desktop sent, saved path, display language, project name)
  const at = new Date(2026, 11, 17, 21, 5, 0);
  it.each([
    ["memo", "/s/phone-2026-12-17-09-05-00.wav", "en-US", /^memo$/],
    ["  memo.M4A ", "", "en-US", /^memo$/],
    ["notes.txt", "", "en-US", /^notes\.txt$/],
    ["a.b.wav", "", "en-US", /^a\.b$/],
    ["Phone recording", "/s/phone-2026-12-17-09-05-00.m4a", "en-US", /^Phone recording Dec 17, 2026, 9:05\sAM$/],
    ["", "/s/phone-2026-12-17-09-05-00-3.m4a", "en-US", /^Phone recording Dec 17, 2026, 9:05\sAM$/],
    [undefined, "/s/phone-2026-12-17-09-05-00.m4a", "fr-FR", /^Enregistrement du téléphone 17 déc\. 2026, 09:05$/],
    ["   ", "/s/other.m4a", "en-US", /^Phone recording Dec 17, 2026, 9:05\sPM$/],
    [42, "", "en-US", /^Phone recording Dec 17, 2026, 9:05\sPM$/],
    ["Phone recording", "/s/phone-2026-12-17-09-05-00.m4a", "ar-SA", /^تسجيل الهاتف /],
  ])("project name of %j from %j in %s", (name, savedPath, locale, expected) => {
    setLocale(locale as Locale, { reload: false });
    const got = phoneProjectName(name, savedPath, locale, () => at);
    setLocale("en-US" as Locale, { reload: false });
    expect(got).toMatch(expected);
    expect(got).not.toMatch(/^Record-/);
  });

  it("model path from snake_case, else null; no language key when the phone gave none", async () => {
    const s = saver();
    await s.run(done({ modelPath: undefined, model_path: "/m/snake.bin" }));
    await s.run(done({ savedPath: "/stage/other.m4a", modelPath: undefined }));
    expect(s.saved.map((r) => [r.modelPath, "language" in r])).toEqual([
      ["/m/snake.bin", false],
      [null, false],
    ]);
  });
});
