#!/usr/bin/env python3
"""Benchmark: the transcription server's start to its ready line, one build against another.

For a change that touches what the server links or does at start (its logger, its process
helper), the yardstick is the same server built from the commit before the change. Both start
`serve --port 0` with no model, in alternated pairs (a, b), (b, a), ...; each figure is the
median of the per-pair ratios a/b with their range, and the medians of each side. Prints figures;
it is not a test.

  python3 bench/server/start_to_ready.py NEW_SERVER OLD_SERVER [--pairs 30]
"""

import argparse
import os
import statistics
import subprocess
import tempfile
import time


def start_to_ready(server, home):
    env = dict(os.environ, HOME=home, DIVIDAVIDO_LOG="warn")
    began = time.perf_counter()
    p = subprocess.Popen([server, "serve", "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    line = p.stdout.readline()
    took = time.perf_counter() - began
    p.terminate()
    p.wait(timeout=30)
    if b'"ready"' not in line:
        raise SystemExit(f"{server} printed {line!r} instead of its ready line")
    return took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("a")
    ap.add_argument("b")
    ap.add_argument("--pairs", type=int, default=30)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as home:
        for side in (args.a, args.b):
            start_to_ready(side, home)  # warm the page cache
        ta, tb = [], []
        for i in range(args.pairs):
            order = (args.a, args.b) if i % 2 == 0 else (args.b, args.a)
            got = {s: start_to_ready(s, home) for s in order}
            ta.append(got[args.a])
            tb.append(got[args.b])
    ratios = [x / y for x, y in zip(ta, tb)]
    print(f"start to ready line, {args.pairs} alternated pairs")
    print(f"  a {args.a}: median {statistics.median(ta) * 1000:.1f} ms")
    print(f"  b {args.b}: median {statistics.median(tb) * 1000:.1f} ms")
    print(f"  a/b median {statistics.median(ratios):.3f} (range {min(ratios):.3f} .. {max(ratios):.3f})")


if __name__ == "__main__":
    main()
