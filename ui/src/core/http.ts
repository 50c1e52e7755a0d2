// The page's `fetch` over the shell's http plugin: the backend makes the request (so providers and
// the catalogue host are reached without the page's cross-origin rules) and the body arrives as a
// stream, piece by piece, as the backend receives it.
import { invokePlugin } from "./commands";

export interface HttpInit {
  method?: string;
  // Sent in this order.
  headers?: [string, string][] | Record<string, string>;
  body?: string;
  signal?: AbortSignal;
}

const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

function abortError(): DOMException {
  return new DOMException("The request was aborted", "AbortError");
}

function headerPairs(headers: HttpInit["headers"]): [string, string][] {
  if (!headers) return [];
  return Array.isArray(headers) ? headers : Object.entries(headers);
}

function responseHeaders(pairs: [string, string][]): Headers {
  const headers = new Headers();
  for (const [name, value] of pairs) {
    try {
      headers.append(name, value);
    } catch {
      // A value outside what the Headers class takes (non-Latin-1 text) is left out.
    }
  }
  return headers;
}

export async function httpFetch(url: string, init: HttpInit = {}): Promise<Response> {
  const { signal } = init;
  if (signal?.aborted) throw abortError();
  const method = (init.method ?? "GET").toUpperCase();
  const rid = await invokePlugin("http", "fetch", {
    url,
    method,
    headers: headerPairs(init.headers),
    ...(init.body !== undefined ? { body: init.body } : {}),
  });
  let finished = false;
  const onAbort = () => {
    if (!finished) void invokePlugin("http", "fetch_cancel", { rid }).catch(() => undefined);
  };
  signal?.addEventListener("abort", onAbort, { once: true });
  const done = () => {
    finished = true;
    signal?.removeEventListener("abort", onAbort);
  };

  let head;
  try {
    head = await invokePlugin("http", "fetch_send", { rid });
  } catch (error) {
    done();
    if (signal?.aborted) throw abortError();
    throw error instanceof Error ? error : new Error(String(error));
  }
  if (signal?.aborted) {
    done();
    throw abortError();
  }

  const headers = responseHeaders(head.headers);
  let body: ReadableStream<Uint8Array> | null = null;
  if (method === "HEAD" || NULL_BODY_STATUSES.has(head.status)) {
    done();
    void invokePlugin("http", "fetch_cancel_body", { rid }).catch(() => undefined);
  } else {
    const encoder = new TextEncoder();
    body = new ReadableStream<Uint8Array>({
      async pull(controller) {
        try {
          const piece = await invokePlugin("http", "fetch_read_body", { rid });
          if (piece.done) {
            done();
            controller.close();
          } else if (piece.chunk) {
            controller.enqueue(encoder.encode(piece.chunk));
          }
        } catch (error) {
          done();
          controller.error(signal?.aborted ? abortError() : error instanceof Error ? error : new Error(String(error)));
        }
      },
      async cancel() {
        done();
        await invokePlugin("http", "fetch_cancel_body", { rid }).catch(() => undefined);
      },
    });
  }
  const response = new Response(body, { status: head.status, statusText: head.statusText, headers });
  Object.defineProperty(response, "url", { value: head.url });
  return response;
}
