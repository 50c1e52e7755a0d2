"""The GTK file choosers the page opens, on the screen: each has a title, and opening and closing
them leaves no GTK warning in the program's output."""
import time

import gi

from harness import app_session
from x11 import focus, press_keys, request_close, top_windows, type_text

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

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


# What the keyboard test waits for, read from the program's accessibility tree: which window GTK
# holds active, the entry the keys go to and what it holds, and the completion list.
def _windows():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != "dividavido-zavozaduzo":
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is not None:
                yield window


def _has(accessible, state):
    return accessible.get_state_set().contains(state)


def _window(role, name, state):
    return next((w for w in _windows() if w.get_role() == role and w.get_name() == name and _has(w, state)), None)


def _focused_entry(accessible, depth=0):
    if accessible.get_role() == Atspi.Role.TEXT and _has(accessible, Atspi.StateType.FOCUSED):
        return accessible
    if depth > 16:
        return None
    for i in range(accessible.get_child_count()):
        child = accessible.get_child_at_index(i)
        found = child is not None and _has(child, Atspi.StateType.SHOWING) and _focused_entry(child, depth + 1)
        if found:
            return found
    return None


def _typed(entry):
    """The entry's text less the completion it proposes (inserted after the caret, selected)."""
    text = Atspi.Text.get_text(entry, 0, -1)
    if Atspi.Text.get_n_selections(entry):
        chosen = Atspi.Text.get_selection(entry, 0)
        if chosen.end_offset == len(text):
            return text[:chosen.start_offset]
    return text


def _completion_shown():
    # The completion list is a top-level window of its own while it is up.
    return any(w.get_role() == Atspi.Role.WINDOW and _has(w, Atspi.StateType.SHOWING) for w in _windows())


def _wait(predicate, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = predicate()
        except GLib.Error:
            # A window that closed while it was read (the completion list): read again.
            value = None
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def test_a_chooser_used_from_the_keyboard_answers_and_raises_no_gtk_criticals():
    # Ctrl+L moves the focus into the location entry before GTK has realized it: the keys' releases
    # then went to an unrealized widget, one critical each.
    with app_session() as (s, root, env):
        # Once mounted, the page has its window shown and focused: a chooser opened before that
        # loses the keys to the main window (without a window manager, to whatever window the
        # program last focused).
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
            window = _wait_window("Open File", timeout=30)
            assert window, f"{name}: no chooser on the screen"
            _wait(lambda: _window(Atspi.Role.FILE_CHOOSER, "Open File", Atspi.StateType.SHOWING), f"{name}: the chooser shown")
            focus(window)
            chooser = _wait(lambda: _window(Atspi.Role.FILE_CHOOSER, "Open File", Atspi.StateType.ACTIVE),
                            f"{name}: the chooser's focus")
            press_keys(*before)
            entry = _wait(lambda: _focused_entry(chooser), f"{name}: the location entry's focus")
            type_text(text)
            # Return goes to the completion list while it is up, not to the chooser: the keys wait
            # for the entry to hold the text and for the list to close.
            _wait(lambda: _typed(entry) == text and not _completion_shown()
                  and _window(Atspi.Role.FILE_CHOOSER, "Open File", Atspi.StateType.ACTIVE),
                  f"{name}: {text!r} in the location entry of the focused chooser, its completion list closed")
            # The entry acts on a change only once its own short timers (completion, location
            # update) have run, and a Return before that is lost; nothing outside the program shows
            # when they have, so the keys come after them.
            time.sleep(1.5)
            press_keys(*after)
            answer = s.wait_for("return window.__chooser", timeout=30)
            assert answer == {"ok": True, "value": expected}, (name, answer)
            assert not _gtk_criticals(root), (name, _gtk_criticals(root))
