"""The GTK file choosers the page opens, on the screen: each has a title, and opening and closing
them leaves no GTK warning in the program's output."""
import time

from harness import app_session
from x11 import request_close, top_windows

OPEN = """
const [kind, args] = arguments;
window.__chooser = undefined;
window.__DZ_BRIDGE__.invoke('plugin:dialog|' + kind, args).then(
  (v) => { window.__chooser = { ok: true, value: v }; },
  (e) => { window.__chooser = { ok: false, value: String(e) }; });
"""


def _wait_window(title, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        windows = top_windows(title)
        if windows:
            return windows[0][0]
        time.sleep(0.1)
    return None


def test_file_choosers_have_titles_and_raise_no_gtk_warnings():
    cases = [
        ("open", {"multiple": True, "filters": [{"name": "Audio or Video files", "extensions": ["wav"]}]}, "Open Files"),
        ("open", {}, "Open File"),
        ("open", {"directory": True}, "Select Folder"),
        ("save", {"defaultPath": "/tmp/out.txt"}, "Save File"),
        ("save", {"title": "Export transcript"}, "Export transcript"),
    ]
    with app_session() as (s, root, env):
        for kind, args, title in cases:
            s.execute(OPEN, kind, args)
            window = _wait_window(title)
            assert window, f"{kind} {args}: no chooser titled {title!r} on the screen"
            request_close(window)
            answer = s.wait_for("return window.__chooser", timeout=10)
            assert answer == {"ok": True, "value": None}, (title, answer)
        log = (root / "driver.log").read_text(errors="replace")
        # The driver's own view set-up warns once about automation; only GTK's warnings count here.
        criticals = [line for line in log.splitlines() if "Gtk-CRITICAL" in line or "Gtk-WARNING" in line
                     or "gtk_widget_event" in line]
        assert not criticals, "\n".join(criticals)
