// A 5-hour transcript (60,000 segments) summarised through the map step: the page's own time
// outside the requests. Once with a provider that answers at once in the page (all of the time
// is the page's), once against the loopback provider server over HTTP, with the time the page
// spent waiting for the server's answers taken out.
import { performance } from "node:perf_hooks";
import { setBridge } from "../../ui/src/core/bridge";
import { createFakeBridge } from "../../ui/src/core/fakeBridge";
import { resetSettingsForTests } from "../../ui/src/core/settings/store";
import { defaultConnection, type AiProvider } from "../../ui/src/ai/connection";
import { SummaryService, type SummaryItem } from "../../ui/src/ai/summaryService";
import { defaultAiSettings, presetPrompt, type ThreadEntry } from "../../ui/src/ai/tasks";
import { ProviderServer, serveHttpOverNode } from "../../ui/src/ai/testing/nodeHttp";

const WORDS = "so the meeting went well and we agreed on the plan for next week although some points remain open".split(" ");

function segments(n: number) {
  return Array.from({ length: n }, (_, i) => {
    const words = Array.from({ length: 8 + (i % 7) }, (_, k) => WORDS[(i * 3 + k) % WORDS.length]);
    return { start: i * 30, stop: i * 30 + 28, text: words.join(" "), speaker: i % 4 === 0 ? 1 : 0 };
  });
}

function queueOf(item: SummaryItem) {
  let jobs = [item];
  return {
    getState: () => ({ jobs }),
    subscribe: () => () => {},
    setJobSummary: (id: string, summary: string) => (jobs = jobs.map((j) => (j.id === id ? { ...j, summary } : j))),
    setJobThread: (id: string, thread: ThreadEntry[]) => (jobs = jobs.map((j) => (j.id === id ? { ...j, thread } : j))),
  };
}

const ms = (x: number) => `${x.toFixed(1)} ms`;

async function run(provider: ((c: unknown) => AiProvider) | undefined, baseUrl: string) {
  const settings = defaultAiSettings();
  settings.connection = { ...defaultConnection(), platform: "openai", openaiBaseUrl: baseUrl, contextTokens: 65536 };
  settings.tasks.summary = { enabled: true, preset: "summary", prompt: presetPrompt("summary") };
  const item: SummaryItem = { id: "long", status: "done", segments: segments(60_000) };
  const svc = new SummaryService(queueOf(item), {
    settings: () => settings,
    language: () => "English",
    speakerWord: () => "Speaker",
    notify: () => {},
    ...(provider ? { provider } : {}),
  });
  let updates = 0;
  svc.subscribe(() => updates++);
  const t0 = performance.now();
  const ok = await svc.summarize("long");
  return { ok, total: performance.now() - t0, updates };
}

test("map step of a 5-hour transcript", async () => {
  resetSettingsForTests({}, false);
  let asks = 0;
  const instant: AiProvider = {
    ask: async () => `part ${++asks}`,
    stream: async (_p, onPiece) => {
      for (const piece of ["# Summary", " of", " the day"]) onPiece(piece);
      return "# Summary of the day";
    },
  };
  const inPage = [];
  for (let i = 0; i < 5; i++) {
    asks = 0;
    inPage.push((await run(() => instant, "")).total);
  }
  inPage.sort((a, b) => a - b);
  console.log(`in-page provider: ${asks} chunks; page's own time median ${ms(inPage[2])}, max ${ms(inPage[4])} (goal ≤ 500 ms)`);

  // Over HTTP to the loopback server: the waits for the plugin's answers are the requests' time.
  const server = await ProviderServer.start();
  try {
    const bridge = createFakeBridge();
    serveHttpOverNode(bridge);
    let waiting = 0;
    const plain = bridge.invoke.bind(bridge);
    bridge.invoke = async <T,>(command: string, args?: Record<string, unknown>) => {
      const t = performance.now();
      try {
        return await plain<T>(command, args);
      } finally {
        if (command.startsWith("plugin:http|")) waiting += performance.now() - t;
      }
    };
    setBridge(bridge);
    await server.script([{ reply: "partial summary of this part" }]);
    const r = await run(undefined, `${server.url}/v1`);
    const requests = (await server.requests()).length;
    console.log(
      `loopback provider: ${requests} requests, ok ${r.ok}; total ${ms(r.total)}, waiting for the server ${ms(waiting)}, ` +
        `page's own time ${ms(r.total - waiting)} (goal ≤ 500 ms)`,
    );
  } finally {
    server.stop();
    setBridge(undefined);
  }
});
