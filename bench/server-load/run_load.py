#!/usr/bin/env python3
"""Benchmark: the transcription server under idle and slow connections, and its memory against
the length of the audio. Prints figures side by side in one run; it is not a test.

  /health latency (ms): alone, with 64 idle connections, with 64 slow ones (headers at a byte a
  second), with 64 slow uploads, and with 300 idle connections or 300 uploads that each bring
  64 KiB every 8 s (within the upload time limit); median, 95th percentile and worst of each.
  Peak memory (VmHWM) of a server that decodes and starts transcribing audio of each length, up to
  the longest it accepts, and what it answers just beyond.

  cmake --build build/main --target bench_server_load
  python3 bench/server-load/run_load.py --server BIN [--baseline OTHER_BIN] [--lengths 600,1800,3600,10800]

--baseline runs the latency part against a second build too (for example one from before a change),
printed in the next column. Loopback only.
"""

import argparse
import http.client
import json
import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
import make_model  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_process import ServeProcess  # noqa: E402


class Server(ServeProcess):
    def post_json(self, path, obj):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        c.request("POST", path, json.dumps(obj), {"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        c.close()
        return r.status

    def peak_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0


TIMEOUT = 30.0


def health_ms(port):
    """Milliseconds for one /health, or None without an answer in TIMEOUT seconds."""
    t = time.perf_counter()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
        c.request("GET", "/health")
        c.getresponse().read()
        c.close()
    except OSError:
        return None
    return (time.perf_counter() - t) * 1000


def latency(port, samples):
    """(median, p95, worst) in ms; a text when a request got no answer (the rest is not tried)."""
    ms = []
    for _ in range(samples):
        m = health_ms(port)
        if m is None:
            return "no answer in %d s" % TIMEOUT
        ms.append(m)
    ms.sort()
    return "%.1f / %.1f / %.1f" % (statistics.median(ms), ms[max(0, int(len(ms) * 0.95) - 1)], ms[-1])


def open_at_once(port, count, timeout=60):
    """`count` connections, all connecting at the same time, as a flood would; non-blocking."""
    socks = []
    with selectors.DefaultSelector() as sel:
        for _ in range(count):
            k = socket.socket()
            k.setblocking(False)
            k.connect_ex(("127.0.0.1", port))
            socks.append(k)
            sel.register(k, selectors.EVENT_WRITE)
        deadline = time.time() + timeout
        pending = count
        while pending and time.time() < deadline:
            for key, _ in sel.select(max(0.0, deadline - time.time())):
                sel.unregister(key.fileobj)
                pending -= 1
    return socks


def load_kinds(port):
    """(name, first bytes or None, connections, bytes sent to each again and again, every seconds)."""
    host = b"Host: 127.0.0.1:%d\r\n" % port
    upload = (b"POST /v1/audio/transcriptions HTTP/1.1\r\n" + host +
              b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000000\r\n\r\n"
              b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n")
    step = b"\0" * 65536
    return [
        ("0 other connections", None, 0, b"", 1.0),
        ("64 idle connections", b"", 64, b"", 1.0),
        ("64 slow headers", b"GET /health HTTP/1.1\r\n" + host + b"X-Slow: ", 64, b"x", 1.0),
        ("64 slow uploads", upload, 64, b"x", 1.0),
        ("300 idle connections", b"", 300, b"", 1.0),
        ("300 uploads, 64 KiB/8 s", upload + step, 300, step, 8.0),
    ]


def measure_latency(binary, samples):
    """Answers {kind: figures}; a fresh server per kind."""
    out = {}
    probe = Server(binary)
    kinds = load_kinds(probe.port)
    probe.stop()
    for name, start, count, trickled, every in kinds:
        s = Server(binary)
        socks, stop = [], threading.Event()
        try:
            if start is not None:
                socks.extend(open_at_once(s.port, count))
                for k in socks:
                    if start:
                        k.send(start.replace(b"127.0.0.1:%d" % probe.port, b"127.0.0.1:%d" % s.port))

                def trickle():
                    while trickled and not stop.wait(every):
                        for k in socks:
                            try:
                                k.send(trickled)
                            except OSError:
                                pass
                threading.Thread(target=trickle, daemon=True).start()
                time.sleep(1.0 if count > 64 else 0.2)
            out[name] = latency(s.port, samples)
        finally:
            stop.set()
            for k in socks:
                k.close()
            s.stop()
    return out


def make_audio(work, seconds):
    path = os.path.join(work, "tone-%d.opus" % seconds)
    if not os.path.exists(path):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "sine=frequency=300:sample_rate=16000:duration=%d" % seconds, "-ac", "1",
                        "-c:a", "libopus", "-b:a", "6k", path], check=True)
    return path


def memory_for(binary, model, audio):
    """Peak KiB after loading the model, and after decoding and starting on the audio; the answer."""
    s = Server(binary)
    try:
        s.post_json("/v1/models/load", {"path": model})
        base = s.peak_kib()
        boundary = b"zrdbench"
        with open(audio, "rb") as f:
            data = f.read()
        body = (b"--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.opus\"\r\n\r\n%s\r\n"
                b"--%s\r\nContent-Disposition: form-data; name=\"stream\"\r\n\r\ntrue\r\n"
                b"--%s\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nen\r\n"
                b"--%s\r\nContent-Disposition: form-data; name=\"temperature_inc\"\r\n\r\n0\r\n--%s--\r\n"
                % (boundary, data, boundary, boundary, boundary, boundary))
        c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=600)
        t = time.perf_counter()
        c.request("POST", "/v1/audio/transcriptions", body,
                  {"Content-Type": "multipart/form-data; boundary=zrdbench"})
        r = c.getresponse()
        answer = "?"
        # The peak comes before the first progress: samples, whisper.cpp's padded copy, the mel.
        for line in r:
            if not line.strip():
                continue
            e = json.loads(line)
            if e["type"] in ("progress", "segment", "result"):
                answer = "accepted"
                break
            if e["type"] == "error":
                answer = "%s: %s" % (e["code"], e["message"])
                break
        took = time.perf_counter() - t
        c.close()
        return base, s.peak_kib(), answer, took
    finally:
        s.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--baseline")
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "zrd-bench-load"))
    ap.add_argument("--samples", type=int, default=40)
    ap.add_argument("--lengths", default="600,1800,3600,7200,10800,10860",
                    help="audio lengths in seconds; the server accepts up to 10800")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    model = os.path.join(args.work, "model.bin")
    if not os.path.exists(model):
        make_model.write_whisper_model(model, "tiny-test", seed=1)

    builds = [("server", args.server)] + ([("baseline", args.baseline)] if args.baseline else [])
    results = [(name, measure_latency(binary, args.samples)) for name, binary in builds]
    print("/health latency in ms (median / p95 / worst), %d requests each" % args.samples)
    print("%-22s" % "" + "".join("%-28s" % name for name, _ in results))
    for kind, *_ in load_kinds(0):
        print("%-22s" % kind + "".join("%-28s" % r[kind] for _, r in results), flush=True)

    print()
    print("Memory against audio length (%s)" % args.server)
    print("%-10s %-12s %-12s %-12s %-8s %s" % ("length", "file", "after load", "peak", "KB/s", "answer"))
    for seconds in [int(x) for x in args.lengths.split(",") if x]:
        audio = make_audio(args.work, seconds)
        base, peak, answer, took = memory_for(args.server, model, audio)
        print("%-10s %-12s %-12s %-12s %-8.0f %s (%.1f s)" % (
            "%d min" % (seconds // 60), "%.1f MB" % (os.path.getsize(audio) / 1e6), "%d MB" % (base // 1024),
            "%d MB" % (peak // 1024), (peak - base) * 1.024 / seconds, answer, took), flush=True)


if __name__ == "__main__":
    main()
