"""Meetings in the real program: a "zoom" client taking the session's microphone brings the prompt
up at the top right, and its "Record" records through the main window into a project."""
import json
import os
import shutil
import subprocess
import time

from harness import app_session, private_home
from test_windowed_start import invoke


def visible(s, label):
    got = invoke(s, "plugin:window|is_visible", {"label": label})
    return got.get("ok") and got.get("value") is True


def wait(pred, timeout=20, what=""):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def window_at(size):
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, check=True).stdout
    for line in tree.splitlines():
        if f"{size}+" in line and "Dividavido Zavozaduzo" in line:
            info = subprocess.run(["xwininfo", "-id", line.split()[0]], capture_output=True, text=True, check=True).stdout
            fields = dict(l.strip().split(":", 1) for l in info.splitlines() if ":" in l and l.startswith("  "))
            return int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])
    return None


def switch_to(s, query):
    for h in s.command("GET", "/window/handles"):
        s.command("POST", "/window", {"handle": h})
        if query in s.url():
            return h
    raise AssertionError(f"no window with {query}")


def projects(root):
    return sorted((root / "projects").glob("*/transcript.json"))


def test_meeting_prompt_records_the_meeting():
    with private_home() as (root, env):
        config = root / "config" / "com.dividavido.zavozaduzo"
        config.mkdir(parents=True)
        (config / "app_config.json").write_text(json.dumps({
            "recording.meetingDetectionEnabled": True,
            "transcription.projectsPath": str(root / "projects"),
        }))
        outer_runtime = os.environ.get("XDG_RUNTIME_DIR")
        if outer_runtime and os.path.exists(f"{outer_runtime}/pulse/native"):
            env["PULSE_SERVER"] = f"unix:{outer_runtime}/pulse/native"
        zoom = root / "zoom"
        shutil.copy("/usr/bin/pacat", zoom)
        with app_session(home=(root, env)) as (s, _, _env):
            main = s.command("GET", "/window")
            s.wait_for("return !!document.querySelector('[data-testid=drop-zone]')", timeout=30)
            client = subprocess.Popen([str(zoom), "--record", "--device=dz_mic"], stdout=subprocess.DEVNULL)
            try:
                wait(lambda: visible(s, "meeting-prompt"), what="the meeting prompt")
                # 304 x 152 at the top right of the 1600 x 1000 screen: 20 px from its right and top.
                assert window_at("304x152") == (1600 - 324, 20)
                switch_to(s, "window=meeting-prompt")
                s.wait_for("return document.body.innerText.includes('Zoom meeting detected')", timeout=10)
                s.execute("[...document.querySelectorAll('button')].find((b) => b.textContent === 'Record').click()")
                s.command("POST", "/window", {"handle": main})
                s.wait_for("return !!document.querySelector('.record-panel.recording')", timeout=20)
                wait(lambda: not visible(s, "meeting-prompt"), what="the prompt to hide")
                time.sleep(1)
                s.execute("document.querySelector('.record-stop').click()")
                wait(lambda: len(projects(root)) == 1, timeout=60, what="the meeting's project")
            finally:
                client.terminate()
                client.wait()

