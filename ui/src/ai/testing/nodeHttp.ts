// Test support: the http plugin's commands on a fake bridge, made with Node's own HTTP client to
// real loopback servers (headers sent in the page's order, empty values kept), and the loopback
// provider server of tests/support started as a child process.
import { spawn, type ChildProcess } from "node:child_process";
import { request as httpRequest, type IncomingMessage } from "node:http";
import { join } from "node:path";
import type { FakeBridge } from "../../core/fakeBridge";

interface Open {
  response?: IncomingMessage;
  decoder: TextDecoder;
  text: string;
  done: boolean;
  error?: string;
  waiting?: () => void;
  args: { url: string; method?: string; headers?: [string, string][]; body?: string };
}

export function serveHttpOverNode(bridge: FakeBridge): void {
  const open = new Map<number, Open>();
  let next = 1;
  bridge.handle("plugin:http|fetch", (args) => {
    open.set(next, { decoder: new TextDecoder(), text: "", done: false, args: args as Open["args"] });
    return next++;
  });
  bridge.handle("plugin:http|fetch_send", (args) => {
    const rid = args.rid as number;
    const entry = open.get(rid);
    if (!entry) throw `no request with id ${rid}`;
    return new Promise((resolve, reject) => {
      // As libcurl does, a body goes with its length rather than in chunks.
      const pairs = [...(entry.args.headers ?? [])];
      if (entry.args.body !== undefined) pairs.push(["Content-Length", String(Buffer.byteLength(entry.args.body))]);
      const flat = pairs.flat();
      const req = httpRequest(entry.args.url, {
        method: entry.args.method ?? "GET",
        headers: flat as unknown as Record<string, string>,
      });
      req.on("error", (e) => reject(`error sending request for url (${entry.args.url}): ${e.message}`));
      req.on("response", (res) => {
        entry.response = res;
        const wake = () => {
          const w = entry.waiting;
          entry.waiting = undefined;
          w?.();
        };
        res.on("data", (b: Buffer) => {
          entry.text += entry.decoder.decode(b, { stream: true });
          wake();
        });
        res.on("end", () => {
          entry.text += entry.decoder.decode();
          entry.done = true;
          wake();
        });
        res.on("error", (e) => {
          entry.error = e.message;
          wake();
        });
        const headers: [string, string][] = [];
        for (let i = 0; i < res.rawHeaders.length; i += 2) headers.push([res.rawHeaders[i], res.rawHeaders[i + 1]]);
        resolve({ rid, status: res.statusCode, statusText: res.statusMessage ?? "", url: entry.args.url, headers });
      });
      if (entry.args.body !== undefined) req.write(entry.args.body);
      req.end();
    });
  });
  bridge.handle("plugin:http|fetch_read_body", async (args) => {
    const entry = open.get(args.rid as number);
    if (!entry) throw `no response with id ${String(args.rid)}`;
    while (entry.text === "" && !entry.done && !entry.error) await new Promise<void>((r) => (entry.waiting = r));
    if (entry.text !== "") {
      const chunk = entry.text;
      entry.text = "";
      return { chunk, done: false };
    }
    open.delete(args.rid as number);
    if (entry.error) throw entry.error;
    return { chunk: "", done: true };
  });
  for (const command of ["fetch_cancel", "fetch_cancel_body"]) {
    bridge.handle(`plugin:http|${command}`, (args) => {
      open.get(args.rid as number)?.response?.destroy();
      open.delete(args.rid as number);
      return null;
    });
  }
}

export interface RecordedRequest {
  method: string;
  path: string;
  headers: [string, string][];
  body: Record<string, unknown> | null;
}

export class ProviderServer {
  private constructor(
    private readonly child: ChildProcess,
    readonly port: number,
  ) {}

  static async start(): Promise<ProviderServer> {
    const script = join(__dirname, "..", "..", "..", "..", "tests", "support", "provider_server.py");
    const child = spawn("python3", [script], { stdio: ["ignore", "pipe", "inherit"] });
    const port = await new Promise<number>((resolve, reject) => {
      let out = "";
      child.stdout!.on("data", (b: Buffer) => {
        out += b.toString();
        const m = out.match(/READY (\d+)/);
        if (m) resolve(Number(m[1]));
      });
      child.on("exit", (code) => reject(new Error(`provider server exited with ${code}`)));
    });
    return new ProviderServer(child, port);
  }

  get url(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  private control(path: string, body?: unknown): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const data = body === undefined ? undefined : JSON.stringify(body);
      const options =
        data === undefined
          ? { method: "GET" }
          : { method: "POST", headers: { "Content-Length": String(Buffer.byteLength(data)) } };
      const req = httpRequest(`${this.url}${path}`, options, (res) => {
        let text = "";
        res.on("data", (b: Buffer) => (text += b.toString()));
        res.on("end", () => resolve(JSON.parse(text)));
      });
      req.on("error", reject);
      if (data !== undefined) req.write(data);
      req.end();
    });
  }

  async reset(): Promise<void> {
    await this.control("/_reset", {});
  }
  async script(answers: unknown[]): Promise<void> {
    await this.control("/_script", answers);
  }
  async requests(): Promise<RecordedRequest[]> {
    return (await this.control("/_requests")) as RecordedRequest[];
  }
  stop(): void {
    this.child.kill();
  }
}
