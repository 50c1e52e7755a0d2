"""The windowed start against the real program: the embedded page, the second launch, "--hidden",
the bridge's refusal of frames, and the first window fitted to a small screen. (WebKitGTK asks no
navigation policy of automation-controlled views, so the navigation guard is covered by the unit
tests instead.)"""
import contextlib
import json
import pathlib
import subprocess
import time

import pytest

from harness import app_session, binary, invoke, launch, private_home, private_screen, write_settings


def record_single_instance(s):
    s.execute("""
window.__launches = [];
window.__listening = false;
window.__DZ_BRIDGE__.listen("single-instance", (e) => window.__launches.push(e.payload))
  .then(() => { window.__listening = true; });
""")
    s.wait_for("return window.__listening")


def test_main_window_opens_with_embedded_page():
    with app_session() as (s, root, env):
        assert s.url().startswith("app://localhost/"), s.url()
        assert s.title() == "Dividavido Zavozaduzo"
        assert s.execute("return !!document.getElementById('root')")
        assert s.execute("return document.visibilityState") == "visible"
        assert invoke(s, "plugin:app|name") == {"ok": True, "value": "Dividavido Zavozaduzo"}
        assert invoke(s, "plugin:app|version") == {"ok": True, "value": "1.2.1"}
        # The page is served with its policy: an inline script does not run.
        s.execute("const el = document.createElement('script'); el.textContent = 'window.__inline = 1';"
                  "document.head.appendChild(el);")
        assert s.execute("return window.__inline === undefined")
        unknown = invoke(s, "no_such_command")
        assert unknown["ok"] is False and "no_such_command" in unknown["value"]
        assert invoke(s, "plugin:deep-link|get_current") == {"ok": True, "value": None}


# Where in the page's cascade the first rule of our own sheets stands, and the last of Mantine's:
# a rule of ours with the same specificity as Mantine's only wins when it comes later.
SHEET_ORDER = r"""
const rules = [];
for (const sheet of document.styleSheets) {
  try { for (const r of sheet.cssRules) if (r.selectorText) rules.push(r.selectorText); } catch (e) {}
}
const lastMantine = rules.reduce((at, sel, i) => (/\.m_[0-9a-f]{6,}/.test(sel) ? i : at), -1);
// Ours: a class of our own, neither Mantine's hashed ones nor its "mantine-" names.
const firstOurs = rules.findIndex((sel) => /\.[a-z]/.test(sel) && !/\.(m_[0-9a-f]{6,}|mantine-)/.test(sel));
return [lastMantine, firstOurs, rules[firstOurs]];
"""


def test_our_style_sheets_come_after_mantines():
    with app_session() as (s, root, env):
        s.wait_for("return !!document.querySelector('.sidebar')", timeout=30)
        last_mantine, first_ours, rule = s.execute(SHEET_ORDER)
        assert last_mantine >= 0 and first_ours >= 0, (last_mantine, first_ours)
        assert first_ours > last_mantine, f"{rule!r} comes before Mantine's rules"


def test_a_link_launch_is_the_current_deep_link():
    link = "dividavido://open?from=e2e"
    with app_session(args=[link]) as (s, root, env):
        assert invoke(s, "plugin:deep-link|get_current") == {"ok": True, "value": [link]}


def test_second_launch_brings_window_forward_with_arguments():
    with app_session() as (s, root, env):
        record_single_instance(s)
        link = "dividavido://open?file=a%20b"
        done = launch([link, "--flag"], env)
        assert done.returncode == 0, done.stderr
        got = s.wait_for("return window.__launches.length && window.__launches")
        assert got == [[binary(), link, "--flag"]], got


def test_hidden_start_stays_hidden_until_second_launch():
    with app_session(["--hidden"]) as (s, root, env):
        time.sleep(0.5)
        assert s.execute("return document.visibilityState") == "hidden"
        record_single_instance(s)
        assert launch([], env).returncode == 0
        s.wait_for("return window.__launches.length")
        s.wait_for("return document.visibilityState === 'visible'")


def test_frame_without_the_bridge_gets_no_answer():
    with app_session() as (s, root, env):
        # A frame can reach the message handler but not the bridge's per-view token.
        s.execute("""
window.__frame = 'pending';
const f = document.createElement('iframe');
document.body.appendChild(f);
f.contentWindow.webkit.messageHandlers.dz.postMessage({ token: 'guess', command: 'plugin:app|name', args: {} })
  .then((v) => { window.__frame = v === undefined ? 'nothing' : 'answered: ' + v; }, () => { window.__frame = 'refused'; });
""")
        result = s.wait_for("return window.__frame !== 'pending' && window.__frame")
        assert result in ("nothing", "refused"), result


