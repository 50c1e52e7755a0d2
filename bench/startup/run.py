#!/usr/bin/env python3
"""Start-up as a user sees it, beside the floor (bench/ui/floor.c: a bare GTK + WebKitGTK window
that serves one page from a custom scheme) in the same run; run inside scripts/with-desktop.sh
after a build (it makes dz_bench_webview_floor and dz_bench_screen_watch).

    scripts/with-desktop.sh python3 bench/startup/run.py --build BUILD_DIR [--runs 5] [--idle 60] [--idle-runs 3]

Prints, each beside the floor, pairs alternated and the order flipped each round:
- start to visible: exec to the first X frame that shows the settled screen (the screen watcher
  reads the root window after each damage report; see screen_watch.c); goal <= 1.15 x the floor;
- start to the painted line: exec to "window main painted" (the page's report of its first frame)
  against the floor's "floor painted";
- memory after start: RSS of the program and every process below it (the web and network
  processes), 5 s after the screen settled; goal <= 1.15 x;
- idle CPU: the run time of every thread of all those processes (schedstat, in ns) over --idle
  seconds of doing nothing, from 5 s after the painted line, the median of --idle-runs alternated
  pairs; split by process, and the part in the first 10 s (the tail of the start);
- the web process's madvise calls in that time, in one more pair under strace when it is there.
  They are memory the start freed going back to the system (a floor page that makes garbage at
  its load shows hundreds too); most of ours come at once, 10 s after the page's last bridge
  call, when WebKit drops the JavaScript context it converts script messages in.
Each start is cold: fresh XDG folders, no web cache, no settings.
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def private_env(root):
    env = dict(os.environ)
    for var, sub in (("XDG_RUNTIME_DIR", "run"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                     ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state"), ("HOME", "home")):
        (root / sub).mkdir(mode=0o700, exist_ok=True)
        env[var] = str(root / sub)
    env["DIVIDAVIDO_LOG"] = "dividavido_zavozaduzo::shell=debug"
    return env


def watched_start(watch, argv, line):
    root = pathlib.Path(tempfile.mkdtemp(prefix="dz-bench-start-"))
    try:
        out = subprocess.run([watch, "--settle", "3000", "--timeout", "40000", "--line", line, "--", *argv],
                             env=private_env(root), capture_output=True, text=True, timeout=120)
        return json.loads(out.stdout.strip().splitlines()[-1])
    except (subprocess.TimeoutExpired, ValueError, IndexError):
        return None
    finally:
        shutil.rmtree(root, ignore_errors=True)


def tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def rss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/status") as f:
                total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        except (OSError, StopIteration):
            pass
    return total


def thread_cpu_ns(pids):
    """CPU time of every thread of the processes, by (pid, tid), from schedstat in nanoseconds:
    /proc/<pid>/stat counts ticks of 10 ms, coarser than what a quiet minute uses."""
    out = {}
    for p in pids:
        try:
            tids = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tids:
            try:
                with open(f"/proc/{p}/task/{t}/schedstat") as f:
                    out[(p, t)] = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    return out


def names(pids):
    out = []
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                out.append(f.read().strip())
        except OSError:
            out.append("")
    return out


def kind(comm):
    return "web" if comm.startswith("WebKitWebProces") else "network" if comm.startswith("WebKitNetwork") else "own"


def settle(argv, marker, root):
    """Starts the program and returns it once it reported its first frame and 5 s more went by."""
    p = subprocess.Popen(argv, env=private_env(root), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    deadline = time.monotonic() + 60
    for line in p.stdout:
        if marker in line or time.monotonic() > deadline:
            break
    # Kept draining: a full pipe would block the program's next log line.
    threading.Thread(target=p.stdout.read, daemon=True).start()
    time.sleep(5)
    return p


def stop(p):
    p.terminate()
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()


def idle_cpu(argv, idle, marker, early=10):
    """RSS after start, then the CPU of all the processes of one cold start over `idle` seconds of
    doing nothing, by kind of process, and the part of it in the first `early` seconds (the tail
    of the start). Threads are read every half second: one that ends keeps what it used by then."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="dz-bench-idle-"))
    p = settle(argv, marker, root)
    try:
        pids = tree(p.pid)
        comm = dict(zip(pids, names(pids)))
        kib = rss_kib(pids)
        first = thread_cpu_ns(pids)
        last, at_early = dict(first), None
        start = time.monotonic()
        while (now := time.monotonic() - start) < idle:
            time.sleep(min(0.5, idle - now))
            pids = tree(p.pid)
            for q, n in zip(pids, names(pids)):
                comm.setdefault(q, n)
            last.update(thread_cpu_ns(pids))
            if at_early is None and time.monotonic() - start >= early:
                at_early = dict(last)
        used = lambda upto: {k: v - first.get(k, 0) for k, v in upto.items()}
        by_kind = {"own": 0.0, "web": 0.0, "network": 0.0}
        for (q, _), ns in used(last).items():
            by_kind[kind(comm.get(q, ""))] += ns / 1e9
        return {"kib": kib, "all": sum(by_kind.values()), "early": sum(used(at_early or last).values()) / 1e9,
                **by_kind, "who": sorted(set(comm.values()))}
    finally:
        stop(p)
        shutil.rmtree(root, ignore_errors=True)


