// The agent skill: the running server's own "/skill" text followed by five sections about this
// installation (the API's base URL, the engine without the API, the transcripts, the settings,
// what to do without a task). The installed file gets front matter; the copied text does not.

export const PRODUCT = "Dividavido Zavozaduzo";

export interface SkillContext {
  baseUrl: string;
  serverSkill: string;
  transcriptsFolder: string | null;
  configPath: string | null;
  dictationShortcut: string;
  serverBinary: string | null;
  appBinary: string | null;
  supportEmail: string | null;
}

export function baseUrlSection(baseUrl: string): string {
  return [
    "## The base URL changes every run",
    "",
    "`" + baseUrl + "` was correct when this skill was installed. Dividavido Zavozaduzo binds a free port on every",
    "run, and the API server is a toggle that is off by default, so do not assume it still answers.",
    "",
    "While the server runs, Dividavido Zavozaduzo writes the current base URL into `api.baseUrl` in the config file",
    "(path in the settings section below) and removes it on stop. Read it there rather than reusing",
    "the one above — but treat it as a hint: a crash can leave a dead value behind, so confirm with",
    "`GET <base>/health` before relying on it. No key, or no answer, means the server is off; ask the",
    "user to turn it on in Settings → API & Agents if you actually need it.",
    "",
    "Most requests do not. Summarising, pulling out action items and searching earlier transcripts all",
    "read files from the transcripts folder below — reach for the filesystem first. The API is only",
    "needed to transcribe new audio, and even that has a no-server route (next section).",
  ].join("\n");
}

export function withoutApiSection(serverBinary: string | null, appBinary: string | null): string {
  return [
    "# Transcribing without the API",
    "",
    ...(serverBinary
      ? ["Dividavido Zavozaduzo bundles the `server` engine as a standalone binary:", "", "  " + serverBinary]
      : [
          "Dividavido Zavozaduzo bundles the `server` engine as a standalone binary next to the Dividavido Zavozaduzo executable.",
        ]),
    "",
    "It transcribes straight from the command line — no server, no port, and no GUI running. Run it",
    "with `--help` for the current usage; the subcommands are `zavozaduzo`, `serve`, `pull` and",
    "`devices`, and `zavozaduzo` needs a local whisper.cpp ggml model (the one Dividavido Zavozaduzo uses is under",
    "`model.path` in the config file).",
    "",
    appBinary
      ? "The Dividavido Zavozaduzo app itself is at `" + appBinary + "`. It takes no useful command line flags —"
      : "The Dividavido Zavozaduzo app itself takes no useful command line flags —",
    "`--help` only prints the bundled engine's usage, so never drive Dividavido Zavozaduzo from the shell. If the user would be",
    "better off in the app, say so and let them open it: do not launch a GUI application on someone",
    "else's machine without asking first.",
  ].join("\n");
}