def test_exit_runs_the_exit_sequence_and_keeps_geometry_not_visibility():
    with app_session() as (s, root, env):
        config = root / "config" / "com.dividavido.zavozaduzo"
        (config / "app_config.json").write_text('{"api.baseUrl": "http://127.0.0.1:5"}')
        # Deferred, so the driver's own call is answered before the program ends.
        s.execute("setTimeout(() => window.__DZ_BRIDGE__.invoke('plugin:process|exit', {code: 0}), 200)")
        state_file = config / ".window-state.json"
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not state_file.exists():
            time.sleep(0.1)
        state = json.loads(state_file.read_text())
        assert state["main"]["width"] > 0 and state["main"]["height"] > 0, state
        assert "visible" not in state["main"] and "meeting-prompt" not in state, state
        # The exit sequence ran before the state was written: the advertised API address is gone.
        assert "api.baseUrl" not in json.loads((config / "app_config.json").read_text())


def _frames(folder):
    """The watcher's frames: (ms, width, height, RGB bytes), in order."""
    out = []
    for path in sorted(folder.glob("frame-*.ppm")):
        data = path.read_bytes()
        magic, size, depth, pixels = data.split(b"\n", 3)
        w, h = map(int, size.split())
        out.append((float(path.stem.split("-")[2]), w, h, pixels))
    return out


def _window_box(before, after, w, h):
    """The samples the program changed between the screen before it and its settled screen."""
    xs, ys = [], []
    for i in range(0, len(before), 3):
        if before[i:i + 3] != after[i:i + 3]:
            xs.append((i // 3) % w)
            ys.append((i // 3) // w)
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


@pytest.mark.parametrize("theme", ("dark", "light"))
def test_the_window_shows_the_themes_colours_from_its_first_frame(theme, tmp_path):
    """Every frame the window shows on its way to the home screen is in the theme's colours: no
    light window or blank white page before a dark home screen."""
    watch = pathlib.Path(binary()).parent / "dz_bench_screen_watch"
    with private_home() as (root, env):
        write_settings(root, {"general.firstRun": False, "general.theme": theme})
        out = subprocess.run([str(watch), "--settle", "2000", "--timeout", "40000", "--dump", str(tmp_path), "--",
                              binary()], env=env, capture_output=True, text=True, timeout=120)
        assert json.loads(out.stdout.splitlines()[-1])["visible_ms"] > 0, out.stdout + out.stderr
    frames = _frames(tmp_path)
    _, w, h, before = frames[0]
    x0, y0, x1, y1 = _window_box(before, frames[-1][3], w, h)
    for at, _, _, pixels in frames[1:]:
        # The middle of the window's top band: the frame or the empty view, never a widget.
        lights = [sum(pixels[3 * (y * w + x):3 * (y * w + x) + 3]) / 3 for y in range(y0, y0 + 3)
                  for x in range(x0 + (x1 - x0) // 3, x1 - (x1 - x0) // 3)]
        mean = sum(lights) / len(lights)
        assert (mean < 100) if theme == "dark" else (mean > 150), f"{theme} window at {at} ms has brightness {mean:.0f}"


# (screen, the size kept from the last run or None, the window's size): the first size is 1180 x 760,
# never more than the screen and never less than the 900 x 620 minimum.
FITS = [
    ((1600, 1000), None, (1180, 760)),
    ((1024, 700), None, (1024, 700)),
    ((800, 600), None, (900, 620)),
    ((1024, 700), (1500, 950), (1024, 700)),
]


@pytest.mark.parametrize("screen, kept, size", FITS, ids=["roomy", "small", "below-minimum", "kept-from-larger"])
def test_the_main_window_opens_inside_the_screen(screen, kept, size):
    with private_screen(*screen) as display, private_home() as (root, env):
        env["DISPLAY"] = display
        write_settings(root, {"general.firstRun": False})
        if kept:
            state = root / "config" / "com.dividavido.zavozaduzo" / ".window-state.json"
            state.write_text(json.dumps({"main": {"x": 0, "y": 0, "width": kept[0], "height": kept[1], "maximized": False,
                                                  "decorated": True, "fullscreen": False}}))
        with app_session(home=(root, env)) as (s, _, _):
            s.wait_for("return document.visibilityState === 'visible' && window.innerWidth > 0", timeout=20)
            # The window's first configure may come after the page shows: wait for the size it should take.
            query = ("return {w: window.outerWidth, h: window.outerHeight, x: window.screenX, y: window.screenY,"
                     " sw: screen.width, sh: screen.height}")
            with contextlib.suppress(Exception):
                s.wait_for(f"return window.outerWidth === {size[0]} && window.outerHeight === {size[1]}", timeout=10)
            got = s.execute(query)
            assert (got["sw"], got["sh"]) == screen, got
            assert (got["w"], got["h"]) == size, got
            if size[0] <= screen[0] and size[1] <= screen[1]:
                assert got["x"] >= 0 and got["y"] >= 0 and got["x"] + got["w"] <= screen[0] and got["y"] + got["h"] <= screen[1], got
