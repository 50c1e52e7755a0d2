import { setBridge } from "../core/bridge";
import { createFakeBridge, type FakeBridge } from "../core/fakeBridge";
import type { ProjectSaveRequest } from "../core/projects/projects";
import type { AutoExportResult, AutoExportSettings } from "../export/autoExport";
import { TranscriptionQueue, isGpuOutOfMemory, stopVerdict, type QueueServices } from "./queue";

const DIED = "zovuredavo-rarezovavi-dazavi process died during transcription";
type Outcome = { segments: { start: number; stop: number; text: string }[] } | { error: unknown };

interface Harness {
  bridge: FakeBridge;
  queue: TranscriptionQueue;
  settings: Map<string, unknown>;
  toasts: { kind: string; title: string }[];
  dialogs: string[];
  retries: (() => void)[];
  notifications: { title: string; body: string }[];
  exports: string[];
  saved: ProjectSaveRequest[];
}

function harness(
  outcomes: Outcome[],
  settingsInit: Record<string, unknown> = {},
  loadModel?: (args: Record<string, unknown>) => unknown,
): Harness {
  const bridge = createFakeBridge();
  setBridge(bridge);
  const settings = new Map<string, unknown>(Object.entries({ "model.path": "/models/tiny.bin", ...settingsInit }));
  const h: Harness = {
    bridge,
    queue: null as never,
    settings,
    toasts: [],
    dialogs: [],
    retries: [],
    notifications: [],
    exports: [],
    saved: [],
  };
  bridge.handle("load_model", loadModel ?? (() => "loaded"));
  bridge.handle("get_models_folder", () => "/models");
  bridge.handle("keepawake_start", () => null);
  bridge.handle("keepawake_stop", () => null);
  bridge.handle("track_analytics_event", () => null);
  let call = 0;
  bridge.handle("zavozaduzo", () => {
    const o = outcomes[call++] ?? { segments: [{ start: 0, stop: 100, text: "default" }] };
    if ("error" in o) throw o.error;
    return { processing_time_sec: 1, segments: o.segments };
  });
  const services: QueueServices = {
    getSetting: <T>(k: string) => settings.get(k) as T | undefined,
    setSetting: (k, v) => void settings.set(k, v),
    t: (m, vars) => m.replace(/\{(\w+)\}/g, (_x, k: string) => String(vars?.[k] ?? "")),
    toast: (kind, title) => void h.toasts.push({ kind, title }),
    openErrorDialog: (m, o) => {
      h.dialogs.push(m);
      if (o?.retry) h.retries.push(o.retry);
    },
    projects: {
      saveProject: async (req) => (
        h.saved.push(req),
        { recordPath: `/projects/${req.name}/transcript.json`, mediaPath: req.sourcePath }
      ),
      updateProjectSegments: async () => true,
      updateProjectSpeakerNames: async () => true,
      updateProjectSummary: async () => true,
      updateProjectThread: async () => true,
      renameProject: async (_p, name) => ({ path: `/projects/${name}/transcript.json`, name, mediaPath: "/m" }),
      notifyProjectsChanged: () => {},
    },
    modelCapabilities: () => null,
    ensureDiarizationModel: async () => true,
    autoExportSettings: () =>
      (settings.get("transcription.autoExport") as AutoExportSettings) ?? {
        enabled: false,
        formats: ["vtt"],
        destination: "beside",
        folder: null,
        replace: false,
      },
    autoExport: async (item): Promise<AutoExportResult> => {
      h.exports.push(item.name);
      return { status: "exported", paths: [`/out/${item.name}.vtt`], formats: ["vtt"], folder: "/out" };
    },
    probeDuration: async () => undefined,
    notify: (title, body) => void h.notifications.push({ title, body }),
    playSuccessSound: () => {},
    focusMainWindow: () => {},
    openFolder: () => {},
  };
  h.queue = new TranscriptionQueue(services);
  return h;
}

const files = (...names: string[]) => names.map((n) => ({ name: n, path: `/media/${n}` }));
const ok = (text = "hello"): Outcome => ({ segments: [{ start: 0, stop: 100, text }] });
const fail = (code: string, message: string): Outcome => ({ error: { code, message } });

async function settle(h: Harness) {
  await h.queue.runDone;
  await new Promise((r) => setTimeout(r, 0));
}
const statuses = (h: Harness) => h.queue.getState().jobs.map((j) => j.status);

