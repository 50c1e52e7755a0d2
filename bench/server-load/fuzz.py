#!/usr/bin/env python3
"""Fuzz run over the transcription server's routes: random mutations of valid requests, bounded in
count and time, on loopback only. Counts crashes (the server process died), empty 5xx answers and
error answers without a JSON error body; writes each such input to --work/findings. A long test,
not part of CI.

  python3 bench/server-load/fuzz.py --server BIN [--seconds 600] [--requests 100000] [--seed 1]

Exit code 0 when nothing was found, 1 otherwise.
"""

import argparse
import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
import make_model  # noqa: E402

INTERESTING = [b"", b"\x00", b"\xff\xfe", b"\xc3", b"\xed\xa0\x80", b"-1", b"9" * 30, b"1e309", b"NaN",
               b"a" * 5000, b"\xe6\xbc\xa2" * 2000, b"\r\n", b"\r\n\r\n", b"--", b"\"", b"\\u0000", b"{", b"[",
               b"%00", b"../../../../etc/passwd", b"/dev/zero", b"true", b"null", b" " * 3000]
FIELDS = [b"language", b"translate", b"prompt", b"word_timestamps", b"stable_timestamps", b"sampling_strategy",
          b"vad_model", b"diarize_model", b"n_threads", b"max_text_ctx", b"best_of", b"beam_size",
          b"max_segment_len", b"max_tokens", b"temperature", b"temperature_inc", b"stream"]


