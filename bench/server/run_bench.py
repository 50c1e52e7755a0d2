#!/usr/bin/env python3
"""Benchmark: the transcription server against a stock whisper-cli, side by side in one run.

The yardstick is whisper-cli built by this script from the same pinned whisper.cpp source with
whisper.cpp's own CMake and its default Release configuration, in its own build folder. The one
change is GGML_NATIVE=OFF: ggml then enables SSE4.2, AVX, AVX2, FMA, F16C and BMI2, exactly the
instruction sets of the server's avx2 build (a native build would add AVX-512 where the processor
has it, and the server does not ship such a build).

Both sides get the same model (random weights, the real "tiny" dimensions), the same espeak-ng
speech, the same threads, greedy decoding (whisper-cli -bs 1), language "en" and no temperature
fall-back. No token bound is needed: with timestamps on, random weights stop decoding by themselves
and whisper-cli has no such option to match. Each pair checks that both sides did the same work
(same encoder/decoder run counts, same text).

Runs alternate in pairs (server, cli), (cli, server), ... and each figure is the median of the
per-pair ratios server/cli, with their range. Prints figures; it is not a test.

  python3 bench/server/run_bench.py                  # builds the yardstick, runs every case
  python3 bench/server/run_bench.py --pairs 3 --cases 10x4
"""

import argparse
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
import make_model  # noqa: E402

TEXT = ("The committee met on Tuesday to review the budget for the coming year. Several members asked "
        "for more time to read the proposal, and the chair agreed to hold a second meeting next week. "
        "In the meantime, the staff will prepare a summary of the main changes and send it to everyone. ")

# (seconds of speech, threads)
DEFAULT_CASES = "10x1,10x2,10x4,60x2,60x4"
WORK_TIMERS = ("mel", "sample", "encode", "decode", "batchd", "prompt")
TIMER_RE = re.compile(r"(\w+) time =\s*([\d.]+) ms(?: /\s*(\d+) runs)?")
SEGMENT_RE = re.compile(r"^\[[\d:.]+ --> [\d:.]+\]\s*(.*)$")


def whisper_source():
    deps = os.environ.get("DZ_DEPS_DIR", os.path.join(ROOT, ".deps"))
    return os.path.join(deps, "whisper.cpp-1.9.1")


def build_yardstick(work, source, jobs):
    """whisper-cli with whisper.cpp's own Release flags (-O3 -DNDEBUG), built once per work folder."""
    build = os.path.join(work, "whisper-cli-release")
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DGGML_NATIVE=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "whisper-cli", "-j%d" % jobs], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "bin", "whisper-cli")


def make_inputs(work, seconds):
    os.makedirs(work, exist_ok=True)
    model = os.path.join(work, "tiny.bin")
    if not os.path.exists(model):
        make_model.write_whisper_model(model, "tiny", seed=1)
    speech = os.path.join(work, "speech%d.wav" % seconds)
    if not os.path.exists(speech):
        raw = os.path.join(work, "raw.wav")
        if not os.path.exists(raw):
            subprocess.run(["espeak-ng", "-w", raw, TEXT * 6], check=True)
        subprocess.run(["sox", "-V1", raw, "-r", "16000", "-c", "1", "-b", "16", speech, "pad", "0", str(seconds),
                        "trim", "0", str(seconds)], check=True)
    return model, speech


def whisper_timers(text):
    """whisper_print_timings' figures in seconds, and the run counts."""
    ms, runs = {}, {}
    for name, value, count in TIMER_RE.findall(text):
        ms[name] = float(value) / 1000
        if count:
            runs[name] = int(count)
    return ms, runs