afterEach(() => setBridge(undefined));

describe("try again", () => {
  it("runs every failed job of a stopped batch once more, and keeps the code for the sentence", async () => {
    const h = harness([ok(), fail("internal_error", `${DIED} (killed by signal 9)`), ok(), ok()]);
    await h.queue.attach();
    h.queue.enqueue(files("a.wav", "b.mp3", "c.ogg"));
    await settle(h);
    expect(statuses(h)).toEqual(["done", "error", "error"]);
    expect(h.queue.getState().jobs[1].errorCode).toBe("internal_error");
    expect(h.retries).toHaveLength(1);
    h.retries[0]();
    await settle(h);
    expect(statuses(h)).toEqual(["done", "done", "done"]);
    expect(h.queue.getState().jobs.every((j) => j.error === undefined)).toBe(true);
  });

  it("after a failed model load, loads again before the files", async () => {
    let loads = 0;
    const h = harness([], {}, () => {
      loads += 1;
      if (loads === 1) throw 'zovuredavo-rarezovavi-dazavi load_model failed: {"error":{"code":"busy","message":"x"}}';
      return "loaded";
    });
    await h.queue.attach();
    h.queue.enqueue(files("a.wav"));
    await settle(h);
    expect(statuses(h)).toEqual(["error"]);
    h.retries[0]();
    await settle(h);
    expect([loads, statuses(h)]).toEqual([2, ["done"]]);
  });
});

describe("failure decisions", () => {
  const cases: {
    why: string;
    outcomes: Outcome[];
    settings?: Record<string, unknown>;
    want: string[];
    toast?: string;
    dialogs: number;
    loads?: boolean[];
  }[] = [
    {
      why: "unreadable audio ends only its job, told in a sentence",
      outcomes: [fail("invalid_audio", "bad file"), ok()],
      want: ["error", "done"],
      toast: "This file could not be read",
      dialogs: 0,
    },
    {
      why: "a request error ends only its job",
      outcomes: [fail("invalid_request", "Audio file not found: /a.wav"), ok()],
      want: ["error", "done"],
      toast: "Error: Audio file not found: /a.wav",
      dialogs: 0,
    },
    {
      why: "other failure opens the dialog and goes on",
      outcomes: [fail("busy", "busy now"), ok()],
      want: ["error", "done"],
      dialogs: 1,
    },
    {
      why: "no model stops the batch",
      outcomes: [fail("no_model", "Please load model first"), ok()],
      want: ["error", "error"],
      toast: "Model not loaded. Stopping batch.",
      dialogs: 1,
    },
    {
      why: "engine death without allocation failure stops the batch",
      outcomes: [fail("internal_error", DIED), ok(), ok()],
      want: ["error", "error", "error"],
      toast: "The transcription engine stopped. Stopping batch.",
      dialogs: 1,
    },
    {
      why: "GPU out of memory reloads on the CPU and retries",
      outcomes: [fail("gpu_out_of_memory", "oom"), ok(), ok()],
      want: ["done", "done"],
      toast: "GPU failed to load model. Falling back to CPU.",
      dialogs: 0,
      loads: [false, true],
    },
    {
      why: "engine death with allocation failure counts as GPU out of memory",
      outcomes: [
        fail(
          "internal_error",
          `${DIED}\n\nzovuredavo-rarezovavi-dazavi stderr: memory allocation of 1234 bytes failed`,
        ),
        ok(),
        ok(),
      ],
      want: ["done", "done"],
      dialogs: 0,
      loads: [false, true],
    },
    {
      why: "a model remembered as out of memory starts on the CPU; no second fall-back",
      outcomes: [fail("gpu_out_of_memory", "oom"), ok()],
      settings: { "model.gpuOutOfMemoryModels": ["/models/tiny.bin"] },
      want: ["error", "done"],
      dialogs: 1,
      loads: [true],
    },
  ];
  it.each(cases)("$why", async ({ outcomes, settings, want, toast, dialogs, loads }) => {
    const h = harness(outcomes, settings);
    await h.queue.attach();
    h.queue.enqueue(files("a.wav", "b.mp3", "c.ogg").slice(0, want.length));
    await settle(h);
    expect(statuses(h)).toEqual(want);
    if (toast) expect(h.toasts.map((t) => t.title)).toContain(toast);
    expect(h.dialogs).toHaveLength(dialogs);
    if (loads) expect(h.bridge.calls.filter((c) => c.command === "load_model").map((c) => c.args.noGpu)).toEqual(loads);
  });

  it("remembers the model that ran out of GPU memory", async () => {
    const h = harness([fail("gpu_out_of_memory", "oom"), ok()]);
    h.queue.enqueue(files("a.wav"));
    await settle(h);
    expect(h.settings.get("model.gpuOutOfMemoryModels")).toEqual(["/models/tiny.bin"]);
    const oom = h.bridge.calls.find(
      (c) => c.command === "track_analytics_event" && c.args.name === "gpu_out_of_memory",
    );
    expect(oom?.args.props).toMatchObject({ signal: "error_code", source: "main" });
  });

  it("a failed CPU reload is an ordinary job error", async () => {
    let loads = 0;
    const h = harness([fail("gpu_out_of_memory", "oom")], {}, () => {
      if (++loads > 1) throw "reload failed";
      return "loaded";
    });
    h.queue.enqueue(files("a.wav"));
    await settle(h);
    expect(statuses(h)).toEqual(["error"]);
    expect(h.queue.getState().jobs[0].error).toBe("oom");
  });

  it.each([
    ["no model selected", { "model.path": null }, "Select a model in Settings to get started", 0],
    ["load failure", {}, "zovuredavo-rarezovavi-dazavi process died during model loading", 1],
  ])("%s marks every job failed", async (_why, settings, message, dialogs) => {
    const h = harness([], settings, () => {
      throw "zovuredavo-rarezovavi-dazavi process died during model loading";
    });
    h.queue.enqueue(files("a.wav", "b.wav"));
    await settle(h);
    expect(h.queue.getState().jobs.map((j) => [j.status, j.error])).toEqual([
      ["error", message],
      ["error", message],
    ]);
    expect(h.dialogs).toHaveLength(dialogs);
    expect(h.bridge.calls.some((c) => c.command === "zavozaduzo")).toBe(false);
  });

  it.each([
    ["gpu_out_of_memory", "x", true],
    ["internal_error", `${DIED} memory allocation of 12 bytes failed`, true],
    ["internal_error", `${DIED} memory allocation of bytes failed`, false],
    ["internal_error", "memory allocation of 12 bytes failed", false],
  ])("isGpuOutOfMemory(%s, %s) = %s", (code, message, want) => {
    expect(isGpuOutOfMemory(code, message)).toBe(want);
  });

  it.each([
    ["no_model", "x", "no_model"],
    ["busy", "there is no model loaded", "no_model"],
    ["internal_error", DIED, "engine_died"],
    ["busy", "busy", null],
  ])("stopVerdict(%s, %s) = %s", (code, message, want) => {
    expect(stopVerdict(code, message)).toBe(want);
  });
});