def multipart(fields, audio, boundary=b"zrdfuzz"):
    parts = [b"--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
             b"Content-Type: application/octet-stream\r\n\r\n%s\r\n" % (boundary, audio)]
    for k, v in fields:
        parts.append(b"--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (boundary, k, v))
    return b"".join(parts) + b"--%s--\r\n" % boundary


def request(method, path, port, body=b"", content_type=None):
    head = b"%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n" % (method, path, port)
    if content_type:
        head += b"Content-Type: %s\r\n" % content_type
    if body or method == b"POST":
        head += b"Content-Length: %d\r\n" % len(body)
    return head + b"\r\n" + body


def seeds(port, model, vad, audio):
    """Valid requests of every route."""
    m, v = json.dumps(model).encode(), json.dumps(vad).encode()
    out = [
        request(b"GET", b"/health", port),
        request(b"GET", b"/skill", port),
        request(b"GET", b"/docs", port),
        request(b"OPTIONS", b"/v1/models/load", port),
        request(b"POST", b"/v1/models/load", port, b'{"path": %s}' % m, b"application/json"),
        request(b"POST", b"/v1/models/load", port, b'{"path": %s, "gpu_device": 0, "no_gpu": true}' % m,
                b"application/json"),
        request(b"POST", b"/v1/models/metadata", port, b'{"path": %s}' % m, b"application/json"),
        request(b"POST", b"/v1/models/metadata", port, b'{"path": %s}' % v, b"application/json"),
    ]
    for fields in ([(b"stream", b"true"), (b"language", b"en"), (b"temperature_inc", b"0"), (b"max_tokens", b"4")],
                   [(b"stream", b"false"), (b"language", b"en"), (b"temperature_inc", b"0"), (b"prompt", b"Hello."), (b"max_tokens", b"4")],
                   [(b"stream", b"true"), (b"word_timestamps", b"true"), (b"vad_model", vad.encode()),
                    (b"language", b"de"), (b"temperature_inc", b"0"), (b"max_tokens", b"4")]):
        out.append(request(b"POST", b"/v1/audio/transcriptions", port, multipart(fields, audio),
                           b"multipart/form-data; boundary=zrdfuzz"))
    return out


def mutate(rng, data, port, audio):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(9)
        pos = rng.randrange(len(data) + 1)
        if kind == 0 and data:  # flip bytes
            for _ in range(rng.randint(1, 8)):
                data[rng.randrange(len(data))] = rng.randrange(256)
        elif kind == 1:  # insert an interesting value
            data[pos:pos] = rng.choice(INTERESTING)
        elif kind == 2 and data:  # delete a range
            end = min(len(data), pos + rng.randint(1, 64))
            del data[pos:end]
        elif kind == 3 and data:  # duplicate a range
            end = min(len(data), pos + rng.randint(1, 256))
            data[pos:pos] = data[pos:end]
        elif kind == 4:  # truncate
            del data[pos:]
        elif kind == 5:  # replace a JSON string value or a form value
            for marker in (b'": "', b"\r\n\r\n"):
                at = bytes(data).find(marker, rng.randrange(len(data) + 1))
                if at >= 0:
                    at += len(marker)
                    end = at + rng.randint(0, 40)
                    data[at:end] = rng.choice(INTERESTING)
                    break
        elif kind == 6:  # a new form field with a hostile value
            hostile = [(rng.choice(FIELDS), rng.choice(INTERESTING)) for _ in range(rng.randint(1, 5))]
            body = multipart([(b"temperature_inc", b"0"), (b"language", b"en"), (b"max_tokens", b"4")] + hostile,
                             audio if rng.random() < 0.5 else bytes(rng.randrange(256) for _ in range(64)))
            data = bytearray(request(b"POST", b"/v1/audio/transcriptions", port, body,
                                     b"multipart/form-data; boundary=zrdfuzz"))
        elif kind == 7:  # a wrong Content-Length
            at = bytes(data).find(b"Content-Length: ")
            if at >= 0:
                end = bytes(data).find(b"\r\n", at)
                data[at + 16:end] = str(rng.choice([0, 1, 17, 65536, 10 ** 9, -1])).encode()
        elif kind == 8:  # a duplicated JSON key
            at = bytes(data).find(b'{"path"')
            if at >= 0:
                data[at + 1:at + 1] = b'"path": 1, '
    return bytes(data)


def exchange(port, data, timeout):
    """The answer's (status, body), or None when no answer came (closed or timed out)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    out = b""
    try:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    except OSError:  # timed out, reset, or closed early by the server
        pass
    finally:
        s.close()
    while out.startswith(b"HTTP/1.1 1"):
        out = out[out.find(b"\r\n\r\n") + 4:]
    if not out.startswith(b"HTTP/"):
        return None
    head, _, body = out.partition(b"\r\n\r\n")
    try:
        status = int(head.split(b" ")[1])
    except (IndexError, ValueError):
        return None
    if b"Transfer-Encoding: chunked" in head:
        return status, body  # a stream: its events are checked by the tests, not here
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            body = body[:int(value)]
    return status, body


class Target:
    def __init__(self, binary, work):
        self.binary, self.work = binary, work
        self.start()

    def start(self):
        env = dict(os.environ, DIVIDAVIDO_LOG="error", VIRE_SERVER_DECODE_STALL_TIMEOUT="10s")
        self.proc = subprocess.Popen([self.binary, "serve", "--port", "0"], stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(self.work, "server.log"), "ab"), env=env)
        self.port = json.loads(self.proc.stdout.readline())["port"]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "zrd-fuzz"))
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--requests", type=int, default=100000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=30)
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    findings = os.path.join(args.work, "findings")
    os.makedirs(findings, exist_ok=True)
    model, vad = os.path.join(args.work, "model.bin"), os.path.join(args.work, "vad.bin")
    make_model.write_whisper_model(model, "tiny-test", seed=1)
    make_model.write_vad_model(vad, seed=1)
    wav = os.path.join(args.work, "short.wav")
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", wav, "synth", "1.5", "sine", "300"],
                   check=True)
    with open(wav, "rb") as f:
        audio = f.read()

    rng = random.Random(args.seed)
    target = Target(args.server, args.work)
    counts = {"requests": 0, "crashes": 0, "empty 5xx": 0, "error without body": 0, "no answer": 0}
    statuses = {}
    deadline = time.time() + args.seconds

    def record(kind, data):
        path = os.path.join(findings, "%s-%d.bin" % (kind.replace(" ", "-"), counts["requests"]))
        with open(path, "wb") as f:
            f.write(data)

    try:
        while time.time() < deadline and counts["requests"] < args.requests:
            if rng.random() < 0.05:  # keep a model loaded most of the time
                exchange(target.port, seeds(target.port, model, vad, audio)[4], args.timeout)
            base = rng.choice(seeds(target.port, model, vad, audio))
            data = mutate(rng, base, target.port, audio) if rng.random() < 0.9 else base
            counts["requests"] += 1
            started = time.time()
            answer = exchange(target.port, data, args.timeout)
            if args.verbose:
                print("%.2f s %s -> %s" % (time.time() - started, data[:60], answer and answer[0]), flush=True)
            if target.proc.poll() is not None:
                counts["crashes"] += 1
                record("crash", data)
                print("crash (exit %s) after request %d" % (target.proc.returncode, counts["requests"]), flush=True)
                target.start()
                continue
            if answer is None:
                counts["no answer"] += 1
                continue
            status, body = answer
            statuses[status] = statuses.get(status, 0) + 1
            if status >= 500 and not body.strip():
                counts["empty 5xx"] += 1
                record("empty-5xx", data)
            elif status >= 400:
                try:
                    err = json.loads(body)["error"]
                    if not isinstance(err.get("code"), str) or not isinstance(err.get("message"), str):
                        raise ValueError
                except (ValueError, KeyError, TypeError):
                    counts["error without body"] += 1
                    record("no-error-body", data)
    finally:
        target.stop()
    print("fuzz: %s" % ", ".join("%s %d" % kv for kv in counts.items()))
    print("statuses: %s" % ", ".join("%d: %d" % kv for kv in sorted(statuses.items())))
    found = counts["crashes"] + counts["empty 5xx"] + counts["error without body"]
    if found:
        print("inputs written to %s" % findings)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
