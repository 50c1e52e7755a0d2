import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { setBridge } from "../core/bridge";
import { createFakeBridge, type FakeBridge } from "../core/fakeBridge";
import { SessionProvider, useSession } from "../queue/SessionProvider";
import { createMainServices, type AppAdapters } from "../queue/services";
import HomePage from "./HomePage";

function setup(settings: Record<string, unknown> = {}) {
  const bridge: FakeBridge = createFakeBridge();
  setBridge(bridge);
  const values = new Map<string, unknown>(Object.entries({ "model.path": "/models/m.bin", ...settings }));
  const toasts: string[] = [];
  const adapters: AppAdapters = {
    getSetting: <T,>(k: string) => values.get(k) as T | undefined,
    setSetting: (k, v) => void values.set(k, v),
    toast: (_kind, title) => void toasts.push(title),
    openErrorDialog: () => {},
    projects: {
      resolveProjectsFolder: async () => "/projects",
      saveProject: async () => null,
      updateProjectSegments: async () => true,
      updateProjectSpeakerNames: async () => true,
      updateProjectSummary: async () => true,
      updateProjectThread: async () => true,
      renameProject: async () => null,
      notifyProjectsChanged: () => {},
    },
  };
  // Jobs stay queued: the runner waits on a model load that never answers.
  bridge.handle("load_model", () => new Promise(() => {}));
  bridge.handle("keepawake_start", () => null);
  bridge.handle("pick_media_paths", () => null);
  let jobs: string[] = [];
  function Probe() {
    const s = useSession();
    jobs = s.state.jobs.map((j) => `${j.name}:${j.path}`);
    return <span data-testid="dragging">{String(s.dragging)}</span>;
  }
  render(
    <SessionProvider services={createMainServices(adapters)}>
      <HomePage />
      <Probe />
    </SessionProvider>,
  );
  return { bridge, toasts, jobs: () => jobs };
}

afterEach(() => setBridge(undefined));

describe("file panel", () => {
  it("a drop of a folder and a file lists the folder and queues the media", async () => {
    const h = setup({ "transcription.advancedOptions": { includeSubFolders: true } });
    h.bridge.handle("glob_files", (args) => {
      expect(args).toMatchObject({ folder: "/in/folder", recursive: true });
      expect((args.patterns as string[]).slice(0, 2)).toEqual(["mp3", "wav"]);
      return ["/in/folder/a.mp3", "/in/folder/sub/b.m4a"];
    });
    await waitFor(() => expect(h.bridge.listenerCount("drag-drop")).toBe(1));
    act(() => h.bridge.deliver("drag-enter", { paths: [] }));
    expect(screen.getByTestId("dragging").textContent).toBe("true");
    expect(screen.getByTestId("drop-zone").className).toContain("dragging");
    act(() => h.bridge.deliver("drag-drop", { paths: ["/in/folder", "/in/c.WAV", "/in/notes.txt"] }));
    expect(screen.getByTestId("dragging").textContent).toBe("false");
    await waitFor(() => expect(h.jobs()).toEqual(["a:/in/folder/a.mp3", "b:/in/folder/sub/b.m4a", "c:/in/c.WAV"]));
  });

  it("an unlistable folder is dropped by the extension test with a notice", async () => {
    const h = setup();
    h.bridge.handle("glob_files", () => {
      throw "no such folder";
    });
    await waitFor(() => expect(h.bridge.listenerCount("drag-drop")).toBe(1));
    act(() => h.bridge.deliver("drag-drop", { paths: ["/gone"] }));
    await waitFor(() => expect(h.toasts).toEqual(["Supports audio and video files"]));
    expect(h.jobs()).toEqual([]);
  });

  it("browse falls back to the dialog with one filter, audio first", async () => {
    const h = setup();
    h.bridge.handle("plugin:dialog|open", (args) => {
      expect(args).toMatchObject({ multiple: true });
      const filters = args.filters as { name: string; extensions: string[] }[];
      expect(filters).toHaveLength(1);
      expect(filters[0].name).toBe("Audio or Video files");
      expect(filters[0].extensions.indexOf("wma")).toBeLessThan(filters[0].extensions.indexOf("mp4"));
      return ["/in/talk.mp4"];
    });
    fireEvent.click(screen.getByTestId("drop-zone"));
    await waitFor(() => expect(h.jobs()).toEqual(["talk:/in/talk.mp4"]));
  });
});
