// @vitest-environment node
import { runAutoExport, type AutoExportSettings, type ExportFileAccess, type ExportLook } from "./autoExport";

// A small file system: paths as keys; folders named in `readOnly` refuse writes like a share does.
function memoryFiles(existing: string[], readOnly: string[] = []) {
  const files = new Map<string, string | Uint8Array>(existing.map((p) => [p, "old"]));
  const dirname = (p: string) => p.slice(0, p.lastIndexOf("/"));
  const write = async (p: string, data: string | Uint8Array) => {
    if (readOnly.some((d) => p.startsWith(`${d}/`))) throw new Error(`EACCES: permission denied, open '${p}'`);
    files.set(p, data);
  };
  const access: ExportFileAccess = {
    besidePath: async (src, suffix) => {
      const stem = src.slice(0, src.lastIndexOf("."));
      for (let n = 0; ; n++) {
        const candidate = n === 0 ? `${stem}${suffix}` : `${stem} (${n})${suffix}`;
        if (!files.has(candidate)) return candidate;
      }
    },
    projectsFolder: async () => "/projects",
    join: (...parts) => parts.join("/"),
    dirname,
    exists: async (p) => files.has(p),
    mkdir: async () => {},
    writeText: write,
    writeBytes: write,
  };
  return { files, access };
}

const look: ExportLook = {
  direction: "ltr",
  theme: "light",
  showTimestamps: false,
  showSpeakers: true,
  lines: "original",
  speakerLabel: "Speaker",
  labels: { transcript: "Transcript", summary: "Summary" },
};
const texts = { skipped: (names: string) => `already had ${names}`, fallback: "the recording's folder is read-only" };
const item = { name: "talk", path: "/media/talk.mp3", segments: [{ start: 0, stop: 100, text: "Hello." }] };
const settings = (over: Partial<AutoExportSettings>): AutoExportSettings => ({
  enabled: true,
  formats: ["vtt"],
  destination: "beside",
  folder: null,
  replace: false,
  ...over,
});

describe("automatic export", () => {
  const cases: {
    why: string;
    settings: Partial<AutoExportSettings>;
    existing?: string[];
    readOnly?: string[];
    path?: string;
    want: { status: string; paths: string[]; detail?: string; folder: string };
  }[] = [
    {
      why: "beside never overwrites and never skips",
      settings: { replace: false },
      existing: ["/media/talk.vtt"],
      want: { status: "exported", paths: ["/media/talk (1).vtt"], folder: "/media" },
    },
    {
      why: "projects, replace off, existing file is skipped",
      settings: { destination: "projects" },
      existing: ["/projects/talk.vtt"],
      want: { status: "skipped", paths: [], detail: "already had talk.vtt", folder: "/projects" },
    },
    {
      why: "projects, replace on, existing file is overwritten",
      settings: { destination: "projects", replace: true },
      existing: ["/projects/talk.vtt"],
      want: { status: "exported", paths: ["/projects/talk.vtt"], folder: "/projects" },
    },
    {
      why: "one of two formats present",
      settings: { destination: "folder", folder: "/out", formats: ["vtt", "pdf"] },
      existing: ["/out/talk.vtt"],
      want: { status: "exported", paths: ["/out/talk.pdf"], detail: "already had talk.vtt", folder: "/out" },
    },
    {
      why: "folder without a folder writes into the projects folder",
      settings: { destination: "folder", folder: null, formats: ["srt", "normal"] },
      want: { status: "exported", paths: ["/projects/talk.srt", "/projects/talk.txt"], folder: "/projects" },
    },
    {
      why: "read-only media folder falls back to the projects folder",
      settings: {},
      readOnly: ["/media"],
      want: {
        status: "fallback",
        paths: ["/projects/talk.vtt"],
        detail: "the recording's folder is read-only",
        folder: "/projects",
      },
    },
    {
      why: "beside a link download in staging goes to the projects folder",
      settings: {},
      path: "/staging/2026-01-01 10-00-00-abc.m4a",
      want: { status: "exported", paths: ["/projects/talk.vtt"], folder: "/projects" },
    },
    {
      why: "a failure that is not about permissions fails",
      settings: { destination: "projects" },
      readOnly: ["/projects"],
      want: { status: "failed", paths: [], detail: "EACCES: permission denied, open '/projects/talk.vtt'", folder: "" },
    },
  ];
  it.each(cases)(
    "$why",
    async ({ settings: s, existing, readOnly, path, want }) => {
      const { files, access } = memoryFiles(existing ?? [], readOnly);
      const result = await runAutoExport(
        { ...item, path: path ?? item.path },
        settings(s),
        look,
        access,
        texts,
        "/staging",
      );
      expect({ status: result.status, paths: result.paths, detail: result.detail, folder: result.folder }).toEqual({
        detail: undefined,
        ...want,
      });
      for (const p of result.paths) expect(files.get(p)).not.toBe("old");
      if (result.paths.some((p) => p.endsWith(".pdf"))) {
        const pdf = files.get("/out/talk.pdf") as Uint8Array;
        expect(new TextDecoder().decode(pdf.slice(0, 5))).toBe("%PDF-");
      }
    },
    30_000,
  );
});
