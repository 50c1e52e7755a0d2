"""Dictation and the shortcuts in a Wayland-type session: WAYLAND_DISPLAY and XDG_SESSION_TYPE say
Wayland while the windows still show on Xvfb through GTK's X11 backend (as under XWayland), and a
stand-in of the desktop portals owns org.freedesktop.portal.Desktop on the session bus, recording
the session calls and every keysym. GNOME's case (no GlobalShortcuts portal): the desktop's
keyboard settings run "--dictation toggle"; KDE's case: the portal binds the shortcut and its
Activated/Deactivated give press and release."""
import json
import os
import pathlib
import stat
import subprocess
import threading
import time

import pytest

from harness import (APP_ID, app_session, binary, indicator_handle, indicator_label, install_test_model, invoke, launch,
                     private_home, projects, ready_settings, registered, save_screenshot, set_window_size,
                     use_session_pulse, user_click, wait, write_tone_wav)

STANDIN = str(pathlib.Path(__file__).resolve().parents[1] / "support" / "portal_standin.py")


class Portals:
    """The portal stand-in on this test's session bus, its calls read as they come."""

    def __init__(self, env, *flags):
        self.proc = subprocess.Popen(["/usr/bin/python3", STANDIN, *flags], env=env, stdout=subprocess.PIPE, text=True)
        self.calls = []
        self._ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        if not self._ready.wait(20):
            self.close()
            raise AssertionError("the portal stand-in did not take the bus name")

    def _read(self):
        for line in self.proc.stdout:
            entry = json.loads(line)
            if "ready" in entry:
                self._ready.set()
            else:
                self.calls.append(entry)

    def named(self, name):
        return [c for c in list(self.calls) if c["call"] == name]

    def control(self, method, *args):
        subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.portal.Desktop", "-o",
                        "/org/freedesktop/portal/desktop", "-m", f"org.dividavido.PortalStandIn.{method}", *args],
                       check=True, capture_output=True, timeout=10)

    def typed(self):
        """The text the recorded keysyms type; every press followed by its release."""
        keys = self.named("NotifyKeyboardKeysym")
        out = []
        for down, up in zip(keys[0::2], keys[1::2]):
            assert (down["state"], up["state"], down["keysym"]) == (1, 0, up["keysym"]), keys
            sym = down["keysym"]
            out.append({0xff09: "\t", 0xff0d: "\n"}.get(sym) or chr(sym - 0x01000000 if sym >= 0x01000000 else sym))
        assert len(keys) % 2 == 0, keys
        return "".join(out)

    def close(self):
        # The bus name must be free before the next test of this worker takes it.
        self.proc.terminate()
        self.proc.wait(10)


def wayland_env(env):
    env["WAYLAND_DISPLAY"] = "wayland-dz-none"
    env["XDG_SESSION_TYPE"] = "wayland"
    # No compositor answers that socket: GTK draws through the X server, as an X11 program does under XWayland.
    env["GDK_BACKEND"] = "x11"
    return env


def dictation_home(root, env, extra):
    use_session_pulse(env)
    model = install_test_model(root)
    ready_settings(root, model, {"dictation.enabled": True, "dictation.outputMode": "type", **extra})
    tone = root / "tone.wav"
    write_tone_wav(tone, 4, 3)
    return tone


def speak(env, tone):
    subprocess.run(["paplay", "--device=dz_speakers", str(tone)], env=env, check=True, timeout=30)


def handed_over(env, *args):
    """A later launch with the action; answers how long it took to hand over and end."""
    t0 = time.monotonic()
    done = launch(list(args), env)
    elapsed = time.monotonic() - t0
    assert done.returncode == 0, (done.returncode, done.stderr)
    return elapsed


def dictate(s, env, tone, press, release):
    """One dictation on the indicator's window: `press` starts it, the tone plays, `release` ends
    it; answers the label the dictation ended with."""
    press()
    wait(lambda: indicator_label(s) == "Listening…", 20, "Listening…")
    speak(env, tone)
    release()
    wait(lambda: indicator_label(s) == "Transcribing…", 10, "Transcribing…", 0.01)
    wait(lambda: indicator_label(s) not in ("", "Listening…", "Transcribing…"), 120, "the end of the dictation")
    return indicator_label(s)


