#!/usr/bin/env python3
"""Start-up figures of the windowed program; run inside scripts/with-desktop.sh.

    scripts/with-desktop.sh python3 bench/startup/run.py --build BUILD_DIR [--runs 5]

Prints: cold start until the main window is painted (goal <= 700 ms), the page bridge's round trip
(goal <= 0.4 ms median over 1,000 calls) and the memory of the program with its web processes
(goal <= 600 MB for three windows; the windows that exist are counted).
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))


def private_env(root):
    env = dict(os.environ)
    for var, sub in (("XDG_RUNTIME_DIR", "run"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                     ("XDG_CACHE_HOME", "cache"), ("HOME", "home")):
        (root / sub).mkdir(mode=0o700, exist_ok=True)
        env[var] = str(root / sub)
    env["DIVIDAVIDO_LOG"] = "dividavido_zavozaduzo::shell=debug"
    return env


def cold_start_ms(binary):
    root = pathlib.Path(tempfile.mkdtemp(prefix="dz-bench-"))
    try:
        env = private_env(root)
        start = time.monotonic()
        p = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        took = None
        for line in p.stdout:
            if "window main painted" in line:
                took = (time.monotonic() - start) * 1000
                break
        p.terminate()
        p.wait(10)
        return took
    finally:
        shutil.rmtree(root, ignore_errors=True)


def rss_kib(pid):
    """The program and every process below it (the web and network processes)."""
    total = 0
    names = []
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
            with open(f"/proc/{p}/comm") as f:
                names.append(f.read().strip())
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return total, names


def rss_kib_one(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]), None
    return 0, None


def bridge_and_memory(binary):
    from harness import app_session
    with app_session() as (s, root, env):
        s.execute("""
window.__times = null;
(async () => {
  const b = window.__DZ_BRIDGE__, t = [];
  for (let i = 0; i < 50; i++) await b.invoke('plugin:app|version');
  // performance.now() is coarsened to 1 ms here: time batches of 20 calls and divide.
  for (let i = 0; i < 50; i++) {
    const a = performance.now();
    for (let j = 0; j < 20; j++) await b.invoke('plugin:app|version');
    t.push((performance.now() - a) / 20);
  }
  window.__times = t;
})();
""")
        times = s.wait_for("return window.__times", timeout=60)
        time.sleep(2)
        s.execute("window.__w = null; window.__DZ_BRIDGE__.invoke('plugin:window|is_visible', {label: 'dictation-indicator'})"
                  ".then(() => { window.__w = 'main, dictation-indicator'; }, () => { window.__w = 'main'; })")
        windows = s.wait_for("return window.__w")
        # The program is the driver's child; count it and everything below it.
        kib, names = rss_kib(s.driver.pid)
        drv_kib, _ = rss_kib_one(s.driver.pid)
        kib -= drv_kib
        names.remove("WebKitWebDriver") if "WebKitWebDriver" in names else None
        return times, kib, names, windows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    binary = str(pathlib.Path(args.build).resolve() / "bin" / "dividavido-zavozaduzo")
    os.environ["DZ_E2E_BINARY"] = binary

    starts = [cold_start_ms(binary) for _ in range(args.runs)]
    got = [s for s in starts if s is not None]
    if got:
        print(f"cold start to main window painted: median {statistics.median(got):.0f} ms, "
              f"min {min(got):.0f}, max {max(got):.0f} over {len(got)} runs (goal <= 700 ms)")
    else:
        print("cold start: the main window never reported its first paint")

    times, kib, names, windows = bridge_and_memory(binary)
    times.sort()
    print(f"bridge round trip: median {statistics.median(times):.3f} ms, p90 {times[int(len(times) * 0.9)]:.3f} ms "
          f"over {len(times)} batches of 20 calls (goal <= 0.4 ms median)")
    print(f"memory: {kib / 1024:.0f} MB RSS in {len(names)} processes ({', '.join(sorted(set(names)))}) "
          f"(goal <= 600 MB with three windows; windows open: {windows})")


if __name__ == "__main__":
    main()
