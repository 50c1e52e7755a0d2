"""The end of the windowed program in the real window: quitting (closing the main window) while a
transcription runs ends the process (no worker left waiting for the main loop), and the signals of
a logout, a kill and Ctrl+C run the exit sequence before it ends; a crash of the main thread
shows its dialog from a helper process."""
import json
import os
import pathlib
import signal
import subprocess
import time

import pytest

from harness import (app_session, binary, full_program, install_test_model, private_home, ready_settings,
                     write_tone_wav)
from x11 import request_close, top_windows


INVOKE = """
const [command, args, key] = arguments;
window.__answers = window.__answers || {};
window.__DZ_BRIDGE__.invoke(command, args).then(
  (v) => { window.__answers[key] = { ok: true, value: v }; },
  (e) => { window.__answers[key] = { ok: false, value: String(e) }; });
"""


def _children(pid):
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return out


def _program_pid(session):
    """The program the driver started: the driver's child, the launcher become the full program."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for p in _children(session.driver.pid):
            try:
                if os.path.realpath(f"/proc/{p}/exe") == os.path.realpath(full_program()):
                    return p
            except OSError:
                pass
        time.sleep(0.05)
    raise AssertionError("the program's process was not found")


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1].split()[0] != "Z"
    except OSError:
        return False


def _wait_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and _alive(pid):
        time.sleep(0.05)
    return not _alive(pid)


def test_quitting_during_a_transcription_ends_the_process():
    with private_home() as (root, env):
        model = install_test_model(root)
        talk = root / "long talk.wav"
        write_tone_wav(talk, 120, 3)
        with app_session(home=(root, env)) as (s, _, _env):
            pid = _program_pid(s)
            s.execute(INVOKE, "load_model", {"modelPath": str(model), "unloadTimeoutMinutes": 0, "noGpu": True},
                      "load")
            loaded = s.wait_for("return window.__answers.load", timeout=60)
            assert loaded["ok"], loaded
            s.execute("""
window.__progress = 0;
window.__DZ_BRIDGE__.listen("zavozaduzo_progress", () => { window.__progress += 1; });
""")
            s.execute(INVOKE, "zavozaduzo", {"options": {"path": str(talk), "n_threads": 1},
                                             "transcriptionId": "closing"}, "run")
            s.wait_for("return window.__progress > 0", timeout=60)
            assert s.execute("return window.__answers.run === undefined"), "the run ended before the close"
            # What the page does when the window is closed (after its question, when work would be
            # lost); deferred, so that the driver's own call is answered first.
            s.execute("setTimeout(() => window.__DZ_BRIDGE__.invoke('plugin:process|exit', {code: 0}), 100)")
            if not _wait_gone(pid, 15):
                logs = sorted((root / "config" / "com.dividavido.zavozaduzo").glob("log_*.txt"))
                tail = "".join(p.read_text(errors="replace")[-3000:] for p in logs)
                raise AssertionError("the program did not end after the exit\n" + tail)


def _start_plain(env, root):
    log = open(root / "program.log", "wb")
    proc = subprocess.Popen([binary()], env=env, stdout=log, stderr=subprocess.STDOUT)
    # The page has loaded and drawn once the debug log says the main window was painted.
    config = root / "config" / "com.dividavido.zavozaduzo"
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        logs = list(config.glob("log_*.txt")) if config.exists() else []
        if any("window main painted" in p.read_text(errors="replace") for p in logs):
            return proc
        assert proc.poll() is None, (root / "program.log").read_text(errors="replace")
        time.sleep(0.1)
    proc.kill()
    raise AssertionError("the main window was not painted")


def test_signals_run_the_exit_sequence():
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        with private_home() as (root, env):
            env.pop("DZ_AUTOMATION", None)
            config = root / "config" / "com.dividavido.zavozaduzo"
            config.mkdir(parents=True)
            (config / "app_config.json").write_text(json.dumps({"api.baseUrl": "http://127.0.0.1:5", "keep": 1}))
            proc = _start_plain(env, root)
            proc.send_signal(sig)
            try:
                code = proc.wait(15)
            except subprocess.TimeoutExpired:
                proc.kill()
                raise AssertionError(f"{sig.name}: the program did not end")
            assert code == 128 + sig, (sig.name, code)
            settings = json.loads((config / "app_config.json").read_text())
            assert "api.baseUrl" not in settings and settings.get("keep") == 1, (sig.name, settings)
            state = json.loads((config / ".window-state.json").read_text())
            assert state["main"]["width"] > 0, (sig.name, state)


def _helpers_of(root):
    """The crash dialog helpers started from this test's private home."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read()
        except OSError:
            continue
        if b"--show-crash-dialog" in args and str(root).encode() in environ:
            found.append(int(entry))
    return found


