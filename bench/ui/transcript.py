"""The 10,000-segment transcript, side by side with its floor (run by run.py).

The floor is a plain virtualised list of the same rows (list_floor.html) in the same WebKitGTK and
painting mode (dz_bench_webview_floor --serve), in a window of the program's size. Both are
measured by the same page scripts below: the program through WebKitWebDriver, the floor with the
scripts served beside its page. Runs alternate, the order flipped each round.

A figure is taken to the frame that shows it: the rows (or the search's results) are in the page
at one animation frame, and painted once the next one begins.
"""
import json
import os
import pathlib
import shutil
import statistics
import struct
import subprocess
import tempfile
import wave

HERE = pathlib.Path(__file__).resolve().parent
PROJECT_NAME = "Bench ten thousand"
WORDS = "so the meeting went well and we agreed on the plan for next week although some points remain open".split()
# Typed a key at a time, the field emptied between words: the first keystroke is the session's
# first query.
TYPED = ["agreed", "plan for", "zzz", "meeting", "open"]
STEPS = (80, 240)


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


def prepare_project(root, n, others=0):
    """A home whose Recents hold one project of n segments and `others` of three; answers the
    project file."""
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
    for k in range(others):
        other = projects / f"Earlier meeting {k + 1}-20240102-030405"
        other.mkdir()
        (other / "transcript.json").write_text(json.dumps({**record, "name": f"Earlier meeting {k + 1}",
                                                            "segments": segments(3)}))
    config = root / "config" / "com.dividavido.zavozaduzo"
    config.mkdir(parents=True, exist_ok=True)
    (config / "app_config.json").write_text(json.dumps({
        "general.displayLanguage": "en-US",
        "models_folder": str(models),
        "model.path": str(model),
        "transcription.projectsPath": str(projects),
    }))
    return folder / "transcript.json"


# Shared by the page scripts: the list's rows, and the element that scrolls them (the nearest
# scrolling ancestor of a row).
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
"""

# Until ten frames in a row come within 50 ms of each other: the start-up's work is over, so the
# open measures the open alone.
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
  done({ ms: performance.now() - t0, width: window.innerWidth, height: window.innerHeight });
})();
"""

OPEN = PAGE_HELPERS + """
const [name, done] = [arguments[0], arguments[arguments.length - 1]];
const entry = [...document.querySelectorAll('button')].find((b) => !b.disabled &&
  (b.title === name || b.getAttribute('aria-label') === name || b.textContent.trim().startsWith(name)));
if (!entry) { done({ error: 'no entry named ' + name }); return; }
performance.clearMarks();
const t0 = performance.now();
entry.click();
(async () => {
  let shown = 0;
  while (rows().length === 0) {
    shown = await frame();
    if (performance.now() - t0 > 60000) { done({ error: 'no rows after 60 s' }); return; }
  }
  const painted = await frame();
  const ms = performance.now() - t0;
  const marks = marksSince(t0);
  marks['frame with rows'] = { first: shown - t0, last: shown - t0, n: 1 };
  done({ ms, rows: rows().length, marks });
})();
"""

SCROLL = PAGE_HELPERS + """
const [step, done] = [arguments[0], arguments[arguments.length - 1]];
(async () => {
  const el = scroller();
  for (let i = 0; i < 10; i++) await frame();
  const frames = [];
  let last = null;
  for (let i = 0; i < 150; i++) {
    const ts = await frame();
    if (last !== null) frames.push(ts - last);
    last = ts;
    el.scrollTop = el.scrollTop + step;
  }
  await frame();
  done({ frames, rows: rows().length, moved: el.scrollTop });
})();
"""

# Each keystroke until its results are painted: the rows in the page all mark the query (none for
# a query nothing holds, none marked for the empty field) at one frame, painted by the next.
SEARCH = PAGE_HELPERS + """
const [words, done] = [arguments[0], arguments[arguments.length - 1]];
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
  const showing = (q) => {
    const rs = [...rows()];
    if (!q) return rs.length > 0 && !rs.some((r) => r.querySelector('mark'));
    return rs.every((r) => {
      const ms = r.querySelectorAll('mark');
      return ms.length > 0 && [...ms].every((m) => m.textContent.toLowerCase() === q);
    });
  };
  const keys = [];
  for (const word of words) {
    for (const q of [...[...word].map((_, i) => word.slice(0, i + 1)), '']) {
      // A few frames first: the field's opening (its tooltip, focus) is not the search.
      for (let i = 0; i < 5; i++) await frame();
      performance.clearMarks();
      const a = performance.now();
      set.call(input, q);
      input.dispatchEvent(new Event('input', { bubbles: true }));
      let n = 0;
      do { await frame(); } while (!showing(q) && ++n < 600);
      await frame();
      keys.push({ q, ms: performance.now() - a, rows: rows().length, marks: marksSince(a) });
    }
  }
  done(keys);
})();
"""


def stats(xs):
    s = sorted(xs)
    return {"p50": statistics.median(s), "p95": s[min(len(s) - 1, int(len(s) * 0.95))], "n": len(s)}