// A folder name for the shell example: a known path is single-quoted (nothing in it expands);
// the fall-back must expand $HOME.
function shellFolder(folder: string | null): string {
  if (folder === null) return '"$HOME/Documents/Dividavido Zavozaduzo"';
  return "'" + folder.replace(/'/g, "'\\''") + "'";
}

export function transcriptsSection(transcriptsFolder: string | null): string {
  return [
    "# Dividavido Zavozaduzo transcripts",
    "",
    "Everything the user saved from Dividavido Zavozaduzo lives under one folder:",
    "",
    transcriptsFolder !== null ? "  " + transcriptsFolder : "  <the user's documents folder>/Dividavido Zavozaduzo",
    "",
    "Two layouts sit side by side in it:",
    "",
    "- **project folder** (new saves): `<name>-<yyyyMMdd-HHmmss>/` holding `transcript.json`",
    "  next to a copy of the audio it was transcribed from (`audio.<ext>`);",
    "- **flat file** (older saves): `<name>-<yyyyMMdd-HHmmss>.transcript.json` directly in the folder.",
    "",
    "Both hold the same record:",
    "",
    "~~~json",
    "{",
    '  "version": 1,',
    '  "name": "team-standup",',
    '  "sourcePath": "/path/to/the/original/media.mp3",',
    '  "createdAt": "2026-08-20T09:30:15.000Z",',
    '  "language": "english",',
    '  "modelPath": "/path/to/ggml-medium.bin",',
    '  "audioFile": "audio.mp3",',
    '  "segments": [{ "start": 0, "stop": 2400, "text": "Quick recap of yesterday." }],',
    '  "summary": "optional — the last AI summary made in Dividavido Zavozaduzo"',
    "}",
    "~~~",
    "",
    "`start`/`stop` are hundredths of a second from the start of the audio, `segments[].speaker` is an optional",
    "speaker number, and `audioFile` is relative to the project folder (project saves only).",
    "",
    "## Finding the latest transcript",
    "",
    '"Newest file in the folder" is wrong here: a project save\'s record is one level down, and mtimes',
    "change when files are copied or renamed. Sort on the `-yyyyMMdd-HHmmss` stamp of the *entry* name",
    "(local time, and lexicographically sortable) instead:",
    "",
    "1. list the direct children of the transcripts folder;",
    "2. for a directory, the record is `<directory>/transcript.json` — skip directories without",
    "   one; for a file, take it only if it ends in `.transcript.json`;",
    "3. sort by the stamp on the directory name, or on the file name minus `.transcript.json`, descending;",
    "   entries with no stamp are older imports and sort last;",
    "4. the first entry wins — `createdAt` inside the record confirms it.",
    "",
    "~~~sh",
    "folder=" + shellFolder(transcriptsFolder),
    'for entry in "$folder"/*; do',
    '  if [ -d "$entry" ]; then',
    '    record="$entry/transcript.json"',
    "  else",
    '    record="$entry"',
    '    case "$record" in *.transcript.json) ;; *) continue ;; esac',
    "  fi",
    '  [ -f "$record" ] || continue',
    '  name=$(basename "$entry" .transcript.json)',
    "  stamp=$(printf '%s\\n' \"$name\" | grep -oE '[0-9]{8}-[0-9]{6}$')",
    '  printf \'%s\\t%s\\n\' "${stamp:-00000000-000000}" "$record"',
    "done | sort | tail -n 1 | cut -f 2",
    "~~~",
  ].join("\n");
}

export function settingsSection(
  configPath: string | null,
  dictationShortcut: string,
  supportEmail: string | null,
): string {
  return [
    "# Dividavido Zavozaduzo settings",
    "",
    "Dividavido Zavozaduzo keeps every setting in one JSON file, safe to read and edit:",
    "",
    configPath !== null ? "  " + configPath : "  (ask the user to open Settings → API & Agents → Config file)",
    "",
    "Keys are flat and named after the setting they control, for example:",
    "",
    "~~~json",
    "{",
    '  "general.theme": "dark",',
    '  "general.displayLanguage": "en-US",',
    '  "transcription.recognizeSpeakers": false,',
    '  "transcription.modelOptions": { "lang": "en", "n_threads": 4 },',
    '  "dictation.shortcut": ' + JSON.stringify(dictationShortcut),
    "}",
    "~~~",
    "",
    "Dividavido Zavozaduzo watches the file, so an edit applies immediately — no restart, and no need to ask the",
    "user to reopen the app. Write the whole file atomically (write a temporary file beside it,",
    "then rename it over the original) so Dividavido Zavozaduzo can never read a half-written config.",
    ...(supportEmail ? ["", "Questions about the app: " + supportEmail] : []),
  ].join("\n");
}

export function noTaskSection(): string {
  return [
    "# When invoked without a task",
    "",
    "Read the latest transcript first, then say which one it is (file name and date, so the user can",
    "redirect you if it is not the one they meant) and offer a few concrete next steps drawn from what",
    "it actually contains — a meeting where several people commit to things suggests action items with",
    "owners; a solo dictation suggests cleaning it up into prose or summarising it; an interview",
    "suggests key quotes and themes. Look before you offer, and keep the offer short.",
    "",
    "Worth offering, when the transcript supports it: action items with owners and deadlines, a short",
    "summary, decisions made, open questions, a draft follow-up email.",
    "",
    "Match the length to the transcript — a two-minute note does not get a report. Offer rather than",
    "assume, and confirm before writing any file. You read transcripts from disk and call the local",
    "API; anything else (sending mail, changing a calendar) is only possible if the user's own agent",
    "has those tools, so offer to *draft* it, not to send it.",
  ].join("\n");
}

export function skillText(c: SkillContext): string {
  return [
    c.serverSkill.replace(/\s+$/, ""),
    baseUrlSection(c.baseUrl),
    withoutApiSection(c.serverBinary, c.appBinary),
    transcriptsSection(c.transcriptsFolder),
    settingsSection(c.configPath, c.dictationShortcut, c.supportEmail),
    noTaskSection(),
  ].join("\n\n");
}

export function withSkillFrontMatter(text: string): string {
  return [
    "---",
    "name: dividavido-transcribe",
    "description: Work with Dividavido Zavozaduzo — read saved transcripts, transcribe audio through the local Dividavido Zavozaduzo API, and read or change Dividavido Zavozaduzo settings.",
    "---",
    "",
    text,
  ].join("\n");
}

// Where each value of the context comes from; a failing source gives its fall-back, except the
// server's own text, without which there is no skill.
export interface SkillSources {
  fetchServerSkill(url: string): Promise<string>;
  projectsSetting(): string | null;
  resolveProjectsFolder(setting: string | null): Promise<string>;
  configPath(): Promise<string>;
  agentPaths(): Promise<{ app: string; server: string }>;
  dictationShortcut: string;
  supportEmail: string | null;
}

async function orNull<T>(p: () => Promise<T>): Promise<T | null> {
  try {
    return await p();
  } catch {
    return null;
  }
}

export async function gatherSkillContext(baseUrl: string, s: SkillSources): Promise<SkillContext> {
  const serverSkill = await s.fetchServerSkill(baseUrl + "/skill");
  const [transcriptsFolder, configPath, paths] = await Promise.all([
    orNull(() => s.resolveProjectsFolder(s.projectsSetting())),
    orNull(() => s.configPath()),
    orNull(() => s.agentPaths()),
  ]);
  return {
    baseUrl,
    serverSkill,
    transcriptsFolder,
    configPath,
    dictationShortcut: s.dictationShortcut,
    serverBinary: paths?.server || null,
    appBinary: paths?.app || null,
    supportEmail: s.supportEmail,
  };
}

export async function buildSkillText(baseUrl: string, s: SkillSources): Promise<string> {
  return skillText(await gatherSkillContext(baseUrl, s));
}
