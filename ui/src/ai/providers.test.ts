// The three provider kinds against the loopback provider server of tests/support: the requests as
// recorded there (URL, header order and values, body members), answers, streams and error bodies.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "../core/bridge";
import { createFakeBridge } from "../core/fakeBridge";
import { resetSettingsForTests } from "../core/settings/store";
import { createProvider, defaultConnection, testAiConnection, type AiConnection, type AiHosts } from "./connection";
import { SummaryService, SUMMARY_FAILED, type SummaryItem } from "./summaryService";
import { defaultAiSettings, presetPrompt, type AiSettings, type ThreadEntry } from "./tasks";
import { ProviderServer, serveHttpOverNode, type RecordedRequest } from "./testing/nodeHttp";

let server: ProviderServer;
let hosts: AiHosts;

// A Python program's start takes seconds on a loaded machine.
vi.setConfig({ testTimeout: 30_000, hookTimeout: 60_000 });

beforeAll(async () => {
  server = await ProviderServer.start();
});
afterAll(() => server.stop());

beforeEach(async () => {
  const bridge = createFakeBridge();
  serveHttpOverNode(bridge);
  setBridge(bridge);
  resetSettingsForTests({}, false);
  await server.reset();
  hosts = {
    anthropicApi: server.url,
    anthropicConsole: server.url,
    anthropicDocs: server.url,
    openaiApi: `${server.url}/v1`,
    ollamaLibrary: server.url,
  };
});

function connection(change: Partial<AiConnection>): AiConnection {
  return { ...defaultConnection(hosts), ...change };
}

// The headers the page set, without those Node's client adds on its own.
function pageHeaders(r: RecordedRequest): [string, string][] {
  return r.headers.filter(
    ([n]) => !["host", "connection", "content-length", "transfer-encoding"].includes(n.toLowerCase()),
  );
}

describe("requests as the provider receives them", () => {
  const localhost = () => `http://localhost:${server.port}`;
  it.each([
    [
      "Claude",
      () => connection({ platform: "claude", model: "claude-x", claudeApiKey: "sk-ant-1", contextTokens: 65536 }),
      "/v1/messages",
      () => [
        ["Origin", ""],
        ["Referer", ""],
        ["X-API-Key", "sk-ant-1"],
        ["anthropic-version", "2023-06-01"],
        ["Content-Type", "application/json"],
      ],
      { model: "claude-x", max_tokens: 8192, stream: false, messages: [{ role: "user", content: "P" }] },
    ],
    [
      "Ollama, trailing slashes removed",
      () => connection({ platform: "ollama", model: "gemma", ollamaBaseUrl: `${server.url}///`, contextTokens: 4096 }),
      "/api/generate",
      () => [
        ["Content-Type", "application/json"],
        ["Origin", "http://127.0.0.1"],
      ],
      { model: "gemma", prompt: "P", stream: false, options: { num_ctx: 4096, num_predict: 1024 } },
    ],
    [
      "OpenAI-compatible on another host: max_tokens, no key, no Authorization",
      () => connection({ platform: "openai", model: "local", openaiBaseUrl: `${localhost()}/v1/`, openaiApiKey: "" }),
      "/v1/chat/completions",
      () => [["Content-Type", "application/json"]],
      { model: "local", max_tokens: 8192, stream: false, messages: [{ role: "user", content: "P" }] },
    ],
    [
      "OpenAI's public host: max_completion_tokens and the bearer key",
      () => connection({ platform: "openai", model: "gpt", openaiBaseUrl: `${server.url}/v1`, openaiApiKey: "sk-o" }),
      "/v1/chat/completions",
      () => [
        ["Content-Type", "application/json"],
        ["Authorization", "Bearer sk-o"],
      ],
      { model: "gpt", max_completion_tokens: 8192, stream: false, messages: [{ role: "user", content: "P" }] },
    ],
    [
      "OpenAI-compatible with an empty base URL: the public one",
      () => connection({ platform: "openai", model: "gpt", openaiBaseUrl: "" }),
      "/v1/chat/completions",
      () => [["Content-Type", "application/json"]],
      { model: "gpt", max_completion_tokens: 8192, stream: false, messages: [{ role: "user", content: "P" }] },
    ],
  ])("%s", async (_why, conn, path, headers, body) => {
    await server.script([{ reply: "fine" }]);
    expect(await createProvider(conn(), hosts).ask("P")).toBe("fine");
    const [r] = await server.requests();
    expect(r.method).toBe("POST");
    expect(r.path).toBe(path);
    expect(pageHeaders(r)).toEqual(headers());
    expect(r.body).toEqual(body);
    expect(Object.keys(r.body!)).toEqual(Object.keys(body)); // members in this order
  });
});

