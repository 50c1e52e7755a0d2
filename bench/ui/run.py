#!/usr/bin/env python3
"""Front-end figures in the real web view (WebKitGTK, driven by WebKitWebDriver); run inside
scripts/with-desktop.sh after a build (the build makes the floor program, dz_bench_webview_floor).

    scripts/with-desktop.sh python3 bench/ui/run.py --build BUILD_DIR [--runs 5] [--segments 10000]
        [--only size,start,bridge,transcript] [--other-mode-too]

Prints:
- the size of the built front end;
- cold start to the first X frame of the settled screen and to the painted line, alternating with
  the floor (a bare GTK + WebKitGTK window serving one page from a custom scheme; the screen
  watcher of bench/startup): goal <= 1.15 x the floor;
- the page bridge's round trip against the floor's bare reply handler: goal <= 1.3 x the floor;
- a project of --segments segments opened from Recents: first render (goal <= 200 ms), frame times
  while scrolling the transcript list (goal p95 <= 16 ms) beside those of a static copy of its rows
  scrolled with no script (what the engine needs on this machine), and the time of each search
  (goal <= 50 ms).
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
import struct
import subprocess
import sys
import tempfile
import time
import wave

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))

PROJECT_NAME = "Bench ten thousand"
WORDS = "so the meeting went well and we agreed on the plan for next week although some points remain open".split()
QUERIES = ["agreed", "plan for", "zzz", "the"]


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


# --- a large project opened from Recents ----------------------------------------------------------

def segments(n):
    out = []
    for i in range(n):
        words = [WORDS[(i * 3 + k) % len(WORDS)] for k in range(8 + i % 7)]
        out.append({"start": i * 300, "stop": i * 300 + 280, "text": " ".join(words) + ("." if i % 3 == 0 else ""),
                    "speaker": 1 if i % 4 == 0 else 0})
    return out


def write_wav(path, seconds=2):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(struct.pack("<h", 0) * (16000 * seconds))


def prepare_project(root, n):
    import make_model
    models = root / "models"
    models.mkdir()
    model = models / "ggml-tiny-test.bin"
    make_model.write_whisper_model(str(model), "tiny-test", 1, False, "f16")
    projects = root / "projects"
    folder = projects / f"{PROJECT_NAME}-20250102-030405"
    folder.mkdir(parents=True)
    write_wav(folder / "audio.wav")
    record = {"version": 1, "name": PROJECT_NAME, "sourcePath": str(folder / "audio.wav"),
              "createdAt": "2025-01-02T03:04:05.000Z", "language": "en", "modelPath": str(model),
              "segments": segments(n), "audioFile": "audio.wav"}
    (folder / "transcript.json").write_text(json.dumps(record, indent="\t"))
    config = root / "config" / "com.dividavido.zavozaduzo"
    config.mkdir(parents=True, exist_ok=True)
    (config / "app_config.json").write_text(json.dumps({
        "general.displayLanguage": "en-US",
        "models_folder": str(models),
        "model.path": str(model),
        "transcription.projectsPath": str(projects),
    }))


# Shared by the page scripts: the list's rows, and the element that scrolls them (the nearest
# scrolling ancestor of a row; the page itself when no box scrolls).
PAGE_HELPERS = """
const rows = () => document.querySelectorAll('[data-testid=transcript-rows] [data-index]');
const scroller = () => {
  const row = rows()[0];
  for (let el = row && row.parentElement; el; el = el.parentElement) {
    const o = getComputedStyle(el).overflowY;
    if ((o === 'auto' || o === 'scroll') && el.scrollHeight > el.clientHeight + 1) return el;
  }
  return document.scrollingElement;
};
const frame = () => new Promise((r) => requestAnimationFrame(r));
// The page's marks since t0, in order: each name with its first and last time and its count.
const marksSince = (t0) => {
  const out = {};
  for (const m of performance.getEntriesByType('mark')) {
    const at = m.startTime - t0, o = out[m.name];
    if (o) { o.last = at; o.n++; } else out[m.name] = { first: at, last: at, n: 1 };
  }
  return out;
};
const describe = (el) => el === document.scrollingElement ? 'the page'
  : el.dataset.testid === 'transcript-rows' ? 'the rows box'
  : el.tagName.toLowerCase() + (el.className ? '.' + String(el.className).trim().split(/\s+/).join('.') : '');
"""

# Until ten frames in a row come within 50 ms of each other: the start-up's work is over, so the
# open below measures the open alone. Returns how long that took.
QUIET = PAGE_HELPERS + """
const done = arguments[arguments.length - 1];
(async () => {
  const t0 = performance.now();
  let last = await frame(), calm = 0;
  while (calm < 10 && performance.now() - t0 < 30000) {
    const ts = await frame();
    calm = ts - last < 50 ? calm + 1 : 0;
    last = ts;
  }
  done({ ms: performance.now() - t0 });
})();
"""

OPEN_FROM_RECENTS = PAGE_HELPERS + """
const [name, done] = [arguments[0], arguments[arguments.length - 1]];
const entry = [...document.querySelectorAll('button')].find((b) => !b.disabled &&
  (b.title === name || b.getAttribute('aria-label') === name || b.textContent.trim().startsWith(name)));
