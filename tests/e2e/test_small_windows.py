"""The dictation indicator window as the start builds it (once the main window is idle): hidden
once its page has loaded, an overlay that takes no focus, as tall as its card (growing for a long
error, shrinking back), and limited by the access-control tables to events, the locale and the path
functions."""
import json
import os
import re
import subprocess
import time

from harness import app_session, indicator_handle, invoke, private_home, save_screenshot, wait
from x11 import darkest


def indicator_visible(s):
    return invoke(s, "plugin:window|is_visible", {"label": "dictation-indicator"})


def x_window(size="280x80"):
    """The X id and xwininfo text of the indicator (the only 280x80 top-level window)."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, check=True).stdout
    for line in tree.splitlines():
        if f"{size}+" in line and "Dividavido Zavozaduzo" in line:
            wid = line.split()[0]
            info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True, check=True).stdout
            return wid, info
    return None, tree


def web_process_env(runtime_dir):
    """The environment of the web process started for the program of that runtime folder."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = dict(v.decode(errors="replace").split("=", 1) for v in f.read().split(b"\0") if b"=" in v)
        except OSError:
            continue
        if env.get("XDG_RUNTIME_DIR") == runtime_dir:
            return env
    raise AssertionError(f"no web process of the program of {runtime_dir}")


def test_indicator_exists_hidden_after_start_and_shows_at_bottom_centre():
    with app_session() as (s, root, env):
        # Created visible, hidden by its page-load handler once its page has loaded.
        s.wait_for("""
window.__DZ_BRIDGE__.invoke('plugin:window|is_visible', {label: 'dictation-indicator'})
  .then((v) => { window.__v = v; }, () => {});
return window.__v === false;""", timeout=20)
        shown = invoke(s, "show_dictation_indicator", {"state": {"sessionId": 7, "status": "recording"}})
        assert shown == {"ok": True, "value": None}, shown
        assert indicator_visible(s) == {"ok": True, "value": True}
        wid, info = x_window()
        assert wid, info
        fields = dict(l.strip().split(":", 1) for l in info.splitlines() if ":" in l and l.startswith("  "))
        x, y = int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])
        # The Xvfb screen of with-desktop.sh is 1600x1000: centred, 48 px above the bottom.
        assert (x, y) == ((1600 - 280) // 2, 1000 - 80 - 48), info
        props = subprocess.run(["xprop", "-id", wid], capture_output=True, text=True, check=True).stdout
        assert "_NET_WM_WINDOW_TYPE_NOTIFICATION" in props, props
        assert "Client accepts input or input focus: False" in props, props
        # Without a GPU the web process, which the views share, draws their pages on the CPU:
        # Skia on software GL kept a small window's first showing empty for seconds.
        gpu = os.path.isdir("/dev/dri") and any(n.startswith("renderD") for n in os.listdir("/dev/dri"))
        drawn = web_process_env(env["XDG_RUNTIME_DIR"]).get("WEBKIT_SKIA_ENABLE_CPU_RENDERING")
        assert drawn == (None if gpu else "1"), drawn
        # A hide for another session changes nothing; the matching one hides it.
        invoke(s, "hide_dictation_indicator", {"sessionId": 6})
        assert indicator_visible(s) == {"ok": True, "value": True}
        invoke(s, "hide_dictation_indicator", {"sessionId": 7})
        assert indicator_visible(s) == {"ok": True, "value": False}


def small_window(width):
    """(id, x, y, width, height) of the top-level window of the program that is `width` wide."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, check=True).stdout
    for m in re.finditer(r'^\s*(0x[0-9a-f]+) "Dividavido Zavozaduzo":.*?\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', tree, re.M):
        if int(m.group(2)) == width:
            return int(m.group(1), 16), int(m.group(4)), int(m.group(5)), width, int(m.group(3))
    return None


def test_indicator_not_created_when_switched_off():
    with private_home() as (root, env):
        config = root / "config" / "com.dividavido.zavozaduzo"
        config.mkdir(parents=True)
        (config / "app_config.json").write_text(json.dumps({
            "dictation_indicator_enabled": False, "recording.meetingDetectionEnabled": True}))
        with app_session(home=(root, env)) as (s, _, _):
            # The small windows are made together once the main window is idle: the meeting
            # prompt's shows that moment has come.
            wait(lambda: invoke(s, "plugin:window|is_visible", {"label": "meeting-prompt"})["ok"], 30,
                 "the meeting prompt window")
            got = indicator_visible(s)
            assert got["ok"] is False and "not found" in got["value"], got


# Longer than three lines of the card: it used to be cut.
LONG_ERROR = ("The transcription server ended while it was reading the recording; "
              "open Settings and choose another model, or restart the application and try again")

LABEL_FITS = """
const card = document.querySelector('.dictation-indicator'), label = document.querySelector('.indicator-label');
const c = card.getBoundingClientRect(), l = label.getBoundingClientRect();
return {text: label.textContent, vh: innerHeight, card: [c.top, c.bottom], label: [l.top, l.bottom],
        cut: label.scrollHeight > label.clientHeight + 1, stretched: c.height > Math.max(72, label.scrollHeight + 18)};
"""


def test_indicator_grows_for_a_long_error_and_shrinks_back():
    with app_session() as (s, root, env):
        main = s.command("GET", "/window")
        invoke(s, "show_dictation_indicator", {"state": {"sessionId": 1, "status": "recording"}})
        indicator = indicator_handle(s, main)
        heights = []
        for step, (status, message) in enumerate((("error", LONG_ERROR), ("recording", None), ("error", LONG_ERROR),
                                                  ("error", "No model"))):
            s.command("POST", "/window", {"handle": main})
            state = {"sessionId": 1, "status": status, **({"message": message} if message else {})}
            assert invoke(s, "show_dictation_indicator", {"state": state})["ok"]
            s.command("POST", "/window", {"handle": indicator})
            text = message or "Listening…"
            grown = message == LONG_ERROR
            # The page has its text and the window the card's height: taller than the base for the
            # long error, the base (80) again for one line.
            s.wait_for(f"""const l = document.querySelector('.indicator-label');
                return l?.textContent === {json.dumps(text)} && ({'innerHeight > 100' if grown else 'innerHeight === 80'});""",
                       timeout=10)
            b = s.execute(LABEL_FITS)
            assert not b["cut"] and not b["stretched"], (step, b)
            assert b["label"][0] >= b["card"][0] and b["label"][1] <= b["card"][1] <= b["vh"], (step, b)
            # The card and its margins are the window, nothing more: the card's bottom 4 px above its edge.
            assert abs(b["vh"] - b["card"][1] - 4) <= 1, (step, b)
            wid, x, y, width, height = wait(lambda: (w := small_window(280)) and w[4] == b["vh"] and w, 10,
                                            "the X window at the page's height")
            # Centred, its bottom 48 px above the bottom of the 1600 x 1000 screen whatever its height.
            assert (x, y + height) == ((1600 - 280) // 2, 1000 - 48), (step, x, y, width, height)
            # Xvfb runs no compositor: the window's rounded shape is cut again at the new size,
            # and its bottom shows the card's colour, not black.
            assert darkest(wid, 140, height - 8, 2, 2) > 200, step
            heights.append(height)
            s.execute_async("const done = arguments[arguments.length - 1];"
                            " requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
            save_screenshot(s, f"dictation-indicator-fit-{step}")
        assert heights[0] == heights[2] > 100 and heights[1] == heights[3] == 80, heights


def test_indicator_page_gets_only_its_plugin_commands():
    with app_session() as (s, root, env):
        main = s.command("GET", "/window")
        # The indicator comes after the main page: wait for its view to appear.
        deadline = time.monotonic() + 20
        found = False
        while not found and time.monotonic() < deadline:
            for h in s.command("GET", "/window/handles"):
                if h == main:
                    continue
                s.command("POST", "/window", {"handle": h})
                found = "window=dictation-indicator" in s.url()
                if found:
                    break
            time.sleep(0.2)
        assert found
        s.wait_for("return !!document.querySelector('[role=status]')", timeout=20)
        # The tables admit what the indicator's page needs ...
        assert invoke(s, "plugin:os|locale")["ok"] is True
        assert invoke(s, "plugin:path|resolve_directory", {"directory": "home"})["ok"] is True
        # ... and refuse the settings store, the file system and everything else before it runs.
        for refused, args in (("plugin:store|entries", {"path": "app_config.json"}),
                              ("plugin:store|set", {"path": "app_config.json", "key": "x", "value": 1}),
                              ("plugin:fs|exists", {"path": str(root)}),
                              ("plugin:window-state|filename", {}),
                              ("plugin:app|version", {}), ("plugin:window|show", {}), ("plugin:process|exit", {})):
            got = invoke(s, refused, args)
            assert got == {"ok": False, "value": f"{refused} not allowed for window dictation-indicator"}, (refused, got)
        # The application's own commands stay open to every window.
        assert invoke(s, "get_dictation_indicator_state") == {"ok": True, "value": None}
        assert invoke(s, "get_microphone_permission_status") == {"ok": True, "value": "not_applicable"}
        s.command("POST", "/window", {"handle": main})
        # The refused write never ran: the main window, which may read the store, sees no "x".
        assert invoke(s, "plugin:store|get", {"path": "app_config.json", "key": "x"}) == {"ok": True, "value": [None, False]}
        got = invoke(s, "plugin:window-state|filename")
        assert got == {"ok": False, "value": "plugin:window-state|filename not allowed for window main"}, got
