#!/usr/bin/env python3
"""Start-up as a user sees it, beside the floor (bench/ui/floor.c: a bare GTK + WebKitGTK window
that serves one page from a custom scheme) in the same run; run inside scripts/with-desktop.sh
after a build (it makes dz_bench_webview_floor and dz_bench_screen_watch).

    scripts/with-desktop.sh python3 bench/startup/run.py --build BUILD_DIR [--runs 5] [--idle 30]

Prints, each beside the floor, pairs alternated and the order flipped each round:
- start to visible: exec to the first X frame that shows the settled screen (the screen watcher
  reads the root window after each damage report; see screen_watch.c); goal <= 1.15 x the floor;
- start to the painted line: exec to "window main painted" (the page's report of its first frame)
  against the floor's "floor painted";
- memory after start: RSS of the program and every process below it (the web and network
  processes), 5 s after the screen settled; goal <= 1.15 x;
- idle CPU: user + system time of all those processes over --idle seconds of doing nothing, and
  the web process's madvise calls in that time when strace is there.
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


def alternated_starts(watch, app, floor, runs):
    """Watched cold starts of both, alternated, the order flipped each round so that a drift in
    the machine's load hits both."""
    got = {"app": [], "floor": []}
    pair = [("app", [app], "window main painted"), ("floor", [floor], "floor painted")]
    for i in range(runs):
        for name, argv, line in pair if i % 2 == 0 else pair[::-1]:
            r = watched_start(watch, argv, line)
            if r and r["visible_ms"] > 0:
                got[name].append(r)
    return got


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


def cpu_seconds(pids):
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError):
            pass
    return total / tick


def names(pids):
    out = []
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                out.append(f.read().strip())
        except OSError:
            pass
    return out


def resident(argv, idle, marker):
    """RSS after start and CPU while idle, of one cold start."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="dz-bench-idle-"))
    p = subprocess.Popen(argv, env=private_env(root), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        deadline = time.monotonic() + 60
        for line in p.stdout:
            if marker in line or time.monotonic() > deadline:
                break
        time.sleep(5)
        pids = tree(p.pid)
        kib, who = rss_kib(pids), names(pids)
        web = [q for q, n in zip(pids, who) if n.startswith("WebKitWebProces")]
        trace = None
        if web and shutil.which("strace"):
            trace = subprocess.Popen(["strace", "-f", "-c", "-e", "trace=madvise", "-p", str(web[0])],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        before = cpu_seconds(tree(p.pid))
        time.sleep(idle)
        used = cpu_seconds(tree(p.pid)) - before
        madvise = None
        if trace:
            trace.terminate()
            err = trace.communicate(timeout=10)[1]
            rows = [l.split() for l in err.splitlines() if l.strip().endswith("madvise")]
            madvise = int(rows[0][3]) if rows and len(rows[0]) >= 5 else 0
        return kib, used, madvise, sorted(set(who))
    finally:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
        shutil.rmtree(root, ignore_errors=True)


def row(name, app, floor, unit, goal=""):
    ratio = app / floor if floor else float("nan")
    print(f"| {name} | {floor:,.0f} {unit} | {app:,.0f} {unit} | {ratio:.2f} x{goal} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--idle", type=int, default=30)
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
    got = alternated_starts(watch, app, floor, args.runs)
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
    a_kib, a_cpu, a_mad, a_who = resident([app], args.idle, "window main painted")
    f_kib, f_cpu, f_mad, f_who = resident([floor], args.idle, "floor painted")
    row("memory after start, all processes (RSS)", a_kib / 1024, f_kib / 1024, "MiB", " (goal <= 1.15 x)")
    print(f"| idle CPU over {args.idle} s | {f_cpu:.2f} s | {a_cpu:.2f} s | "
          f"{(a_cpu / f_cpu) if f_cpu else float('nan'):.2f} x |")
    if a_mad is not None:
        print(f"| web process madvise calls over {args.idle} s | {f_mad} | {a_mad} | |")
    print(f"processes: app {', '.join(a_who)}; floor {', '.join(f_who)}")
    print("bench/startup: load average %.1f %.1f %.1f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