def check_typed(portals, root):
    # The stand-in's lines are read on a thread of their own: the session's close comes after the
    # last key's answer, so once it is read every key is.
    wait(lambda: any(c["kind"] == "remote-desktop" for c in portals.named("Session.Close")), 10,
         "the typing session's close")
    typed = portals.typed()
    # Random weights give some words; normalised output is one line.
    assert typed.strip() != "" and "\n" not in typed, typed
    assert portals.named("RemoteDesktop.SelectDevices")[0]["options"] == {"types": 1, "persist_mode": 2}
    token = root / "config" / APP_ID / "remote-desktop.token"
    assert token.read_text() == "restore-1\n"
    assert stat.S_IMODE(token.stat().st_mode) == 0o600
    assert len(portals.named("Session.Close")) == 1, portals.calls
    return typed


def open_section(s, section):
    s.wait_for("return !!document.querySelector('.toolbar')", timeout=20)
    s.execute("[...document.querySelectorAll('.toolbar button')].pop().click()")
    s.wait_for(f"return !!document.querySelector('[data-section={section}]')", timeout=20)
    user_click(s, f"[data-section={section}]")
    s.wait_for(f"return document.querySelector('#settings-content-title')?.dataset.sectionTitle === '{section}'")


def close_settings(s):
    s.execute("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))")
    s.wait_for("return !document.querySelector('.settings-layout')")


COMMAND_TEXT = "return document.querySelector('.desktop-shortcut-command-text')?.textContent ?? null"


@pytest.mark.long(150)
def test_dictation_from_the_command_line_to_the_typed_text():
    with private_home() as (root, env):
        wayland_env(env)
        tone = dictation_home(root, env, {"dictation.activationMode": "push-to-talk"})
        portals = Portals(env, "--interfaces", "remote-desktop")  # GNOME: no GlobalShortcuts
        try:
            with app_session(home=(root, env)) as (s, _, _):
                main = s.command("GET", "/window")
                # The section shows the command in place of the key capture: the page knows the
                # session, and its listeners were in place before it could draw this.
                open_section(s, "dictation")
                s.wait_for(f"return {COMMAND_TEXT.removeprefix('return ')} !== null", timeout=20)
                assert s.execute(COMMAND_TEXT) == f"{binary()} --dictation toggle"
                assert not s.execute("return !!document.querySelector('.dictation-shortcut')")
                s.execute("document.querySelector('.desktop-shortcut-command-copy').click()")
                wait(lambda: subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, text=True,
                                            timeout=10).stdout == f"{binary()} --dictation toggle",
                     what="the command on the clipboard")
                close_settings(s)
                assert not registered(s, "Ctrl+Space")
                indicator = indicator_handle(s, main)

                s.command("POST", "/window", {"handle": indicator})
                times = []
                ended = dictate(s, env, tone, lambda: times.append(handed_over(env, "--dictation", "toggle")),
                                lambda: times.append(handed_over(env, "--dictation", "toggle")))
                assert ended == "Inserted", ended
                s.command("POST", "/window", {"handle": main})
                typed = check_typed(portals, root)
                print(f"typed through the portal: {typed!r}; hand-over and exit: "
                      f"{times[0] * 1000:.0f} ms, {times[1] * 1000:.0f} ms")
        finally:
            portals.close()


@pytest.mark.long(150)
def test_the_shortcut_portal_gives_push_to_talk():
    with private_home() as (root, env):
        wayland_env(env)
        tone = dictation_home(root, env, {"dictation.activationMode": "push-to-talk"})
        portals = Portals(env)  # KDE Plasma: both portals
        try:
            with app_session(home=(root, env)) as (s, _, _):
                main = s.command("GET", "/window")
                wait(lambda: registered(s, "Ctrl+Space"), 30, "the shortcut bound through the portal")
                bound = portals.named("GlobalShortcuts.BindShortcuts")[-1]["shortcuts"]
                assert bound == [["Ctrl+Space", {"description": "Dictation", "preferred_trigger": "CTRL+space"}]], bound
                indicator = indicator_handle(s, main)
                s.command("POST", "/window", {"handle": indicator})
                ended = dictate(s, env, tone, lambda: portals.control("Activate", "Ctrl+Space"),
                                lambda: portals.control("Deactivate", "Ctrl+Space"))
                assert ended == "Inserted", ended
                s.command("POST", "/window", {"handle": main})
                check_typed(portals, root)
        finally:
            portals.close()


