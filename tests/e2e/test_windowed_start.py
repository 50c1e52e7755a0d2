"""The windowed start against the real program: the embedded page, the second launch, "--hidden",
the bridge's refusal of frames, and the first window fitted to a small screen. (WebKitGTK asks no
navigation policy of automation-controlled views, so the navigation guard is covered by the unit
tests instead.)"""
import contextlib
import json
import os
import subprocess
import time

import pytest

from harness import app_session, binary, invoke, launch, private_home, write_settings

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


@contextlib.contextmanager
def _screen(width, height):
    """An X server of its own whose one screen is width x height; answers its display name."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    try:
        with os.fdopen(read) as f:
            number = f.readline().strip()
        assert number, "Xvfb did not start"
        yield f":{number}"
    finally:
        xvfb.terminate()
        xvfb.wait(10)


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
    with _screen(*screen) as display, private_home() as (root, env):
        env["DISPLAY"] = display
        write_settings(root, {"general.firstRun": False})
        if kept:
            state = root / "config" / "com.dividavido.zavozaduzo" / ".window-state.json"
            state.write_text(json.dumps({"main": {"x": 0, "y": 0, "width": kept[0], "height": kept[1], "maximized": False,
                                                  "decorated": True, "fullscreen": False}}))
        with app_session(home=(root, env)) as (s, _, _):
            s.wait_for("return document.visibilityState === 'visible' && window.innerWidth > 0", timeout=20)
            time.sleep(0.5)  # the first configure of the window
            got = s.execute("return {w: window.outerWidth, h: window.outerHeight, x: window.screenX, y: window.screenY,"
                            " sw: screen.width, sh: screen.height}")
            assert (got["sw"], got["sh"]) == screen, got
            assert (got["w"], got["h"]) == size, got
            if size[0] <= screen[0] and size[1] <= screen[1]:
                assert got["x"] >= 0 and got["y"] >= 0 and got["x"] + got["w"] <= screen[0] and got["y"] + got["h"] <= screen[1], got
