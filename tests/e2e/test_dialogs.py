"""The GTK file choosers the page opens, on the screen: each has a title, and opening and closing
them leaves no GTK warning in the program's output; on a small screen they fit it."""
import time

from harness import app_session, private_screen
from x11 import darkest, focus, press_keys, request_close, top_windows, type_text, window_box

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


def _gtk_criticals(root):
    log = (root / "driver.log").read_text(errors="replace")
    return [line for line in log.splitlines() if "Gtk-CRITICAL" in line or "gtk_widget_event" in line]


def _wait_default_button_sensitive(window, timeout=30):
    """Return activates the dialog's default button, and does nothing while that is insensitive:
    GTK makes Open sensitive only once its location entry's change has been taken in (a timer of
    its own, later still on a busy machine). The button's label is drawn grey until then, as dark
    as Cancel's after."""
    _, _, width, height = window_box(window)
    cancel = lambda: darkest(window, width - 170, height - 32, 60, 16)
    default = lambda: darkest(window, width - 60, height - 32, 40, 16)
    deadline = time.monotonic() + timeout
    while default() > cancel():
        if time.monotonic() > deadline:
            raise AssertionError("the chooser's default button stayed insensitive")
        time.sleep(0.05)


def test_a_chooser_used_from_the_keyboard_answers_and_raises_no_gtk_criticals():
    # Ctrl+L moves the focus into the location entry before GTK has realized it: the keys' releases
    # then went to an unrealized widget, one critical each.
    with app_session() as (s, root, env):
        # Once mounted, the page has its window shown and focused: a chooser opened before that
        # loses the keys to the main window.
        s.wait_for("return !!document.querySelector('[data-page=home]')", timeout=60)
        folder = root / "home"
        (folder / "talk.wav").write_bytes(b"RIFF")
        # (case, chooser's folder, keys, text typed, keys, answer)
        cases = [
            ("from the first folder, typed path", None, ("Control_L+l",), str(folder / "talk.wav"), ("Return",),
             str(folder / "talk.wav")),
            ("in a given folder, typed name", str(folder), ("Control_L+l",), "talk.wav", ("Return",),
             str(folder / "talk.wav")),
            ("typed, then Escape", None, ("Control_L+l",), "/tm", ("Escape", "Escape"), None),
        ]
        for name, start, before, text, after, expected in cases:
            s.execute(OPEN, "open", {"defaultPath": start} if start else {})
            window = _wait_window("Open File")
            assert window, f"{name}: no chooser on the screen"
            time.sleep(1)  # mapped and drawn before the keys come
            focus(window)
            time.sleep(0.5)
            press_keys(*before)
            time.sleep(0.5)
            type_text(text)
            time.sleep(1.5)  # the entry's completion settles, or Return may pick from its list
            if after[-1] == "Return":
                _wait_default_button_sensitive(window)
            press_keys(*after)
            answer = s.wait_for("return window.__chooser", timeout=10)
            assert answer == {"ok": True, "value": expected}, (name, answer)
            assert not _gtk_criticals(root), (name, _gtk_criticals(root))


def _settled_box(window, timeout=10):
    """The chooser's box once GTK has given it its size: the same twice in a row."""
    last, deadline = None, time.monotonic() + timeout
    while time.monotonic() < deadline:
        box = window_box(window)
        if box == last:
            return box
        last = box
        time.sleep(0.3)
    return last


def test_a_chooser_fits_a_small_screen():
    # GTK sizes its chooser by the font, 822 px tall here: it ran off a 1280x800 laptop screen.
    with private_screen(1280, 800), app_session() as (s, root, env):
        for kind, args, title in (("open", {"multiple": True}, "Open Files"),
                                  ("save", {"defaultPath": "/tmp/out.txt"}, "Save File")):
            s.execute(OPEN, kind, args)
            window = _wait_window(title)
            assert window, f"no chooser titled {title!r} on the screen"
            x, y, width, height = _settled_box(window)
            request_close(window)
            s.wait_for("return window.__chooser", timeout=10)
            assert x >= 0 and y >= 0 and x + width <= 1280 and y + height <= 800, (title, (x, y, width, height))
            # Still a usable chooser, not squeezed to nothing.
            assert width >= 600 and height >= 400, (title, (width, height))
        assert not _gtk_criticals(root), _gtk_criticals(root)