describe("answers and streams", () => {
  const platforms: [string, () => AiConnection][] = [
    ["Claude", () => connection({ platform: "claude", claudeApiKey: "k" })],
    ["Ollama", () => connection({ platform: "ollama", ollamaBaseUrl: server.url })],
    ["OpenAI", () => connection({ platform: "openai", openaiBaseUrl: `${server.url}/v1` })],
  ];

  it.each(platforms)("%s streams its pieces in order", async (_name, conn) => {
    await server.script([{ pieces: ["Hel", "lo ", "wörld"] }]);
    const pieces: string[] = [];
    expect(await createProvider(conn(), hosts).stream("P", (p) => pieces.push(p))).toBe("Hello wörld");
    expect(pieces).toEqual(["Hel", "lo ", "wörld"]);
    expect((await server.requests())[0].body?.stream).toBe(true);
  });

  it.each(platforms)("%s: a stream of lines that do not parse yields nothing", async (_name, conn) => {
    await server.script([{ lines: ["data: {not json", "garbage", "", "data: [DONE]"] }]);
    expect(await createProvider(conn(), hosts).stream("P", () => {})).toBe("");
  });

  it("the connection test times one short request", async () => {
    await server.script([{ reply: "  OK, this reply goes on far beyond forty characters in all  " }]);
    const check = await testAiConnection(connection({ platform: "openai", openaiBaseUrl: `${server.url}/v1` }), hosts);
    expect(check).toEqual({ ok: true, ms: expect.any(Number), reply: "OK, this reply goes on far beyond forty " });
    expect((await server.requests())[0].body?.messages).toEqual([
      { role: "user", content: "Reply with the single word OK." },
    ]);
  });
});

describe("errors", () => {
  const long = "x".repeat(400);
  it.each([
    [
      "Claude",
      "claude",
      401,
      JSON.stringify({ type: "error", error: { type: "authentication_error", message: "invalid x-api-key" } }),
      "Claude: 401 Unauthorized · invalid x-api-key",
    ],
    [
      "a bare error member",
      "openai",
      429,
      JSON.stringify({ error: "slow down" }),
      "OpenAI: 429 Too Many Requests · slow down",
    ],
    ["plain text", "ollama", 500, "model crashed", "Ollama: 500 Internal Server Error · model crashed"],
    ["an empty body", "ollama", 500, "", "Ollama: 500 Internal Server Error"],
    [
      "a long detail is cut to 300 characters",
      "openai",
      500,
      JSON.stringify({ error: { message: long } }),
      `OpenAI: 500 Internal Server Error · ${"x".repeat(300)}`,
    ],
  ])("%s", async (_why, platform, status, body, message) => {
    await server.script([{ status, body }]);
    const conn = connection({
      platform: platform as AiConnection["platform"],
      ollamaBaseUrl: server.url,
      openaiBaseUrl: `${server.url}/v1`,
    });
    await expect(createProvider(conn, hosts).ask("P")).rejects.toThrow(message);
    expect((await testAiConnection(conn, hosts)).ok).toBe(false);
  });

  it("a base URL that does not parse fails every request", async () => {
    const check = await testAiConnection(connection({ platform: "openai", openaiBaseUrl: "not a url" }), hosts);
    expect(check.ok).toBe(false);
    expect(await server.requests()).toEqual([]);
  });
});