def run_cli(cli, model, speech, threads, scratch):
    out_path, err_path = os.path.join(scratch, "cli.out"), os.path.join(scratch, "cli.err")
    with open(out_path, "w") as out, open(err_path, "w") as err:
        t = time.perf_counter()
        p = subprocess.Popen([cli, "-m", model, "-f", speech, "-t", str(threads), "-l", "en", "-nf", "-bs", "1"],
                             stdout=out, stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t
    if status != 0:
        raise RuntimeError("whisper-cli failed:\n" + open(err_path).read()[-2000:])
    ms, runs = whisper_timers(open(err_path).read())
    texts = [m.group(1).strip() for m in map(SEGMENT_RE.match, open(out_path).read().splitlines()) if m]
    return {
        "wall": wall,
        "work": sum(ms.get(k, 0) for k in WORK_TIMERS),
        "request": None,
        "load": ms["load"],
        "load_request": None,
        "rss": usage.ru_maxrss / 1024,
        "cpu": usage.ru_utime + usage.ru_stime,
        "runs": runs,
        "text": " ".join(t for t in texts if t),
    }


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


def run_server(server, model, speech, threads, scratch):
    err_path = os.path.join(scratch, "server.err")
    # whisper's own timers are printed after each transcription when its debug log is on.
    env = dict(os.environ, DIVIDAVIDO_LOG="warn,zovuredavo_rarezovavi_dazavi::whisper=debug")
    body, ctype = multipart(speech, {"stream": "true", "n_threads": str(threads), "language": "en",
                                     "temperature_inc": "0"})
    with open(err_path, "w") as err:
        t0 = time.perf_counter()
        p = subprocess.Popen([server, "serve", "--port", "0"], stdout=subprocess.PIPE, stderr=err, env=env)
        try:
            port = json.loads(p.stdout.readline())["port"]
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
            t = time.perf_counter()
            c.request("POST", "/v1/models/load", json.dumps({"path": model}), {"Content-Type": "application/json"})
            r = c.getresponse()
            r.read()
            load_request = time.perf_counter() - t
            if r.status != 200:
                raise RuntimeError("load failed: %d" % r.status)
            t = time.perf_counter()
            c.request("POST", "/v1/audio/transcriptions", body, {"Content-Type": ctype})
            r = c.getresponse()
            last = None
            for line in r:
                if line.strip():
                    last = json.loads(line)
            request = time.perf_counter() - t
            wall = time.perf_counter() - t0
            if not last or last.get("type") != "result":
                raise RuntimeError("transcription failed: %r" % (last,))
        finally:
            p.terminate()
            _, _, usage = os.wait4(p.pid, 0)
            p.returncode = 0
    ms, runs = whisper_timers(open(err_path).read())
    return {
        "wall": wall,
        "work": sum(ms.get(k, 0) for k in WORK_TIMERS),
        "request": request,
        "load": ms["load"],
        "load_request": load_request,
        "rss": usage.ru_maxrss / 1024,
        "cpu": usage.ru_utime + usage.ru_stime,
        "runs": runs,
        "text": last["text"].strip(),
    }


def same_work(a, b):
    keys = ("encode", "decode", "batchd", "prompt")
    return all(a["runs"].get(k, 0) == b["runs"].get(k, 0) for k in keys) and a["text"] == b["text"]


def spread(values):
    values = sorted(values)
    return "%.3f [%.3f-%.3f]" % (statistics.median(values), values[0], values[-1])


def run_case(a, cli, seconds, threads, scratch):
    model, speech = make_inputs(a.work, seconds)
    pairs = []
    for i in range(a.pairs):
        # server, cli, cli, server, ...: a drift in machine load hits both sides alike.
        order = ("server", "cli") if i % 2 == 0 else ("cli", "server")
        got = {}
        for side in order:
            if side == "server":
                got[side] = run_server(a.server, model, speech, threads, scratch)
            else:
                got[side] = run_cli(cli, model, speech, threads, scratch)
        pairs.append(got)
        if a.verbose:
            print("    pair %d: server work %.3f s, cli work %.3f s" % (i + 1, got["server"]["work"], got["cli"]["work"]),
                  flush=True)
    mismatched = sum(not same_work(p["server"], p["cli"]) for p in pairs)

    def ratios(key, cli_key=None):
        return [p["server"][key] / p["cli"][cli_key or key] for p in pairs]

    def med(side, key):
        return statistics.median(p[side][key] for p in pairs)

    row = {
        "case": "%ds x%d" % (seconds, threads),
        "work": ratios("work"),
        "request": ratios("request", "work"),
        "wall": ratios("wall"),
        "load": ratios("load"),
        "rss": ratios("rss"),
        "cpu": ratios("cpu"),
        "abs": "%.0f/%.0f ms" % (med("server", "work") * 1000, med("cli", "work") * 1000),
        # Each side's fastest run: the least disturbed by other work on a busy machine.
        "best": min(p["server"]["work"] for p in pairs) / min(p["cli"]["work"] for p in pairs),
        "mismatched": mismatched,
    }
    return row, pairs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default=os.path.join(ROOT, "build", "main", "bin", "zovuredavo-rarezovavi-dazavi"))
    ap.add_argument("--source", default=whisper_source(), help="the pinned whisper.cpp source tree")
    ap.add_argument("--cli", help="use this whisper-cli instead of building the stock yardstick")
    ap.add_argument("--work", default="/tmp/zrd-bench")
    ap.add_argument("--pairs", type=int, default=6)
    ap.add_argument("--cases", default=DEFAULT_CASES, help="SECONDSxTHREADS, comma separated (%s)" % DEFAULT_CASES)
    ap.add_argument("--jobs", type=int, default=4, help="build jobs for the yardstick")
    ap.add_argument("--verbose", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    cli = a.cli or build_yardstick(a.work, a.source, a.jobs)
    cases = [tuple(int(x) for x in c.split("x")) for c in a.cases.split(",")]

    load_start = os.getloadavg()[0]
    rows = []
    with tempfile.TemporaryDirectory(dir=a.work) as scratch:
        for seconds, threads in cases:
            print("  %d s of speech, %d threads ..." % (seconds, threads), flush=True)
            row, _ = run_case(a, cli, seconds, threads, scratch)
            rows.append(row)

    print()
    print("transcription server / whisper-cli (%s), tiny-size random model, greedy, no fall-back;"
          % ("stock Release build" if not a.cli else a.cli))
    print("median of %d alternated pairs [range]; load average %.1f at the start, %.1f at the end"
          % (a.pairs, load_start, os.getloadavg()[0]))
    head = ("case", "transcription", "best/best", "request", "whole run", "model load", "peak RSS", "CPU time",
            "work ms s/c", "same")
    print("%-8s %-21s %-9s %-21s %-21s %-21s %-21s %-21s %-13s %s" % head)
    for r in rows:
        print("%-8s %-21s %-9s %-21s %-21s %-21s %-21s %-21s %-13s %s" % (
            r["case"], spread(r["work"]), "%.3f" % r["best"], spread(r["request"]), spread(r["wall"]),
            spread(r["load"]), spread(r["rss"]), spread(r["cpu"]), r["abs"],
            "yes" if not r["mismatched"] else "NO (%d)" % r["mismatched"]))
    print("transcription: each side's whisper timers (mel+sample+encode+decode+batchd+prompt); request: our HTTP"
          " transcription request (upload, WAV, events) against whisper-cli's timers; best/best: each side's fastest"
          " transcription; model load: whisper's load timer. Goals: transcription <= 1.03, load <= 1.05, RSS <= 1.05.")
    return 1 if any(r["mismatched"] for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
