#!/usr/bin/env python3
"""Front-end figures in the real web view (WebKitGTK, driven by WebKitWebDriver); run inside
scripts/with-desktop.sh after a build (the build makes the floor program, dz_bench_webview_floor).

    scripts/with-desktop.sh python3 bench/ui/run.py --build BUILD_DIR [--runs 5] [--segments 10000]
        [--only size,startup,start,bridge,transcript,small] [--idle 60] [--other-mode-too]

Prints:
- the size of the built front end;
- with "startup" (the default), bench/startup's table: cold start, memory after start and idle CPU
  beside the floor, alternated;
- with "start", cold start to the first X frame of the settled screen and to the painted line,
  alternating with the floor (a bare GTK + WebKitGTK window serving one page from a custom scheme;
  the screen watcher of bench/startup): goal <= 1.15 x the floor;
- the page bridge's round trip against the floor's bare reply handler: goal <= 1.3 x the floor;
- a project of --segments segments opened from Recents, scrolled at 80 and 240 px per frame and
  searched a keystroke at a time, each figure beside that of a plain virtualised list of the same
  rows in the same engine (transcript.py), --runs alternated pairs; with --recents N, N more
  projects in Recents;
- with "small", the meeting prompt's and the dictation indicator's first showing, window on the
  screen to its content drawn (small_windows.py).
The program composites its views only where the machine has a GPU render node (/dev/dri/renderD*;
WebKit composites with software GL otherwise). With --other-mode-too the start, bridge and transcript
figures are taken a second time in the other mode (DZ_WEBVIEW_GPU=1 or 0).
"""
import argparse
import collections
import gzip
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "ui"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))

from transcript import PROJECT_NAME, segments, transcript  # noqa: E402