describe("summaries and questions", () => {
  class Queue {
    jobs: SummaryItem[];
    private fns = new Set<() => void>();
    constructor(jobs: SummaryItem[]) {
      this.jobs = jobs;
    }
    getState = () => ({ jobs: this.jobs });
    subscribe = (fn: () => void) => {
      this.fns.add(fn);
      return () => this.fns.delete(fn);
    };
    set(id: string, change: Partial<SummaryItem>) {
      this.jobs = this.jobs.map((j) => (j.id === id ? { ...j, ...change } : j));
      for (const fn of [...this.fns]) fn();
    }
    setJobSummary = (id: string, summary: string) => this.set(id, { summary });
    setJobThread = (id: string, thread: ThreadEntry[]) => this.set(id, { thread });
  }

  function service(queue: Queue, change: (s: AiSettings) => void = () => {}) {
    const settings = defaultAiSettings(hosts);
    settings.connection = connection({ platform: "openai", openaiBaseUrl: `${server.url}/v1`, contextTokens: 4096 });
    settings.tasks.summary.enabled = true;
    change(settings);
    const notices: string[] = [];
    const svc = new SummaryService(queue, {
      settings: () => settings,
      language: () => "English",
      speakerWord: () => "Speaker",
      notify: (_kind, message) => notices.push(message),
    });
    return { svc, notices };
  }

  const segment = (text: string) => ({ start: 0, stop: 1, text });

  it("a transcript of three chunks asks four times: three parts, then the streamed summary of them", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    // 4096 tokens leave 8192 bytes less the prompt: no two lines of 5000 bytes share a chunk.
    const queue = new Queue([
      { id: "a", status: "done", segments: ["1", "2", "3"].map((c) => segment(c.repeat(5000))) },
    ]);
    const { svc } = service(queue, (s) => (s.tasks.summary.prompt = "Sum: {transcript}"));
    await server.script([{ reply: "first" }, { reply: "second" }, { reply: "third" }, { pieces: ["# Sum", "mary"] }]);
    const seen: (number | undefined)[] = [];
    svc.subscribe(() => seen.push(svc.getState().progress.a?.done));
    expect(await svc.summarize("a")).toBe(true);
    const requests = await server.requests();
    expect(requests.map((r) => r.body?.stream)).toEqual([false, false, false, true]);
    expect(requests[0].body?.messages).toEqual([{ role: "user", content: `Sum: ${"1".repeat(5000)}` }]);
    // The transcript text ends with a line feed: its empty last line joins the last chunk.
    expect(requests[2].body?.messages).toEqual([{ role: "user", content: `Sum: ${"3".repeat(5000)}\n` }]);
    expect((requests[3].body?.messages as { content: string }[])[0].content).toBe(
      "Sum: --- Part 1 of 3 ---\nfirst\n\n--- Part 2 of 3 ---\nsecond\n\n--- Part 3 of 3 ---\nthird",
    );
    expect(queue.jobs[0].summary).toBe("# Summary");
    expect(seen).toContain(3);
    expect(svc.getState()).toMatchObject({ pending: {}, drafts: {}, progress: {}, errors: {}, showSummary: "a" });
  });

  it.each([
    ["an empty stream", [{ lines: ["data: {broken"] }], SUMMARY_FAILED],
    ["a provider error", [{ status: 500, body: "down" }], "OpenAI: 500 Internal Server Error · down"],
    [
      "a failing part of the map step",
      [{ reply: "p1" }, { status: 429, body: '{"error":"slow"}' }],
      "OpenAI: 429 Too Many Requests · slow",
    ],
  ])("%s keeps the earlier summary and records the error", async (_why, script, error) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const big = script.length > 1;
    const queue = new Queue([
      {
        id: "a",
        status: "done",
        summary: "old",
        segments: big ? ["x", "y"].map((c) => segment(c.repeat(5000))) : [segment("hi")],
      },
    ]);
    const { svc, notices } = service(queue);
    await server.script(script);
    expect(await svc.summarize("a")).toBe(false);
    expect(queue.jobs[0].summary).toBe("old");
    expect(svc.getState().errors.a).toBe(error);
    expect(notices).toEqual([SUMMARY_FAILED]);
    if (big) expect((await server.requests()).length).toBe(2); // nothing asked after the failure
  });

  it("a question streams into the thread; removing an entry stores the rest", async () => {
    const queue = new Queue([
      { id: "a", status: "done", segments: [segment("We spend 5 euros.")], thread: [{ question: "Q0", answer: "A0" }] },
    ]);
    const { svc } = service(queue);
    await server.script([{ pieces: ["Five ", "euros."] }]);
    expect(await svc.ask("a", "  How much?  ")).toBe(true);
    expect(queue.jobs[0].thread).toEqual([
      { question: "Q0", answer: "A0" },
      { question: "How much?", answer: "Five euros." },
    ]);
    const content = ((await server.requests())[0].body?.messages as { content: string }[])[0].content;
    expect(content).toContain('Transcript:\n"""\nWe spend 5 euros.\n\n"""');
    expect(content).toContain("Earlier questions:\nQ: Q0\nA: A0");
    expect(content.endsWith("Question: How much?")).toBe(true);
    svc.removeThreadEntry("a", 0);
    expect(queue.jobs[0].thread).toEqual([{ question: "How much?", answer: "Five euros." }]);
  });

  it("automatic summaries: only items that finish now, never those opened from a project", async () => {
    const queue = new Queue([{ id: "old", status: "done", segments: [segment("x")] }]);
    const { svc } = service(queue, (s) => (s.tasks.summary.autoOnFinish = true));
    await server.script([{ reply: "auto" }]);
    queue.jobs = [
      ...queue.jobs,
      { id: "new", status: "running", segments: [] },
      { id: "project", status: "running", segments: [segment("p")], hydrated: true },
    ];
    queue.set("old", {});
    queue.set("new", { status: "done", segments: [segment("fresh")] });
    queue.set("project", { status: "done" });
    await vi.waitFor(() => expect(queue.jobs.find((j) => j.id === "new")?.summary).toBe("auto"));
    expect((await server.requests()).length).toBe(1);
    expect(queue.jobs.find((j) => j.id === "old")?.summary).toBeUndefined();
    expect(svc.getState().pending).toEqual({});
  });

  it("the summary preset's prompt reaches the model with the language filled in", async () => {
    const queue = new Queue([{ id: "a", status: "done", segments: [segment("say {language}")] }]);
    const { svc } = service(queue, (s) => (s.tasks.summary.prompt = presetPrompt("tldr")));
    await server.script([{ reply: "ok" }]);
    await svc.summarize("a");
    const content = ((await server.requests())[0].body?.messages as { content: string }[])[0].content;
    expect(content).toContain("Write a TL;DR of this transcript in English");
    expect(content).toContain('"""\nsay English\n\n"""');
  });
});
