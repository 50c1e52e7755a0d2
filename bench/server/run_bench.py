#!/usr/bin/env python3
"""Benchmark: the transcription server against whisper.cpp's whisper-cli, side by side in one run.

Same model (random weights, the real "tiny" dimensions), same 60 s of espeak-ng speech, same
threads, bounded decoding (no temperature fall-back, language fixed so no detection pass).
Prints figures; it is not a test.

  cmake --build build/server --target bench_server
  python3 bench/server/run_bench.py --server BIN --cli whisper-cli-yardstick [--threads 4] [--runs 3]
"""

import argparse
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
import make_model  # noqa: E402

TEXT = ("The committee met on Tuesday to review the budget for the coming year. Several members asked "
        "for more time to read the proposal, and the chair agreed to hold a second meeting next week. "
        "In the meantime, the staff will prepare a summary of the main changes and send it to everyone. ")


def make_inputs(work, seconds):
    os.makedirs(work, exist_ok=True)
    model = os.path.join(work, "tiny.bin")
    if not os.path.exists(model):
        make_model.write_whisper_model(model, "tiny", seed=1)
    speech = os.path.join(work, "speech%d.wav" % seconds)
    if not os.path.exists(speech):
        raw = os.path.join(work, "raw.wav")
        subprocess.run(["espeak-ng", "-w", raw, TEXT * 6], check=True)
        subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", speech, "pad", "0", str(seconds), "trim", "0", str(seconds)],
                       check=True)
    return model, speech


def run_cli(cli, model, speech, threads):
    """Answers (wall, load, transcription wall, cpu seconds)."""
    t = time.perf_counter()
    # -bs 1: greedy, as the server decodes by default (whisper-cli defaults to beam search).
    p = subprocess.Popen([cli, "-m", model, "-f", speech, "-t", str(threads), "-l", "en", "-nf", "-tpi", "0",
                          "-bs", "1"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = status
    wall = time.perf_counter() - t
    ms = {k: float(v) / 1000 for k, v in re.findall(r"(\w+) time =\s*([\d.]+) ms", err)}
    # whisper's "load time" covers the weights only; the rest of "total" outside the work timers is
    # the state set-up, which the server's load request includes too.
    work = sum(ms.get(k, 0) for k in ("mel", "sample", "encode", "decode", "batchd", "prompt"))
    load = ms["total"] - work
    return wall, load, work, usage.ru_utime + usage.ru_stime


def multipart(path, fields):
    boundary = "benchboundary"
    with open(path, "rb") as f:
        data = f.read()
    parts = [b"--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
             b"Content-Type: application/octet-stream\r\n\r\n%s\r\n" % (boundary.encode(), data)]
    for k, v in fields.items():
        parts.append(b"--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                     % (boundary.encode(), k.encode(), v.encode()))
    return b"".join(parts) + b"--%s--\r\n" % boundary.encode(), "multipart/form-data; boundary=" + boundary


def start_server(server):
    env = dict(os.environ, DIVIDAVIDO_LOG="warn")
    t = time.perf_counter()
    p = subprocess.Popen([server, "serve", "--port", "0"], stdout=subprocess.PIPE, env=env)
    line = p.stdout.readline()
    ready = time.perf_counter() - t
    return p, json.loads(line)["port"], ready


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_server(server, model, speech, threads):
    """Answers (wall, load, transcription wall, ready, cpu seconds of load and transcription)."""
    t0 = time.perf_counter()
    p, port, ready = start_server(server)
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        cpu0 = cpu_seconds(p.pid)
        t = time.perf_counter()
        c.request("POST", "/v1/models/load", json.dumps({"path": model}), {"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        load = time.perf_counter() - t
        assert r.status == 200
        body, ctype = multipart(speech, {"stream": "true", "n_threads": str(threads), "language": "en",
                                         "temperature_inc": "0"})
        t = time.perf_counter()
        c.request("POST", "/v1/audio/transcriptions", body, {"Content-Type": ctype})
        r = c.getresponse()
        last = None
        for line in r:
            if line.strip():
                last = json.loads(line)
        transcribe = time.perf_counter() - t
        cpu = cpu_seconds(p.pid) - cpu0
        assert last and last["type"] == "result", last
        wall = time.perf_counter() - t0
    finally:
        p.terminate()
        p.wait()
    return wall, load, transcribe, ready, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--cli", required=True)
    ap.add_argument("--work", default="/tmp/zrd-bench")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=60, help="length of the speech (60 by default)")
    a = ap.parse_args()
    model, speech = make_inputs(a.work, a.seconds)

    cli_runs, srv_runs = [], []
    for _ in range(a.runs):  # interleaved, so machine noise hits both alike
        cli_runs.append(run_cli(a.cli, model, speech, a.threads))
        srv_runs.append(run_server(a.server, model, speech, a.threads))
        print("  run %d: whisper-cli %.3f s, server %.3f s" % (len(cli_runs), cli_runs[-1][0], srv_runs[-1][0]),
              flush=True)
    readies = [start_server(a.server) for _ in range(20)]
    for p, _, _ in readies:
        p.terminate()
        p.wait()

    med = statistics.median
    cli_wall = med(r[0] for r in cli_runs)
    cli_load = med(r[1] for r in cli_runs)
    cli_transcribe = med(r[2] for r in cli_runs)
    srv_wall = med(r[0] for r in srv_runs)
    srv_load = med(r[1] for r in srv_runs)
    srv_transcribe = med(r[2] for r in srv_runs)
    ready = med(r[2] for r in readies)
    print("transcription server vs whisper-cli: tiny-size random model, %d s speech, %d threads, "
          "no fall-back, %d runs (medians), load average %.1f" % (a.seconds, a.threads, a.runs, os.getloadavg()[0]))
    print("  whole run (start to last result): server %.3f s, whisper-cli %.3f s, ratio %.3f (goal <= 1.03)"
          % (srv_wall, cli_wall, srv_wall / cli_wall))
    print("  transcription (after load):       server %.3f s, whisper-cli %.3f s, ratio %.3f (goal <= 1.03)"
          % (srv_transcribe, cli_transcribe, srv_transcribe / cli_transcribe))
    print("  model load:                       server %.3f s, whisper-cli %.3f s, ratio %.3f (goal <= 1.05)"
          % (srv_load, cli_load, srv_load / cli_load))
    cli_cpu = med(r[3] for r in cli_runs)
    srv_cpu = med(r[4] for r in srv_runs)
    print("  CPU time (load + transcription):  server %.3f s, whisper-cli %.3f s, ratio %.3f (robust to a busy machine)"
          % (srv_cpu, cli_cpu, srv_cpu / cli_cpu))
    print("  process start to ready line:      %.1f ms (goal <= 30 ms), min %.1f ms"
          % (ready * 1000, min(r[2] for r in readies) * 1000))
    return 0


if __name__ == "__main__":
    sys.exit(main())