describe("running jobs", () => {
  it("streams segments into the active job and replaces them with the answer", async () => {
    const h = harness([]);
    await h.queue.attach();
    let release!: () => void;
    h.bridge.handle("zavozaduzo", async () => {
      await new Promise<void>((r) => (release = r));
      return { segments: [{ start: 0, stop: 50, text: "final" }] };
    });
    h.queue.enqueue(files("a.wav"));
    await new Promise((r) => setTimeout(r, 0));
    h.bridge.deliver("zavozaduzo_stage", "transcribing");
    h.bridge.deliver("zavozaduzo_progress", 40);
    h.bridge.deliver("zavozaduzo_progress", 140);
    h.bridge.deliver("new_segment", { start: 0, stop: 10, text: "live" });
    h.bridge.deliver("zavozaduzo_restart", "job-99");
    let job = h.queue.getState().jobs[0];
    expect([job.status, job.stage, job.progress, job.segments.map((s) => s.text)]).toEqual([
      "running",
      "transcribing",
      40,
      ["live"],
    ]);
    h.bridge.deliver("zavozaduzo_restart", job.id);
    expect(h.queue.getState().jobs[0].segments).toEqual([]);
    release();
    await settle(h);
    job = h.queue.getState().jobs[0];
    expect([job.status, job.progress, job.segments.map((s) => s.text)]).toEqual(["done", 100, ["final"]]);
    expect(job.savedPath).toBe("/projects/a/transcript.json");
    const keep = h.bridge.calls.filter((c) => c.command.startsWith("keepawake")).map((c) => c.command);
    expect(keep).toEqual(["keepawake_start", "keepawake_stop"]);
  });

  it("an aborted job keeps its partial text, saved as stopped early, neither exported nor counted as transcribed", async () => {
    const h = harness([], {
      "transcription.autoExport": {
        enabled: true,
        formats: ["vtt"],
        destination: "projects",
        folder: null,
        replace: false,
      },
    });
    await h.queue.attach();
    h.bridge.handle("zavozaduzo", async (args) => {
      await new Promise<void>((resolve) =>
        h.bridge.listen("abort_zavozaduzo", (e) => e.payload === args.transcriptionId && resolve()),
      );
      return { segments: [{ start: 0, stop: 10, text: "partial" }] };
    });
    h.queue.enqueue(files("a.wav"));
    await new Promise((r) => setTimeout(r, 0));
    h.queue.cancelCurrent();
    expect(h.queue.getState().isAborting).toBe(true);
    await settle(h);
    const job = h.queue.getState().jobs[0];
    expect([job.status, job.segments.length, job.exported, job.incomplete, job.seconds]).toEqual([
      "cancelled",
      1,
      undefined,
      true,
      undefined,
    ]);
    expect(h.saved.map((r) => [r.name, r.incomplete, r.segments.length])).toEqual([["a", true, 1]]);
    expect(h.exports).toEqual([]);
    expect(h.queue.getState().isAborting).toBe(false);
  });

  it("cancelling the first of two files: the second runs, and the summary counts only the finished one", async () => {
    const h = harness([]);
    await h.queue.attach();
    let calls = 0;
    h.bridge.handle("zavozaduzo", async (args) => {
      calls += 1;
      if (calls > 1) return { segments: [{ start: 0, stop: 10, text: "second" }] };
      await new Promise<void>((resolve) =>
        h.bridge.listen("abort_zavozaduzo", (e) => e.payload === args.transcriptionId && resolve()),
      );
      return { segments: [] };
    });
    h.queue.enqueue(files("a.wav", "b.wav"));
    await new Promise((r) => setTimeout(r, 0));
    h.queue.cancelCurrent();
    await settle(h);
    expect(statuses(h)).toEqual(["cancelled", "done"]);
    expect(h.queue.getState().jobs[0].incomplete).toBeUndefined();
    expect(h.saved.map((r) => r.name)).toEqual(["b"]);
    const summary = h.queue.getState().batchSummary!;
    expect([summary.total, summary.transcribed]).toEqual([2, 1]);
    expect(h.notifications).toEqual([{ title: "Batch finished", body: "1 files transcribed" }]);
  });

  it("an engine that dies mid-file leaves the lines that arrived in a project marked as stopped early", async () => {
    const cases = [
      { why: "engine died", error: { code: "internal_error", message: DIED }, arrived: ["one", "two"], saved: true },
      {
        why: "server error event",
        error: { code: "internal_error", message: "decoder failed" },
        arrived: ["one"],
        saved: true,
      },
      { why: "nothing arrived", error: { code: "internal_error", message: DIED }, arrived: [], saved: false },
    ];
    for (const c of cases) {
      const h = harness([]);
      await h.queue.attach();
      h.bridge.handle("zavozaduzo", async () => {
        c.arrived.forEach((text, i) => h.bridge.deliver("new_segment", { start: i * 100, stop: i * 100 + 90, text }));
        throw c.error;
      });
      h.queue.enqueue(files("a.wav"));
      await settle(h);
      const job = h.queue.getState().jobs[0];
      expect([job.status, job.segments.map((s) => s.text), job.incomplete], c.why).toEqual([
        "error",
        c.arrived,
        c.saved ? true : undefined,
      ]);
      expect(
        h.saved.map((r) => [r.incomplete, r.segments.map((s) => s.text)]),
        c.why,
      ).toEqual(c.saved ? [[true, c.arrived]] : []);
      if (c.saved) expect(job.savedPath, c.why).toBe("/projects/a/transcript.json");
      h.queue.detach();
    }
  });

  it("cancel all cancels the queued jobs and a failing abort ends the running one cancelled", async () => {
    const h = harness([]);
    h.bridge.handle("zavozaduzo", async () => {
      await new Promise((r) => setTimeout(r, 20));
      throw { code: "internal_error", message: "stream closed" };
    });
    h.queue.enqueue(files("a.wav", "b.wav", "c.wav"));
    await new Promise((r) => setTimeout(r, 0));
    h.queue.cancelAll();
    await settle(h);
    expect(statuses(h)).toEqual(["cancelled", "cancelled", "cancelled"]);
    expect(h.bridge.emitted).toEqual([{ event: "abort_zavozaduzo", payload: "job-1" }]);
    expect(h.dialogs).toEqual([]);
  });

  it("a batch shows progress, then a summary counting only its own jobs, and notifies", async () => {
    const h = harness([ok(), ok(), ok()], {
      "transcription.autoExport": {
        enabled: true,
        formats: ["vtt"],
        destination: "projects",
        folder: null,
        replace: false,
      },
    });
    h.queue.enqueue(files("a.wav", "b.wav"));
    expect(h.queue.getState().batch).toMatchObject({ total: 2, done: 0 });
    h.queue.enqueue(files("c.wav"));
    await settle(h);
    expect(statuses(h)).toEqual(["done", "done", "done"]);
    const summary = h.queue.getState().batchSummary!;
    expect([summary.total, summary.exported, summary.folder]).toEqual([2, 2, "/out"]);
    expect(h.notifications).toEqual([{ title: "Batch finished", body: "2 transcripts exported" }]);
  });

  it("one job: no banner, no summary, no notification", async () => {
    const h = harness([ok()]);
    h.queue.enqueue(files("a.wav"));
    expect(h.queue.getState().batch).toBeNull();
    await settle(h);
    expect(h.queue.getState().batchSummary).toBeNull();
    expect(h.notifications).toEqual([]);
  });

  it("enqueue keeps supported media and names jobs by source", () => {
    const h = harness([]);
    h.bridge.handle("zavozaduzo", () => new Promise(() => {}));
    h.queue.enqueue([{ name: "notes.txt", path: "/m/notes.txt" }]);
    expect(h.toasts).toEqual([{ kind: "error", title: "Supports audio and video files" }]);
    h.queue.enqueue([
      { name: "talk.MP3", path: "/m/talk.MP3" },
      { name: "x.doc", path: "/m/x.doc" },
      { name: "rec.wav", path: "/m/rec.wav", source: "record" },
      { name: "song.opus", path: "/m/song.opus", projectName: "Kept as is.opus" },
    ]);
    expect(h.queue.getState().jobs.map((j) => j.name)).toEqual(["talk", "rec", "Kept as is.opus"]);
    expect(h.toasts).toHaveLength(1);
    expect(h.queue.getState().selectedId).toBe("job-1");
  });

  it("export all finished reports only files that were written", async () => {
    const h = harness([ok(), ok()]);
    h.queue.enqueue(files("a.wav", "b.wav"));
    await settle(h);
    expect(h.queue.unexportedCount).toBe(2);
    let n = 0;
    (h.queue as unknown as { services: QueueServices }).services.autoExport = async (): Promise<AutoExportResult> =>
      n++ === 0
        ? { status: "exported", paths: ["/o/a.vtt"], formats: ["vtt"], folder: "/o" }
        : { status: "skipped", paths: [], formats: [], folder: "/o", detail: "already had b.vtt" };
    await h.queue.exportFinished();
    expect(h.toasts.at(-1)?.title).toBe("1 transcripts exported");
    expect(h.queue.unexportedCount).toBe(0);
  });
});

describe("projects from the queue", () => {
  it("hydrate is refused while running unless it is a recording; zavozaduzoJob only for untranscribed projects", async () => {
    const h = harness([ok("transcribed")]);
    const record = {
      version: 1,
      name: "Record-x",
      sourcePath: "/p/audio.wav",
      createdAt: "",
      modelPath: null,
      segments: [],
    };
    const id = h.queue.hydrate(record, "/p/transcript.json", null, "record")!;
    expect(h.queue.getState().jobs.map((j) => [j.id, j.status, j.path, j.hydrated])).toEqual([
      [id, "done", "/p/audio.wav", true],
    ]);
    h.queue.zavozaduzoJob(id);
    expect(h.queue.hydrate(record, "/q/transcript.json", null)).toBeNull();
    await settle(h);
    expect(h.queue.job(id)?.segments.map((s) => s.text)).toEqual(["transcribed"]);
    const calls = h.bridge.calls.filter((c) => c.command === "zavozaduzo").length;
    h.queue.zavozaduzoJob(id);
    await settle(h);
    expect(h.bridge.calls.filter((c) => c.command === "zavozaduzo").length).toBe(calls);
  });
});