def test_a_crash_on_the_main_thread_shows_the_dialog():
    with private_home() as (root, env):
        env.pop("DZ_AUTOMATION", None)
        # A mail draft would go to a stand-in for the mail program.
        bin_dir = root / "bin"
        bin_dir.mkdir()
        opener = bin_dir / "xdg-open"
        opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{root}/opened'\n")
        opener.chmod(0o755)
        env["PATH"] = f"{bin_dir}:{env.get('PATH', '/usr/bin:/bin')}"
        proc = _start_plain(env, root)
        # A process-directed signal goes to the main thread first: the GTK thread crashes.
        proc.send_signal(signal.SIGSEGV)
        assert proc.wait(15) == -signal.SIGSEGV
        try:
            deadline = time.monotonic() + 20
            tree = ""
            while time.monotonic() < deadline:
                tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
                if '"Dividavido Zavozaduzo Crashed"' in tree:
                    break
                time.sleep(0.2)
            assert '"Dividavido Zavozaduzo Crashed"' in tree, "no crash dialog on the screen"
            assert len(_helpers_of(root)) == 1
            # This build names no support address: the handler prepared no mail draft to nobody
            # (the unit tests follow the draft's road with an address).
            logs = "".join(p.read_text() for p in (root / "config" / "com.dividavido.zavozaduzo").glob("log_*.txt"))
            assert "no support address in this build" in logs, logs[-2000:]
            assert not (root / "opened").exists(), (root / "opened").read_text()
        finally:
            for pid in _helpers_of(root):
                os.kill(pid, signal.SIGKILL)


def _close_requests_home(root, env, seconds, save):
    """A home whose first picked file is a talk of that length; projects saved or not."""
    model = install_test_model(root)
    talk = root / "talk.wav"
    if seconds:
        write_tone_wav(talk, seconds, 4)
    script = root / "dialogs.jsonl"
    script.write_text(json.dumps([str(talk)]) + "\n")
    env["DZ_DIALOG_SCRIPT"] = str(script)
    ready_settings(root, model, {"transcription.saveTranscripts": save})
    return script


CANCEL_SHOWN = "return [...document.querySelectorAll('.title-bar button')].some((b) => b.textContent === 'Cancel')"
EXIT_QUESTION = "Do you want to exit? Unsaved changes will be lost."


def _questions(script):
    asked = pathlib.Path(str(script) + ".asked")
    lines = asked.read_text().splitlines() if asked.exists() else []
    return [q for q in map(json.loads, lines) if q["command"] == "ask" and q["message"] == EXIT_QUESTION]


def _start_job(s, wait_finished):
    s.wait_for("return !!document.querySelector('[data-testid=drop-zone]')", timeout=20)
    s.execute("document.querySelector('[data-testid=drop-zone]').click()")
    if wait_finished:
        # A short file can be done before the page shows its Cancel at all: wait for the end only.
        s.wait_for("return !(" + CANCEL_SHOWN[len("return "):] + ") && "
                   "document.querySelectorAll('[data-sentence]').length > 0", timeout=240)
    else:
        s.wait_for(CANCEL_SHOWN, timeout=60)


def _log_tail(root):
    logs = sorted((root / "config" / "com.dividavido.zavozaduzo").glob("log_*.txt"))
    return "".join(p.read_text() for p in logs)[-4000:]


def _home_shown(s):
    s.wait_for("return !!document.querySelector('[data-testid=drop-zone]')", timeout=20)
    # The page asks for the close request once it has mounted.
    time.sleep(1)


@pytest.mark.long(175)
def test_closing_the_main_window_asks_before_work_is_lost():
    # (case, seconds of audio, projects saved, what runs before the close, question expected)
    cases = [
        ("a transcription runs", 240, True, lambda s: _start_job(s, False), True),
        ("a finished transcript is not saved", 8, False, lambda s: _start_job(s, True), True),
        ("nothing to lose", 0, True, _home_shown, False),
    ]
    for name, seconds, save, before, question in cases:
        with private_home() as (root, env):
            script = _close_requests_home(root, env, seconds, save)
            with app_session(home=(root, env)) as (s, _, _env):
                pid = _program_pid(s)
                before(s)
                windows = top_windows("Dividavido Zavozaduzo")
                assert windows, "no main window on the screen"
                main = windows[0][0]
                request_close(main)
                if question:
                    # No answer left in the script: the user closed the question; nothing ends.
                    deadline = time.monotonic() + 10
                    while time.monotonic() < deadline and not _questions(script):
                        time.sleep(0.05)
                    assert len(_questions(script)) == 1, (name, s.execute("return document.body.innerText"),
                                                          _log_tail(root))
                    time.sleep(1)
                    assert _alive(pid), name
                    if seconds > 100:
                        assert s.execute(CANCEL_SHOWN), f"{name}: the run ended after No"
                    # Yes: the program ends.
                    script.write_text("true\n")
                    request_close(main)
                assert _wait_gone(pid, 15), f"{name}: the program did not end"
                assert len(_questions(script)) == (2 if question else 0), name