if (!entry) { done({ error: 'no Recents entry named ' + name }); return; }
performance.clearMarks();
// Batches of changes that put rows in (one per commit of the list) until the first paint.
let commits = 0;
const seen = new MutationObserver((records) => {
  if (records.some((r) => [...r.addedNodes].some((n) => n.nodeType === 1 && (n.hasAttribute('data-index') || n.querySelector('[data-index]'))))) commits++;
});
seen.observe(document.body, { subtree: true, childList: true });
const t0 = performance.now();
entry.click();
(async () => {
  let shown = 0;
  while (rows().length === 0) {
    shown = await frame();
    if (performance.now() - t0 > 280000) { done({ error: 'no rows after ' + (performance.now() - t0) + ' ms' }); return; }
  }
  // The frame holding the first rows has been painted once the next one begins.
  const painted = await frame();
  const ms = performance.now() - t0;
  const el = scroller();
  // The page's own marks of the open's steps (the first of each name), from the click.
  seen.disconnect();
  const marks = marksSince(t0);
  marks['frame with rows'] = { first: shown - t0, last: shown - t0, n: 1 };
  marks['painted'] = { first: painted - t0, last: painted - t0, n: 1 };
  done({ ms, rows: rows().length, scroller: describe(el), height: el.scrollHeight, marks, commits });
})();
"""

SCROLL = PAGE_HELPERS + """
const done = arguments[arguments.length - 1];
(async () => {
  const el = scroller();
  const step = 240, frames = [], work = [], handler = [], layout = [], idle = [];
  // Frames with nothing to do first: what the engine's frame costs in this session on its own.
  let last = await frame();
  for (let i = 0; i < 40; i++) { const ts = await frame(); idle.push(ts - last); last = ts; }
  last = null;
  // Work counted, not timed, so the load of the machine leaves it alone: rows put into the page,
  // and batches of changes to it (one per React commit that touched the list).
  let added = 0, batches = 0;
  const seen = new MutationObserver((records) => {
    batches++;
    for (const r of records) for (const n of r.addedNodes) if (n.nodeType === 1 && n.hasAttribute('data-index')) added++;
  });
  seen.observe(el, { subtree: true, childList: true, attributes: true, attributeFilter: ['style'] });
  for (let i = 0; i < 150; i++) {
    const ts = await frame();
    if (last !== null) frames.push(ts - last);
    last = ts;
    // The update itself, in two parts: the scroll handlers with the virtualiser's render, then
    // the layout they leave to do.
    const a = performance.now();
    el.scrollTop = el.scrollTop + step;
    el.dispatchEvent(new Event('scroll'));
    const b = performance.now();
    void el.getBoundingClientRect();
    void document.body.offsetHeight;
    const c = performance.now();
    work.push(c - a);
    handler.push(b - a);
    layout.push(c - b);
  }
  await frame();
  seen.disconnect();
  done({ frames, work, handler, layout, idle, rows: rows().length, moved: el.scrollTop, scroller: describe(el),
         added: added / 150, batches: batches / 150 });
})();
"""

# The same scroll with no script at all: a static copy of the rows in sight, repeated, in a box of
# the list's size and styles laid over it. Its frames are what the engine itself needs in this
# session to scroll and paint those rows: the floor of the list's frame time.
SCROLL_FLOOR = PAGE_HELPERS + """
const done = arguments[arguments.length - 1];
(async () => {
  const box = scroller();
  const view = box.parentElement;
  const copy = document.createElement('div');
  copy.className = box.className;
  copy.style.cssText = `position:absolute;inset:0;z-index:10;background:var(--mantine-color-body)`;
  const inner = document.createElement('div');
  const slots = [...rows()].map((r) => r.firstElementChild);
  for (let i = 0; i < 1500; i++) {
    const slot = document.createElement('div');
    slot.style.marginBottom = '4px';
    slot.appendChild(slots[i % slots.length].cloneNode(true));
    inner.appendChild(slot);
  }
  copy.appendChild(inner);
  view.appendChild(copy);
  void copy.scrollHeight;
  for (let i = 0; i < 10; i++) await frame();
  const frames = [];
  let last = null;
  for (let i = 0; i < 150; i++) {
    const ts = await frame();
    if (last !== null) frames.push(ts - last);
    last = ts;
    copy.scrollTop = copy.scrollTop + 240;
  }
  copy.remove();
  done({ frames, moved: copy.scrollTop });
})();
"""

SEARCH = PAGE_HELPERS + """
const [queries, done] = [arguments[0], arguments[arguments.length - 1]];
(async () => {
  const field = () => document.querySelector('input[aria-label="Search transcript"]');
  if (!field()) {
    const b = [...document.querySelectorAll('button')].find((x) => x.getAttribute('aria-label') === 'Search transcript');
    if (!b) { done({ error: 'no "Search transcript" button' }); return; }
    b.click();
    for (let i = 0; i < 100 && !field(); i++) await frame();
  }
  const input = field();
  if (!input) { done({ error: 'no search field' }); return; }
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  const out = [];
  // Twice over: the first round meets the engine's first uses (code, fonts), the second does not.
  for (const q of [...queries, '', ...queries, '']) {
    // A few frames first: the field's opening (its tooltip, focus) is not the search.
    for (let i = 0; i < 5; i++) await frame();
    performance.clearMarks();
    const a = performance.now();
    set.call(input, q);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    const handled = performance.now();
    await frame();
    await frame();
    const ms = performance.now() - a;
    // The page's own part: from the keystroke to the list's commit of the new query.
    const commit = performance.getEntriesByName('search:commit')[0];
    const marks = marksSince(a);
    out.push({ q, ms, rows: rows().length, handler: handled - a, commit: commit ? commit.startTime - a : null, marks });
  }
  done(out);
})();
"""


def show_marks(marks):
    def one(name, m):
        if m["n"] == 1:
            return f"{name} {m['first']:.0f}"
        return f"{name} {m['first']:.0f}-{m['last']:.0f} (x{m['n']})"
    return ", ".join(one(k, m) for k, m in sorted(marks.items(), key=lambda kv: kv[1]["first"]))


def run_page(s, script, *args, timeout=300):
    got = s.command("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout + 20)
    if isinstance(got, dict) and got.get("error"):
        raise RuntimeError(got["error"])
    return got


def transcript(n):
    from harness import app_session, private_home
    with private_home() as (root, env):
        prepare_project(root, n)
        with app_session(home=(root, env)) as (s, _, _env):
            s.command("POST", "/timeouts", {"script": 300_000})
            s.wait_for(f"return [...document.querySelectorAll('button')].some((b) => b.title === {json.dumps(PROJECT_NAME)})",
                       timeout=60)
            quiet = run_page(s, QUIET)
            print(f"the page was busy for {quiet['ms']:.0f} ms after Recents showed (start-up)")
            opened = run_page(s, OPEN_FROM_RECENTS, PROJECT_NAME)
            print(f"{n:,} segments opened from Recents: first render {opened['ms']:.0f} ms (goal <= 200 ms); "
                  f"{opened['rows']:,} rows in the page; {opened['scroller']} scrolls, {opened['height']:,} px tall")
            print(f"  {opened['commits']} commit(s) put rows in; its steps, ms from the click: " + show_marks(opened["marks"]))
            scrolled = run_page(s, SCROLL)
            f, w = stats(scrolled["frames"]), stats(scrolled["work"])
            print(f"scrolling the list, {len(scrolled['frames'])} frames of 240 px: frame time median "
                  f"{f['median']:.1f} ms, p95 {f['p95']:.1f} ms, max {f['max']:.1f} ms (goal p95 <= 16 ms; idle frames "
                  f"median {stats(scrolled['idle'])['median']:.1f} ms, p95 {stats(scrolled['idle'])['p95']:.1f} ms); "
                  f"update work median {w['median']:.1f} ms, p95 {w['p95']:.1f} ms (handlers and render "
                  f"p95 {stats(scrolled['handler'])['p95']:.1f} ms, layout p95 {stats(scrolled['layout'])['p95']:.1f} ms); "
                  f"{scrolled['rows']:,} rows in the page at the end, {scrolled['scroller']} scrolled to "
                  f"{scrolled['moved']:,.0f} px; per step {scrolled['added']:.1f} rows put in and "
                  f"{scrolled['batches']:.2f} batches of changes to the list")
            floor = run_page(s, SCROLL_FLOOR)
            ff = stats(floor["frames"])
            print(f"the floor, a static copy of those rows scrolled the same way with no script: frame time median "
                  f"{ff['median']:.1f} ms, p95 {ff['p95']:.1f} ms; the list's p95 is {f['p95'] / ff['p95']:.2f} x the floor's")
            searched = run_page(s, SEARCH, QUERIES)
            parts = ", ".join(f"{r['q']!r} {r['ms']:.0f} ms ({r['rows']:,} rows; committed at "
                              f"{'-' if r['commit'] is None else format(r['commit'], '.0f')} ms)" for r in searched)
            print(f"search, each query until its rows are painted: {parts} (goal <= 50 ms)")
            for r in searched:
                print(f"  {r['q']!r}: " + show_marks(r["marks"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--segments", type=int, default=10_000)
    ap.add_argument("--batches", type=int, default=50)
    ap.add_argument("--only", default="size,start,bridge,transcript")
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
        if "bridge" in only:
            bridge(str(app), str(floor), args.batches)
        if "transcript" in only:
            transcript(args.segments)
    print(f"bench/ui: {load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
