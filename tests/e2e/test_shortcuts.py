"""The recording shortcut in the real program: real key presses through the X server (XTest), with
another window holding the focus, start a recording and stop it into a project."""
import json
import subprocess
import time

import x11
from harness import (app_session, install_test_model, private_home, projects, ready_settings, registered,
                     use_session_pulse, wait)


def other_window():
    """A plain X window of another program that takes the keyboard focus."""
    proc = subprocess.Popen(["xmessage", "-geometry", "200x80+10+10", "other program"])
    for _ in range(100):
        found = x11.top_windows("xmessage")
        if found:
            return proc, found[0][0]
        time.sleep(0.1)
    proc.terminate()
    raise AssertionError("the other program's window did not appear")


def test_recording_shortcut_starts_and_stops_a_recording():
    with private_home() as (root, env):
        model = install_test_model(root)
        ready_settings(root, model, {
            "recording.shortcutEnabled": True,
            "recording.shortcut": "CmdOrCtrl+Shift+R",
            "recording.autoZavozaduzoAfterRecording": False,
        })
        use_session_pulse(env)
        with app_session(home=(root, env)) as (s, _, _env):
            s.wait_for("return !!document.querySelector('[data-testid=drop-zone]')", timeout=30)
            wait(lambda: registered(s, "CmdOrCtrl+Shift+R"), what="the shortcut's registration")
            proc, other = other_window()
            try:
                x11.focus(other)
                x11.press_keys("Control_L+Shift_L+r")
                s.wait_for("return !!document.querySelector('.record-panel.recording')", timeout=20)
                time.sleep(1.5)
                x11.focus(other)
                x11.press_keys("Control_L+Shift_L+r")
                wait(lambda: len(projects(root)) == 1, timeout=60, what="the recording's project")
                s.wait_for("return !document.querySelector('.record-panel.recording')", timeout=20)
                meta = json.loads(projects(root)[0].read_text())
                assert meta, "the project has a transcript file"
            finally:
                proc.terminate()
                proc.wait()
