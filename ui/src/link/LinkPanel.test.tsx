import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { setBridge } from "../core/bridge";
import { createFakeBridge, type FakeBridge } from "../core/fakeBridge";
import { SessionProvider, useSession } from "../queue/SessionProvider";
import { createMainServices, type AppAdapters } from "../queue/services";
import HomePage from "../home/HomePage";

function setup(present: boolean) {
  const bridge: FakeBridge = createFakeBridge();
  setBridge(bridge);
  const values = new Map<string, unknown>(
    Object.entries({ "model.path": "/models/m.bin", "tools.ytDlpVersion": "2026.09.01" }),
  );
  const dialogs: string[] = [];
  const adapters: AppAdapters = {
    getSetting: <T,>(k: string) => values.get(k) as T | undefined,
    setSetting: (k, v) => void values.set(k, v),
    toast: () => {},
    openErrorDialog: (m) => void dialogs.push(m),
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
  bridge.handle("load_model", () => new Promise(() => {}));
  bridge.handle("keepawake_start", () => null);
  bridge.handle("plugin:os|platform", () => "linux");
  bridge.handle("plugin:os|arch", () => "x86_64");
  bridge.handle("plugin:path|resolve_directory", () => "/data/app");
  bridge.handle("plugin:fs|exists", (args) => present && args.path === "/data/app/yt-dlp_linux");
  bridge.handle("get_latest_ytdlp_version", () => "2026.09.01");
  let n = 0;
  bridge.handle("get_temp_path", () => `/staging/fetch${++n}.m4a`);
  let jobs: string[] = [];
  function Probe() {
    jobs = useSession().state.jobs.map((j) => `${j.name}:${j.path}`);
    return null;
  }
  render(
    <SessionProvider services={createMainServices(adapters)}>
      <HomePage />
      <Probe />
    </SessionProvider>,
  );
  return { bridge, values, dialogs, jobs: () => jobs };
}

afterEach(() => setBridge(undefined));

const paste = (text: string) =>
  fireEvent.paste(screen.getByTestId("link-input"), { clipboardData: { getData: () => text } });

describe("the From link panel", () => {
  it("lists pasted links, fetches them one by one with the counter and queues them as jobs named after the fetched file", async () => {
    const h = setup(true);
    const started: ((v: null) => void)[] = [];
    h.bridge.handle("download_audio", () => new Promise((r) => started.push(r)));
    fireEvent.click(screen.getByRole("radio", { name: "From link" }));
    await waitFor(() => expect(h.values.get("ui.homeTab")).toBe("link"));
    paste("talks: https://a.example/1 and https://b.example/2");
    expect(screen.getAllByRole("listitem").map((li) => li.textContent)).toEqual([
      "https://a.example/1",
      "https://b.example/2",
    ]);
    expect((screen.getByTestId("link-input") as HTMLInputElement).value).toBe("talks: and");
    expect(screen.getByTestId("link-go").textContent).toContain("(2)");

    fireEvent.click(screen.getByTestId("link-go"));
    await waitFor(() => expect(started).toHaveLength(1));
    expect(screen.getByTestId("link-count").textContent).toBe("1 of 2");
    expect(screen.getByTestId("link-current").textContent).toBe("https://a.example/1");
    act(() => h.bridge.deliver("ytdlp-progress", 41.2));
    expect(screen.getByText("Downloading... 42%")).toBeTruthy();
    await act(async () => started[0](null));
    await waitFor(() => expect(started).toHaveLength(2));
    expect(screen.getByTestId("link-count").textContent).toBe("2 of 2");
    expect(screen.getByText("Downloading... 0%")).toBeTruthy();
    await act(async () => started[1](null));
    await waitFor(() => expect(h.jobs()).toEqual(["fetch1:/staging/fetch1.m4a", "fetch2:/staging/fetch2.m4a"]));
    expect(h.values.get("ui.homeTab")).toBe("file");
    expect(h.bridge.calls.filter((c) => c.command === "download_audio").map((c) => c.args)).toEqual([
      { url: "https://a.example/1", outPath: "/staging/fetch1.m4a" },
      { url: "https://b.example/2", outPath: "/staging/fetch2.m4a" },
    ]);
  });

  it("Cancel sends ytdlp-cancel and queues nothing", async () => {
    const h = setup(true);
    let finish: (v: null) => void = () => {};
    h.bridge.handle("download_audio", () => new Promise((r) => (finish = r)));
    fireEvent.click(screen.getByRole("radio", { name: "From link" }));
    fireEvent.change(screen.getByTestId("link-input"), { target: { value: "https://a.example/1" } });
    fireEvent.keyDown(screen.getByTestId("link-input"), { key: "Enter" });
    await waitFor(() => expect(screen.getByRole("button", { name: "Cancel" })).toBeTruthy());
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(h.bridge.emitted.map((e) => e.event)).toContain("ytdlp-cancel");
    await act(async () => finish(null));
    await waitFor(() => expect(screen.getByTestId("link-input")).toBeTruthy());
    expect(h.jobs()).toEqual([]);
  });

  it("without yt-dlp asks before installing, and a refusal installs nothing", async () => {
    const h = setup(false);
    h.bridge.handle("plugin:dialog|ask", (args) => {
      expect(args).toMatchObject({
        title: "Install yt-dlp",
        kind: "info",
        yesButtonLabel: "Install Now",
        noButtonLabel: "Cancel",
      });
      return false;
    });
    fireEvent.click(screen.getByRole("radio", { name: "From link" }));
    await waitFor(() => expect(h.bridge.calls.some((c) => c.command === "plugin:dialog|ask")).toBe(true));
    expect(h.bridge.calls.some((c) => c.command === "download_ytdlp")).toBe(false);
    expect(screen.getByTestId("link-input")).toBeTruthy();
  });
});
