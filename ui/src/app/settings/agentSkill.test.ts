import { buildSkillText, gatherSkillContext, skillText, withSkillFrontMatter, type SkillSources } from "./agentSkill";

function sources(over: Partial<SkillSources> = {}): SkillSources {
  return {
    fetchServerSkill: async () => "# Server API\n\nPOST /v1/transcribe\n\n\n  \n",
    projectsSetting: () => null,
    resolveProjectsFolder: async () => "/home/u/Documents/Dividavido Zavozaduzo",
    configPath: async () => "/home/u/.config/com.dividavido.zavozaduzo/app_config.json",
    agentPaths: async () => ({ app: "/opt/dz/dividavido-zavozaduzo", server: "/opt/dz/zovuredavo-rarezovavi-dazavi" }),
    dictationShortcut: "Ctrl+Space",
    supportEmail: "help@example.test",
    ...over,
  };
}
const fail = async (): Promise<never> => {
  throw new Error("unavailable");
};
const BASE = "http://127.0.0.1:41234";

function parts(text: string): string[] {
  // The six parts start at the server text and at each of the five section headings.
  return text.split(
    /\n\n(?=## The base URL|# Transcribing without|# Dividavido Zavozaduzo transcripts|# Dividavido Zavozaduzo settings|# When invoked)/,
  );
}

describe("agent skill text", () => {
  it("is the server text and five sections, joined by exactly one empty line", async () => {
    const text = await buildSkillText(BASE, sources());
    const p = parts(text);
    expect(p).toHaveLength(6);
    expect(p[0]).toBe("# Server API\n\nPOST /v1/transcribe");
    expect(p[1].split("\n")).toHaveLength(14);
    expect(p[1].split("\n")[2]).toBe(
      "`" + BASE + "` was correct when this skill was installed. Dividavido Zavozaduzo binds a free port on every",
    );
    expect(text).not.toMatch(/\n\n\n/);
    expect(text.startsWith("---")).toBe(false);
  });

  it.each([
    [
      "every path known",
      sources(),
      [
        "  /opt/dz/zovuredavo-rarezovavi-dazavi",
        "The Dividavido Zavozaduzo app itself is at `/opt/dz/dividavido-zavozaduzo`. It takes no useful command line flags —",
        // The app hands --help to the engine, which prints its usage.
        "`--help` only prints the bundled engine's usage, so never drive Dividavido Zavozaduzo from the shell. If the user would be",
        "  /home/u/Documents/Dividavido Zavozaduzo",
        "folder='/home/u/Documents/Dividavido Zavozaduzo'",
        "  /home/u/.config/com.dividavido.zavozaduzo/app_config.json",
      ],
      ["next to the Dividavido Zavozaduzo executable", "$HOME/Documents", "ask the user to open Settings"],
    ],
    [
      "no agent paths, no projects folder, no config path",
      sources({ agentPaths: fail, resolveProjectsFolder: fail, configPath: fail }),
      [
        "Dividavido Zavozaduzo bundles the `server` engine as a standalone binary next to the Dividavido Zavozaduzo executable.",
        "The Dividavido Zavozaduzo app itself takes no useful command line flags —",
        "  <the user's documents folder>/Dividavido Zavozaduzo",
        'folder="$HOME/Documents/Dividavido Zavozaduzo"',
        "  (ask the user to open Settings → API & Agents → Config file)",
      ],
      ["/opt/dz", "app itself is at"],
    ],
    [
      "empty agent paths count as unknown",
      sources({ agentPaths: async () => ({ app: "", server: "" }) }),
      [
        "Dividavido Zavozaduzo bundles the `server` engine as a standalone binary next to the Dividavido Zavozaduzo executable.",
        "The Dividavido Zavozaduzo app itself takes no useful command line flags —",
      ],
      ["app itself is at"],
    ],
  ])("%s", async (_, s, present, absent) => {
    const lines = (await buildSkillText(BASE, s)).split("\n");
    const text = lines.join("\n");
    for (const line of present) expect(lines).toContain(line);
    for (const piece of absent) expect(text).not.toContain(piece);
  });

  it("quotes a projects folder with a quote in it so the shell example stays one word", async () => {
    const text = await buildSkillText(BASE, sources({ resolveProjectsFolder: async () => "/home/u/it's $HOME" }));
    expect(text).toContain("folder='/home/u/it'\\''s $HOME'");
  });

  it("names the default dictation shortcut and the support address", async () => {
    const text = await buildSkillText(BASE, sources({ dictationShortcut: "Alt+Space" }));
    expect(text).toContain('  "dictation.shortcut": "Alt+Space"');
    expect(text).toContain("Questions about the app: help@example.test");
  });

  it("fails when the server's own text cannot be fetched", async () => {
    await expect(buildSkillText(BASE, sources({ fetchServerSkill: fail }))).rejects.toThrow("unavailable");
  });

  it("asks the server at /skill and the projects folder for the stored setting", async () => {
    const asked: string[] = [];
    const ctx = await gatherSkillContext(
      BASE,
      sources({
        fetchServerSkill: async (url) => (asked.push(url), "x"),
        projectsSetting: () => "/data/projects",
        resolveProjectsFolder: async (s) => (asked.push(String(s)), String(s)),
      }),
    );
    expect(asked).toEqual([BASE + "/skill", "/data/projects"]);
    expect(ctx.transcriptsFolder).toBe("/data/projects");
  });
});

describe("front matter", () => {
  it("only the installed file begins with the four front-matter lines and an empty line", () => {
    const body = skillText({
      baseUrl: BASE,
      serverSkill: "S",
      transcriptsFolder: null,
      configPath: null,
      dictationShortcut: "Ctrl+Space",
      serverBinary: null,
      appBinary: null,
      supportEmail: "a@b.test",
    });
    const installed = withSkillFrontMatter(body).split("\n");
    expect(installed.slice(0, 5)).toEqual([
      "---",
      "name: dividavido-transcribe",
      "description: Work with Dividavido Zavozaduzo — read saved transcripts, transcribe audio through the local Dividavido Zavozaduzo API, and read or change Dividavido Zavozaduzo settings.",
      "---",
      "",
    ]);
    expect(installed.slice(5).join("\n")).toBe(body);
    expect(body.split("\n")[0]).toBe("S");
  });
});
