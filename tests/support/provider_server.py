#!/usr/bin/env python3
"""A loopback language-model server for tests, speaking the three provider protocols the assistant
uses: Anthropic's Messages ("/v1/messages"), Ollama's generate ("/api/generate") and OpenAI's
chat completions (".../chat/completions"), each with and without streaming.

Every request is recorded: method, path, headers in the order they arrived (empty values kept)
and the body. Control endpoints:
  GET  /_requests  the recorded requests as JSON
  POST /_reset     forget them and the script
  POST /_script    a JSON list of answers, used one per request in order (the last one repeats):
                   {"reply": text, "pieces": [texts], "status": n, "body": text, "contentType": t,
                    "lines": [raw body lines], "delayMs": n}
                   A streamed line's "{sent_ms}" becomes the wall-clock time (ms) it was sent at.
Prints "READY <port>" on standard output once it listens on 127.0.0.1.
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
RECORDED = []
SCRIPT = []


def next_answer():
    with LOCK:
        if not SCRIPT:
            return {}
        return SCRIPT.pop(0) if len(SCRIPT) > 1 else SCRIPT[0]


def pieces_of(answer):
    if "pieces" in answer:
        return answer["pieces"]
    reply = answer.get("reply", "OK")
    # Three pieces at most, so streaming shows as more than one event.
    step = max(1, len(reply) // 3)
    return [reply[i:i + step] for i in range(0, len(reply), step)] or [""]


def claude_stream(pieces):
    yield "event: message_start"
    yield "data: " + json.dumps({"type": "message_start", "message": {"id": "msg_1", "role": "assistant"}})
    yield ""
    yield "event: content_block_start"
    yield "data: " + json.dumps({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}})
    yield ""
    for p in pieces:
        yield "event: content_block_delta"
        yield "data: " + json.dumps({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": p}})
        yield ""
    yield "event: message_stop"
    yield "data: " + json.dumps({"type": "message_stop"})
    yield ""


def ollama_stream(pieces):
    for p in pieces:
        yield json.dumps({"model": "m", "response": p, "done": False})
    yield json.dumps({"model": "m", "response": "", "done": True})


def openai_stream(pieces):
    yield "data: " + json.dumps({"choices": [{"index": 0, "delta": {"role": "assistant"}}]})
    yield ""
    for p in pieces:
        yield "data: " + json.dumps({"choices": [{"index": 0, "delta": {"content": p}}]})
        yield ""
    yield "data: [DONE]"
    yield ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def stream(self, lines, content_type, delay):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for line in lines:
            line = line.replace("{sent_ms}", "%.3f" % (time.time() * 1000))
            data = (line + "\n").encode("utf-8")
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
            if delay:
                time.sleep(delay / 1000)
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def do_GET(self):
        if self.path == "/_requests":
            with LOCK:
                self.reply(200, json.dumps(RECORDED))
            return
        self.record(b"")
        self.reply(404, "not found", "text/plain")

    def record(self, raw):
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        with LOCK:
            RECORDED.append({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body,
            })
        return body

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path == "/_reset":
            with LOCK:
                RECORDED.clear()
                SCRIPT.clear()
            self.reply(200, "{}")
            return
        if self.path == "/_script":
            with LOCK:
                SCRIPT[:] = json.loads(raw)
            self.reply(200, "{}")
            return
        body = self.record(raw)
        answer = next_answer()
        if "status" in answer:
            self.reply(answer["status"], answer.get("body", ""), answer.get("contentType", "application/json"))
            return
        streaming = isinstance(body, dict) and body.get("stream") is True
        delay = answer.get("delayMs", 0)
        path = self.path.split("?")[0]
        if path.endswith("/v1/messages"):
            kind = "claude"
        elif path.endswith("/api/generate"):
            kind = "ollama"
        elif path.endswith("/chat/completions"):
            kind = "openai"
        else:
            self.reply(404, "no such endpoint", "text/plain")
            return
        if "lines" in answer:
            self.stream(answer["lines"], "text/event-stream", delay)
            return
        pieces = pieces_of(answer)
        if streaming:
            lines = {"claude": claude_stream, "ollama": ollama_stream, "openai": openai_stream}[kind](pieces)
            self.stream(list(lines), "application/x-ndjson" if kind == "ollama" else "text/event-stream", delay)
            return
        text = "".join(pieces)
        doc = {
            "claude": {"id": "msg_1", "type": "message", "content": [{"type": "text", "text": text}]},
            "ollama": {"model": "m", "response": text, "done": True},
            "openai": {"choices": [{"index": 0, "message": {"role": "assistant", "content": text}}]},
        }[kind]
        if delay:
            time.sleep(delay / 1000)
        self.reply(200, json.dumps(doc))


def main():
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0), Handler)
    server.daemon_threads = True
    print(f"READY {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
