// The http plugin's commands on a fake bridge, for Vitest: each request is answered by `respond`
// with a status and the body's pieces, delivered one per read as the backend would.
import type { FakeBridge } from "./fakeBridge";
import type { HttpRequestArgs } from "./commands";

export interface FakeHttpAnswer {
  status?: number;
  statusText?: string;
  headers?: [string, string][];
  body?: string | string[];
}

export function serveHttp(
  bridge: FakeBridge,
  respond: (request: HttpRequestArgs) => FakeHttpAnswer | Promise<FakeHttpAnswer>,
): HttpRequestArgs[] {
  const requests: HttpRequestArgs[] = [];
  const open = new Map<number, { request: HttpRequestArgs; pieces?: string[]; cancel?: (why: string) => void }>();
  let next = 1;
  bridge.handle("plugin:http|fetch", (args) => {
    const request = args as unknown as HttpRequestArgs;
    requests.push(request);
    open.set(next, { request });
    return next++;
  });
  bridge.handle("plugin:http|fetch_send", async (args) => {
    const rid = args.rid as number;
    const entry = open.get(rid);
    if (!entry) throw `no request with id ${rid}`;
    // As in the backend, a cancel ends a request that is still waiting for its answer.
    const cancelled = new Promise<never>((_, reject) => (entry.cancel = reject));
    const answer = await Promise.race([respond(entry.request), cancelled]);
    entry.pieces = typeof answer.body === "string" ? [answer.body] : [...(answer.body ?? [])];
    return {
      rid,
      status: answer.status ?? 200,
      statusText: answer.statusText ?? "OK",
      url: entry.request.url,
      headers: answer.headers ?? [],
    };
  });
  bridge.handle("plugin:http|fetch_read_body", (args) => {
    const entry = open.get(args.rid as number);
    if (!entry?.pieces) throw `no response with id ${String(args.rid)}`;
    const piece = entry.pieces.shift();
    if (piece === undefined) {
      open.delete(args.rid as number);
      return { chunk: "", done: true };
    }
    return { chunk: piece, done: false };
  });
  for (const command of ["fetch_cancel", "fetch_cancel_body"]) {
    bridge.handle(`plugin:http|${command}`, (args) => {
      open.get(args.rid as number)?.cancel?.("Request cancelled");
      open.delete(args.rid as number);
      return null;
    });
  }
  return requests;
}