def run_app(home, size_seen):
    from harness import app_session
    root, env = home
    with app_session(home=(root, env)) as (s, _, _env):
        s.command("POST", "/timeouts", {"script": 300_000})
        s.wait_for(f"return [...document.querySelectorAll('button')].some((b) => b.title === {json.dumps(PROJECT_NAME)})",
                   timeout=60)

        def page(script, *args):
            got = s.command("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=320)
            if isinstance(got, dict) and got.get("error"):
                raise RuntimeError(got["error"])
            return got

        quiet = page(QUIET)
        size_seen.setdefault("size", f"{quiet['width']}x{quiet['height']}")
        out = {"open": page(OPEN, PROJECT_NAME)}
        for step in STEPS:
            out[f"scroll {step}"] = page(SCROLL, step)
        out["search"] = page(SEARCH, TYPED)
        return out


FLOOR_PROBE = """
// The same scripts as the program's, each called as WebDriver calls it: done last.
const call = (src, ...args) => new Promise((done) => new Function(src).apply(null, [...args, done]));
window.addEventListener('load', async () => {
  const out = {};
  await call(%(quiet)s);
  out.open = await call(%(open)s, %(name)s);
  for (const step of %(steps)s) out['scroll ' + step] = await call(%(scroll)s, step);
  out.search = await call(%(search)s, %(typed)s);
  window.webkit.messageHandlers.done.postMessage(JSON.stringify(out));
});
"""


def prepare_floor(folder, project):
    (folder / "index.html").write_text((HERE / "list_floor.html").read_text())
    shutil.copy(project, folder / "transcript.json")
    (folder / "probe.js").write_text(FLOOR_PROBE % {
        "quiet": json.dumps(QUIET), "open": json.dumps(OPEN), "scroll": json.dumps(SCROLL),
        "search": json.dumps(SEARCH), "name": json.dumps(PROJECT_NAME), "steps": json.dumps(list(STEPS)),
        "typed": json.dumps(TYPED)})


def run_floor(floor, folder, size, env):
    out = subprocess.run([floor, "--serve", str(folder), "--size", size], env=env, capture_output=True, text=True,
                         timeout=300)
    lines = [ln for ln in out.stdout.splitlines() if ln.startswith("{")]
    if not lines:
        raise RuntimeError(f"the floor gave no figures: {out.stderr[-2000:]}")
    return json.loads(lines[-1])


def show_marks(marks):
    def one(name, m):
        return f"{name} {m['first']:.0f}" if m["n"] == 1 else f"{name} {m['first']:.0f}-{m['last']:.0f} (x{m['n']})"
    return ", ".join(one(k, m) for k, m in sorted(marks.items(), key=lambda kv: kv[1]["first"]))


def figures(runs):
    """Each figure's samples over the runs: the open per run, frames and keystrokes pooled."""
    return {
        "open": [r["open"]["ms"] for r in runs],
        **{f"scroll {step}": [f for r in runs for f in r[f"scroll {step}"]["frames"]] for step in STEPS},
        "search": [k["ms"] for r in runs for k in r["search"]],
        "first query": [r["search"][0]["ms"] for r in runs],
    }


def report(app_runs, floor_runs, n):
    a, f = figures(app_runs), figures(floor_runs)

    def row(label, key, which, goal):
        x, y = stats(a[key])[which], stats(f[key])[which]
        print(f"  {label:<44} floor {y:7.1f} ms   ours {x:7.1f} ms   {x / y:5.2f} x   (goal <= {goal} x)")

    print(f"{n:,} segments, {len(app_runs)} alternated pairs (figure: floor, ours, ratio):")
    row("open from Recents, click -> rows painted, p50", "open", "p50", 1.2)
    for step in STEPS:
        row(f"scroll {step} px per frame, frame time p95", f"scroll {step}", "p95", 1.1)
    row("search, keystroke -> results painted, p50", "search", "p50", 1.1)
    row("search, keystroke -> results painted, p95", "search", "p95", 1.1)
    row("search, the first keystroke of a session, p50", "first query", "p50", 1.1)
    last = app_runs[-1]
    print(f"  ours, last run: {last['open']['rows']} rows in the page after the open; floor "
          f"{floor_runs[-1]['open']['rows']}")
    print(f"  ours, the open's steps in ms from the click: {show_marks(last['open']['marks'])}")
    first, slowest = last["search"][0], max(last["search"], key=lambda k: k["ms"])
    middle = sorted(last["search"][1:], key=lambda k: k["ms"])[len(last["search"][1:]) // 2]
    print(f"  ours, the first keystroke {first['q']!r} {first['ms']:.0f} ms: {show_marks(first['marks'])}")
    print(f"  ours, a median keystroke {middle['q']!r} {middle['ms']:.0f} ms: {show_marks(middle['marks'])}")
    print(f"  ours, the slowest keystroke {slowest['q']!r} {slowest['ms']:.0f} ms: {show_marks(slowest['marks'])}")


def transcript(floor, n, runs, others=0):
    from harness import private_home
    with private_home() as (root, env):
        project = prepare_project(root, n, others)
        floor_dir = pathlib.Path(tempfile.mkdtemp(prefix="dz-bench-floor-"))
        try:
            prepare_floor(floor_dir, project)
            floor_env = dict(os.environ)
            size, app_runs, floor_runs = {}, [], []
            for i in range(runs):
                # The program first in the first round: the floor's window takes its size.
                for which in (("app", "floor") if i % 2 == 0 else ("floor", "app")):
                    if which == "app":
                        app_runs.append(run_app((root, env), size))
                    else:
                        floor_runs.append(run_floor(floor, floor_dir, size["size"], floor_env))
            print(f"window {size['size']}")
            report(app_runs, floor_runs, n)
        finally:
            shutil.rmtree(floor_dir, ignore_errors=True)
