import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DesignForTests } from "../core/design/DesignForTests";
import { ExportDialog, jsonTokens, type ExportDialogItem, type ExportDialogServices } from "./ExportDialog";
import type { ExportFormat } from "./formats";
import { FIXTURE, SUMMARY } from "./fixture";

function services(settings: Record<string, unknown>) {
  const listeners = new Set<() => void>();
  const openUrl = vi.fn<(url: string) => void>();
  const s = {
    settings,
    getSetting: <T,>(key: string) => settings[key] as T | undefined,
    onSettingsChange: (fn: () => void) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    setSetting: (key: string, value: unknown) => {
      settings[key] = value;
      listeners.forEach((l) => l());
    },
    downloadsFolder: async () => "/home/u/Downloads",
    saveDialog: vi.fn(async () => null),
    writeText: vi.fn(async () => {}),
    writeBytes: vi.fn(async () => {}),
    copyText: vi.fn(async () => {}),
    toast: vi.fn(),
    openFolder: vi.fn(),
    openUrl,
  } satisfies ExportDialogServices & { settings: Record<string, unknown> };
  return s;
}

const job = (over: Partial<ExportDialogItem> = {}): ExportDialogItem => ({
  name: "Team call.mp3",
  path: "/media/Team call.mp3",
  segments: FIXTURE,
  summary: SUMMARY,
  speakerNames: { "1": "Ada" },
  ...over,
});

function open(format: ExportFormat, item = job(), extra: Record<string, unknown> = {}) {
  const s = services({
    "transcript.exportOptions": {
      format,
      content: "transcript",
      theme: "light",
      showTimestamps: false,
      showSpeakers: true,
    },
    ...extra,
  });
  const onClose = vi.fn();
  render(
    <DesignForTests>
      <ExportDialog job={item} services={s} onClose={onClose} />
    </DesignForTests>,
  );
  return { s, onClose, dialog: screen.getByRole("dialog", { name: "Export" }) };
}

afterEach(() => vi.restoreAllMocks());

describe("export dialog", () => {
  it.each<[ExportFormat, boolean, boolean]>([
    // format, offers Copy, timestamps forced on
    ["normal", true, false],
    ["md", true, false],
    ["srt", true, true],
    ["vtt", true, true],
    ["html", false, false],
    ["json", true, false],
    ["csv", true, false],
    ["docx", false, false],
    ["pdf", false, false],
  ])("%s: Copy offered %s, timestamps forced %s", (format, copy, forced) => {
    const { dialog } = open(format);
    expect(within(dialog).queryByRole("button", { name: "Copy" }) !== null).toBe(copy);
    const timestamps = within(dialog).getByRole("switch", { name: "Show timestamps" }) as HTMLInputElement;
    expect(timestamps.checked).toBe(forced);
    expect(timestamps.disabled).toBe(forced);
  });

  it("offers Summary only when the transcript has one", () => {
    const { dialog } = open("normal", job({ summary: "  " }));
    const summary = within(dialog).getByRole("radio", { name: "Summary" }) as HTMLInputElement;
    expect(summary.disabled).toBe(true);
  });

  it("writes format, theme and switches at once, but keeps the direction to itself", async () => {
    const { s, dialog } = open("normal", job(), { "transcript.textDirection": "rtl" });
    expect((within(dialog).getByRole("radio", { name: "Right to left" }) as HTMLInputElement).checked).toBe(true);
    await act(async () => fireEvent.click(within(dialog).getByRole("radio", { name: "Left to right" })));
    await act(async () => fireEvent.click(within(dialog).getByRole("radio", { name: "Dark" })));
    await act(async () => fireEvent.click(within(dialog).getByRole("switch", { name: "Show speakers" })));
    expect(s.settings["transcript.exportOptions"]).toMatchObject({ theme: "dark", showSpeakers: false });
    expect(s.settings["transcript.textDirection"]).toBe("rtl");
    expect((within(dialog).getByRole("radio", { name: "Left to right" }) as HTMLInputElement).checked).toBe(true);
  });

  it("copies the text export and says so", async () => {
    const { s, dialog } = open("srt");
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Copy" })));
    expect(s.copyText).toHaveBeenCalledWith(
      expect.stringMatching(/^1\n00:00:00,000 --> 00:00:05,120\n\[Speaker 1\] Hello there/),
    );
    expect(s.toast).toHaveBeenCalledWith("success", "Copied to clipboard");
  });

  it("renders the Markdown preview without images, and opens only web links", async () => {
    const md =
      "Look ![logo](https://x.test/a.png) at [site](https://x.test/page) or [local](file:///etc/passwd) and [script](javascript:alert(1)).";
    const { s, dialog } = open("md", job({ segments: [{ start: 0, stop: 100, text: md }], summary: undefined }));
    const preview = within(dialog).getByTestId("export-preview");
    expect(preview.querySelector("img")).toBeNull();
    for (const name of ["local", "script", "site"]) fireEvent.click(within(preview).getByText(name));
    expect(s.openUrl.mock.calls).toEqual([["https://x.test/page"]]);
  });

  it("shows the HTML export row by row in the chosen direction", () => {
    const { dialog } = open("docx", job(), { "transcript.textDirection": "rtl" });
    const preview = within(dialog).getByTestId("export-preview");
    const rows = preview.querySelectorAll(".export-html");
    // The title, then one article per segment.
    expect(rows[0].innerHTML).toBe("<h1>Team call.mp3</h1>");
    expect(rows).toHaveLength(1 + FIXTURE.length);
    expect(preview.querySelector(".export-rows")?.getAttribute("dir")).toBe("rtl");
  });
});

describe("JSON colouring", () => {
  it.each([
    [
      '  "text": "a \\"b\\" c",',
      [
        ["key", '"text"'],
        ["string", '"a \\"b\\" c"'],
      ],
    ],
    [
      '  "start": -1.5e3,',
      [
        ["key", '"start"'],
        ["number", "-1.5e3"],
      ],
    ],
    [
      '  "ok": true, "n": null',
      [
        ["key", '"ok"'],
        ["literal", "true"],
        ["key", '"n"'],
        ["literal", "null"],
      ],
    ],
    [
      '  "speakerName": "Ada: 2"',
      [
        ["key", '"speakerName"'],
        ["string", '"Ada: 2"'],
      ],
    ],
  ])("%s", (line, expected) => {
    const tokens = jsonTokens(line);
    expect(tokens.map((t) => t.text).join("")).toBe(line);
    expect(tokens.filter((t) => t.kind).map((t) => [t.kind, t.text])).toEqual(expected);
  });
});