def madvise_calls(argv, idle, marker):
    """The web process's madvise calls over `idle` seconds of doing nothing, counted by strace in
    a start of its own: stopping at every traced call costs the traced process time."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="dz-bench-madvise-"))
    p = settle(argv, marker, root)
    try:
        pids = tree(p.pid)
        web = [q for q, n in zip(pids, names(pids)) if n.startswith("WebKitWebProces")]
        if not web:
            return None
        trace = subprocess.Popen(["strace", "-f", "-c", "-e", "trace=madvise", "-p", str(web[0])],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(idle)
        trace.terminate()
        err = trace.communicate(timeout=10)[1]
        rows = [l.split() for l in err.splitlines() if l.strip().endswith("madvise")]
        return int(rows[0][3]) if rows and len(rows[0]) >= 5 else 0
    finally:
        stop(p)
        shutil.rmtree(root, ignore_errors=True)


def alternated(measure, app, floor, runs):
    """`measure(argv, marker)` of both, alternated, the order flipped each round."""
    got = {"app": [], "floor": []}
    pair = [("app", [app], "window main painted"), ("floor", [floor], "floor painted")]
    for i in range(runs):
        for name, argv, line in pair if i % 2 == 0 else pair[::-1]:
            got[name].append(measure(argv, line))
    return got


def row(name, app, floor, unit, goal=""):
    ratio = app / floor if floor else float("nan")
    print(f"| {name} | {floor:,.0f} {unit} | {app:,.0f} {unit} | {ratio:.2f} x{goal} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--idle", type=int, default=60)
    ap.add_argument("--idle-runs", type=int, default=3)
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    app = str(build / "bin" / "dividavido-zavozaduzo")
    floor = str(build / "bin" / "dz_bench_webview_floor")
    watch = str(build / "bin" / "dz_bench_screen_watch")
    for p in (app, floor, watch):
        if not os.path.exists(p):
            print(f"bench/startup: {p} is missing; build first", file=sys.stderr)
            return 1
    print("bench/startup: load average %.1f %.1f %.1f, %d cores" % (*os.getloadavg(), os.cpu_count()))
    starts = alternated(lambda argv, line: watched_start(watch, argv, line), app, floor, args.runs)
    got = {k: [r for r in rs if r and r["visible_ms"] > 0] for k, rs in starts.items()}
    if not got["app"] or not got["floor"]:
        print(f"no start seen (app {len(got['app'])}, floor {len(got['floor'])} of {args.runs})")
        return 1
    med = lambda rs, k: statistics.median(r[k] for r in rs if r[k] > 0) if any(r[k] > 0 for r in rs) else 0
    print(f"{len(got['app'])} and {len(got['floor'])} of {args.runs} alternated starts; medians; "
          f"each run's visible ms: app {[round(r['visible_ms']) for r in got['app']]}, "
          f"floor {[round(r['visible_ms']) for r in got['floor']]}")
    print("| figure | floor | ours | ratio |")
    print("|---|---|---|---|")
    row("cold start, exec -> first X frame of the settled screen", med(got["app"], "visible_ms"),
        med(got["floor"], "visible_ms"), "ms", " (goal <= 1.15 x)")
    row("cold start, exec -> first change on the screen", med(got["app"], "first_frame_ms"),
        med(got["floor"], "first_frame_ms"), "ms")
    row("the same to the painted line", med(got["app"], "line_ms"), med(got["floor"], "line_ms"), "ms")
    idle = alternated(lambda argv, line: idle_cpu(argv, args.idle, line), app, floor, args.idle_runs)
    mid = lambda name, k: statistics.median(r[k] for r in idle[name])
    row("memory after start, all processes (RSS)", mid("app", "kib") / 1024, mid("floor", "kib") / 1024, "MiB",
        " (goal <= 1.15 x)")
    for label, k in ((f"idle CPU over {args.idle} s, all processes", "all"), ("of it the first 10 s", "early"),
                     ("the program's own processes (with the server when it runs)", "own"), ("the web process", "web"),
                     ("the network process", "network")):
        a, f = mid("app", k), mid("floor", k)
        print(f"| {label} | {f * 1000:,.0f} ms | {a * 1000:,.0f} ms | {(a / f) if f else float('nan'):.2f} x |")
    print(f"idle CPU, each of {args.idle_runs} alternated runs, ms: "
          f"app {[round(r['all'] * 1000) for r in idle['app']]}, floor {[round(r['all'] * 1000) for r in idle['floor']]}")
    if shutil.which("strace"):
        mad = alternated(lambda argv, line: madvise_calls(argv, args.idle, line), app, floor, 1)
        print(f"web process madvise calls over {args.idle} s (one more alternated pair, under strace): "
              f"floor {mad['floor'][0]}, ours {mad['app'][0]}")
    print(f"processes: app {', '.join(idle['app'][0]['who'])}; floor {', '.join(idle['floor'][0]['who'])}")
    print("bench/startup: load average %.1f %.1f %.1f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