def test_a_refused_permission_reads_as_what_to_do():
    with private_home() as (root, env):
        wayland_env(env)
        tone = dictation_home(root, env, {"dictation.activationMode": "toggle"})
        portals = Portals(env, "--interfaces", "remote-desktop", "--refuse", "start")
        try:
            with app_session(home=(root, env)) as (s, _, _):
                main = s.command("GET", "/window")
                open_section(s, "dictation")
                s.wait_for(f"return {COMMAND_TEXT.removeprefix('return ')} !== null", timeout=20)
                close_settings(s)
                indicator = indicator_handle(s, main)
                s.command("POST", "/window", {"handle": indicator})
                dictate(s, env, tone, lambda: handed_over(env, "--dictation", "start"),
                        lambda: handed_over(env, "--dictation", "stop"))
                assert indicator_label(s).startswith("Failed to type text: the desktop did not allow typing"), indicator_label(s)
                assert indicator_label(s).endswith('choose "Copy to clipboard" as the output mode in Settings > Dictation'), indicator_label(s)
                assert portals.named("NotifyKeyboardKeysym") == []
        finally:
            portals.close()


def test_the_recording_toggle_from_the_command_line():
    with private_home() as (root, env):
        wayland_env(env)
        use_session_pulse(env)
        model = install_test_model(root)
        ready_settings(root, model, {"recording.shortcutEnabled": True, "recording.autoZavozaduzoAfterRecording": False})
        portals = Portals(env, "--interfaces", "remote-desktop")
        try:
            with app_session(home=(root, env)) as (s, _, _):
                open_section(s, "recording")
                s.wait_for(f"return {COMMAND_TEXT.removeprefix('return ')} !== null", timeout=20)
                assert s.execute(COMMAND_TEXT) == f"{binary()} --recording toggle"
                close_settings(s)
                handed_over(env, "--recording", "toggle")
                s.wait_for("return !!document.querySelector('.record-panel.recording')", timeout=20)
                handed_over(env, "--recording", "toggle")
                wait(lambda: len(projects(root)) == 1, timeout=60, what="the recording's project")
                # A word that is not an action is refused before anything is handed over.
                bad = launch(["--recording", "start"], env)
                assert bad.returncode == 2 and "usage: --dictation start|stop|toggle, or --recording toggle" in bad.stderr
        finally:
            portals.close()


@pytest.mark.parametrize("theme, language", (("light", "en-US"), ("dark", "en-US"), ("light", "ar-SA")))
def test_the_wayland_sections_in_light_dark_and_arabic(theme, language):
    with private_home() as (root, env):
        wayland_env(env)
        model = install_test_model(root)
        ready_settings(root, model, {"general.displayLanguage": language, "general.theme": theme,
                                     "dictation.enabled": True, "dictation.outputMode": "type",
                                     "recording.shortcutEnabled": True})
        portals = Portals(env, "--interfaces", "remote-desktop")
        try:
            with app_session(home=(root, env)) as (s, _, _):
                tag = f"{language}-{theme}"
                for width, height in ((900, 620), (1280, 800)):
                    set_window_size(s, width, height)
                    for section in ("dictation", "recording"):
                        open_section(s, section)
                        s.wait_for(f"return {COMMAND_TEXT.removeprefix('return ')} !== null", timeout=20)
                        # The command and its button inside the dialog's content, nothing running out.
                        boxes = s.execute("""
                          const box = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.right]; };
                          const row = document.querySelector('.desktop-shortcut-command');
                          return { row: box(row.closest('.settings-row')), text: box(row.querySelector('code')),
                                   copy: box(row.querySelector('button')),
                                   overflow: document.documentElement.scrollWidth > window.innerWidth };""")
                        assert not boxes["overflow"], (tag, width, section)
                        for part in ("text", "copy"):
                            assert boxes["row"][0] - 1 <= boxes[part][0] and boxes[part][1] <= boxes["row"][1] + 1, boxes
                        # Commands read left to right in Arabic too: the button after the text.
                        assert boxes["text"][1] <= boxes["copy"][0], boxes
                        time.sleep(0.3)
                        save_screenshot(s, f"wayland-{section}-section-{tag}-{width}x{height}")
                        close_settings(s)
        finally:
            portals.close()