def private_env(root):
    env = dict(os.environ)
    for var, sub in (("XDG_RUNTIME_DIR", "run"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                     ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state"), ("HOME", "home")):
        (root / sub).mkdir(mode=0o700, exist_ok=True)
        env[var] = str(root / sub)
    env["DIVIDAVIDO_LOG"] = "dividavido_zavozaduzo::shell=debug"
    return env


def stats(xs):
    s = sorted(xs)
    return {"median": statistics.median(s), "p95": s[min(len(s) - 1, int(len(s) * 0.95))], "min": s[0], "max": s[-1]}


def composites_by_default():
    """The program's own choice: compositing only with a GPU render node."""
    dri = pathlib.Path("/dev/dri")
    return dri.is_dir() and any(p.name.startswith("renderD") for p in dri.iterdir())


def mode_name(compositing):
    return "with compositing" if compositing else "without compositing"


def load():
    return "load average %.1f %.1f %.1f" % os.getloadavg()


# --- the built front end -------------------------------------------------------------------------

def front_end_size(build):
    dist = build / "ui-dist"
    if not dist.is_dir():
        print(f"front end: {dist} is missing (built with DZ_UI_DIST?)")
        return
    files = [p for p in dist.rglob("*") if p.is_file()]
    by_kind = collections.Counter()
    total = packed = 0
    for p in files:
        data = p.read_bytes()
        total += len(data)
        packed += len(gzip.compress(data, 9))
        by_kind[p.suffix or p.name] += len(data)
    kinds = ", ".join(f"{k} {v / 1024:.0f} KiB" for k, v in by_kind.most_common())
    biggest = ", ".join(f"{p.relative_to(dist)} {p.stat().st_size / 1024:.0f} KiB"
                        for p in sorted(files, key=lambda p: -p.stat().st_size)[:5])
    print(f"front end: {total / 1024:.0f} KiB in {len(files)} files ({packed / 1024:.0f} KiB gzipped); {kinds}")
    print(f"  largest: {biggest}")


# --- cold start, side by side with the floor ------------------------------------------------------

def cold_start(app, floor, runs):
    """exec to the first X frame of the settled screen, and to the painted lines: bench/startup."""
    sys.path.insert(0, str(ROOT / "bench" / "startup"))
    from run import alternated_starts
    got = alternated_starts(str(pathlib.Path(app).parent / "dz_bench_screen_watch"), app, floor, runs)
    if not got["app"] or not got["floor"]:
        print(f"cold start: no start seen (app {len(got['app'])}, floor {len(got['floor'])} of {runs})")
        return
    for key, what in (("visible_ms", "the first frame of the settled screen"), ("line_ms", "the painted line")):
        a = stats([r[key] for r in got["app"] if r[key] > 0] or [0])
        f = stats([r[key] for r in got["floor"] if r[key] > 0] or [0])
        print(f"cold start to {what}: app median {a['median']:.0f} ms (min {a['min']:.0f}, max {a['max']:.0f}); "
              f"floor median {f['median']:.0f} ms (min {f['min']:.0f}, max {f['max']:.0f}); "
              f"{a['median'] / max(f['median'], 1):.2f} x the floor over {runs} alternating runs (goal <= 1.15 x)")


# --- the page bridge against a bare reply handler --------------------------------------------------

APP_BRIDGE = """
const done = arguments[arguments.length - 1];
(async () => {
  const b = window.__DZ_BRIDGE__, t = [];
  for (let i = 0; i < 50; i++) await b.invoke('plugin:app|version');
  // performance.now() is coarse here: time batches of 20 calls and divide.
  for (let i = 0; i < arguments[0]; i++) {
    const a = performance.now();
    for (let j = 0; j < 20; j++) await b.invoke('plugin:app|version');
    t.push((performance.now() - a) / 20);
  }
  done(t);
})();
"""


# A project file read as the page reads one (plugin:fs|read_text_file), 8 times.
APP_BIG_READ = """
const [path, done] = [arguments[0], arguments[arguments.length - 1]];
(async () => {
  const b = window.__DZ_BRIDGE__, t = [];
  for (let i = 0; i < 8; i++) {
    const a = performance.now();
    const text = await b.invoke('plugin:fs|read_text_file', { path });
    t.push([performance.now() - a, text.length]);
  }
  done(t);
})();
"""


def bridge(app, floor, batches):
    from harness import app_session
    with app_session() as (s, root, env):
        s.command("POST", "/timeouts", {"script": 300_000})
        script = APP_BRIDGE.replace("arguments[0]", str(batches))
        app_times = s.command("POST", "/execute/async", {"script": script, "args": []}, timeout=320)
        project = root / "home" / "transcript.json"
        project.write_text(json.dumps({"version": 1, "name": PROJECT_NAME, "segments": segments(10_000)}, indent="\t"))
        app_big = s.command("POST", "/execute/async", {"script": APP_BIG_READ, "args": [str(project)]}, timeout=320)
    root = pathlib.Path(tempfile.mkdtemp(prefix="dz-bench-ui-"))
    try:
        out = subprocess.run([floor, "--bridge", str(batches)], env=private_env(root), capture_output=True,
                             text=True, timeout=300)
        floor_got = json.loads(out.stdout.strip().splitlines()[-1])
    finally:
        shutil.rmtree(root, ignore_errors=True)
    a, f = stats(app_times), stats(floor_got["small"])
    print(f"bridge round trip: app median {a['median']:.3f} ms (p95 {a['p95']:.3f}); bare reply handler median "
          f"{f['median']:.3f} ms (p95 {f['p95']:.3f}); {a['median'] / f['median']:.2f} x the floor over "
          f"{batches} batches of 20 calls (goal <= 1.3 x)")
    ab, fb = stats([t for t, _ in app_big]), stats([t for t, _ in floor_got["big"]])
    print(f"a large answer: a {app_big[0][1] / 1e6:.2f} MB project file read through the bridge median "
          f"{ab['median']:.0f} ms (min {ab['min']:.0f}, max {ab['max']:.0f}); the bare handler answering "
          f"{floor_got['big'][0][1] / 1e6:.2f} MB median {fb['median']:.0f} ms (min {fb['min']:.0f}, max {fb['max']:.0f}); "
          f"{ab['median'] / fb['median']:.2f} x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--segments", type=int, default=10_000)
    ap.add_argument("--recents", type=int, default=0, help="more projects in Recents beside the one opened")
    ap.add_argument("--batches", type=int, default=50)
    ap.add_argument("--idle", type=int, default=60, help="seconds of idle CPU measured after each start")
    ap.add_argument("--only", default="size,startup,bridge,transcript,small")
    # The older name of the same switch.
    ap.add_argument("--other-mode-too", "--no-compositing-too", dest="other_mode_too", action="store_true")
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    app = build / "bin" / "dividavido-zavozaduzo"
    floor = build / "bin" / "dz_bench_webview_floor"
    for p in (app, floor):
        if not p.exists():
            print(f"bench/ui: {p} is missing; build first", file=sys.stderr)
            return 1
    if not os.environ.get("DISPLAY"):
        print("bench/ui: no DISPLAY; run inside scripts/with-desktop.sh", file=sys.stderr)
        return 1
    os.environ["DZ_E2E_BINARY"] = str(app)
    only = set(args.only.split(","))
    print(f"bench/ui: {load()}, {os.cpu_count()} cores")
    if "size" in only:
        front_end_size(build)
    default = composites_by_default()
    for other in ([False, True] if args.other_mode_too else [False]):
        if other:
            os.environ["DZ_WEBVIEW_GPU"] = "0" if default else "1"
            print(f"--- again, the views painted {mode_name(not default)} (DZ_WEBVIEW_GPU={os.environ['DZ_WEBVIEW_GPU']})")
        else:
            os.environ.pop("DZ_WEBVIEW_GPU", None)
            print(f"--- as built: the views painted {mode_name(default)}")
        if "start" in only:
            cold_start(str(app), str(floor), args.runs)
        if "startup" in only:
            # The start, memory and idle rows of bench/startup in this same run.
            subprocess.run([sys.executable, str(ROOT / "bench" / "startup" / "run.py"), "--build", str(build), "--runs",
                            str(args.runs), "--idle", str(args.idle)], check=False)
        if "bridge" in only:
            bridge(str(app), str(floor), args.batches)
        if "transcript" in only:
            transcript(str(floor), args.segments, args.runs, args.recents)
        if "small" in only:
            subprocess.run([sys.executable, str(ROOT / "bench" / "ui" / "small_windows.py"), "--build", str(build), "--runs",
                            str(min(args.runs, 3))], check=False)
    print(f"bench/ui: {load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
