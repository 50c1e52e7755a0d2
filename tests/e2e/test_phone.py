"""Phone handoff from the Settings dialog in the real window: handoff switched on, the pairing code
shown, the test phone pairs with the address a QR reader finds in the window's pixels → "Phone connected"; its recording is
transcribed and becomes a project named after the phone's file, or, with no file name, after when it came."""
import hashlib
import json
import re
import subprocess
import time
import unittest

from harness import install_test_model, private_home, ready_settings, save_screenshot, write_tone_wav
from phone import PAIRING_ORIGIN, assert_done, free_udp_port, handoff_desktop, new_credential, run_phone
from screens import SIZES, press, resize

CLICK = """
const el = document.querySelector(arguments[0]);
if (!el || el.disabled) return false;
el.click();
return true;
"""


def _wait(s, script, what, timeout=20):
    try:
        return s.wait_for(script, timeout=timeout)
    except Exception as e:
        save_screenshot(s, f"phone-{what.replace(' ', '-')}")
        raise AssertionError(f"timed out waiting for {what}") from e


def _open_phone_section(s):
    _wait(s, "return !!document.querySelector('.toolbar')", "the toolbar")
    s.execute("[...document.querySelectorAll('.toolbar button')].pop().click()")
    _wait(s, "return !!document.querySelector('[data-section=phone]')", "the settings")
    s.execute("document.querySelector('[data-section=phone]').click()")
    _wait(s, "return !!document.querySelector('.phone-section[data-view=main], .phone-section[data-view=unavailable]')",
          "the phone section")
    if s.execute("return !!document.querySelector('.phone-section[data-view=unavailable]')"):
        raise unittest.SkipTest("this build has no phone handoff")


def _projects(root):
    folder = root / "projects"
    return sorted(p for p in folder.rglob("*") if p.is_file()) if folder.exists() else []


def _wait_new_projects(root, before, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not any(p.name == "transcript.json" for p in set(_projects(root)) - set(before)):
        time.sleep(0.2)
    return sorted(set(_projects(root)) - set(before))


def _project_names(files):
    return [json.loads(p.read_text())["name"] for p in files if p.name == "transcript.json"]


def test_phone_pairs_from_the_page_and_its_recording_becomes_a_project():
    with private_home() as (root, env):
        model = install_test_model(root)
        ready_settings(root, model)
        audio = root / "voice memo.wav"
        write_tone_wav(audio, 6)
        listen = [f"127.0.0.1:{free_udp_port()}"]
        with handoff_desktop(root, env, listen, {"transcription.saveTranscripts": True}) as desk:
            s = desk.s
            _open_phone_section(s)
            # The switch is disabled until the section has read the status.
            _wait(s, "return !!document.querySelector('.phone-section input[type=checkbox]:not([disabled])')",
                  "the handoff switch")
            s.execute(CLICK, ".phone-section input[type=checkbox]")
            # Switching handoff on opens the pairing view; an already running endpoint needs "Show code".
            _wait(s, "return !!document.querySelector('svg.phone-qr, [data-action=show-code]:not([disabled])')",
                  "the pairing code or its button")
            s.execute(CLICK, "[data-action=show-code]")
            _wait(s, "return !!document.querySelector('.phone-section[data-view=pairing] svg.phone-qr')", "the QR code")
            # What a phone's camera reads from the code on the screen.
            shot = save_screenshot(s, "phone-pairing-code")
            read = subprocess.run(["zbarimg", "--raw", "-q", str(shot)], capture_output=True, text=True, timeout=30)
            assert read.returncode == 0, read
            url = read.stdout.strip()
            assert url.startswith(PAIRING_ORIGIN + "/#"), url
            endpoint_id, code = url.split("#", 1)[1].split(":")
            assert len(endpoint_id) == 64 and len(code) == 32, url

            token = new_credential()
            paired = run_phone(listen[0], endpoint_id, "pair", "--code", code, "--device-token", token,
                               "--name", "Pixel test")
            assert paired.status == 0 and paired.events("paired"), paired
            # The pairing view closes and the toast says so; the phone is listed.
            _wait(s, "return document.body.innerText.includes('Phone connected')", "Phone connected")
            _wait(s, "return !!document.querySelector('.phone-section[data-view=main] .phone-device-row')",
                  "the paired phone's row")
            assert "Pixel test" in s.execute("return document.querySelector('.phone-device-row').innerText")
            save_screenshot(s, "phone-connected")

            before = _projects(root)
            run = run_phone(listen[0], endpoint_id, "send", str(audio), "--token", token, "--lang", "en")
            # The window may already have moved the recording into its project.
            done = assert_done(run, kept=False)
            made = _wait_new_projects(root, before)
            # The recording itself is in the project.
            sha = hashlib.sha256(audio.read_bytes()).hexdigest()
            assert any(hashlib.sha256(p.read_bytes()).hexdigest() == sha for p in made), (made, done)
            _wait(s, "return !!document.querySelector('.phone-activity')", "the activity line")
            save_screenshot(s, "phone-recording-done")
            # Named after the phone's file, in the project and in the list of recent transcripts.
            assert _project_names(made) == ["voice memo"], made
            _wait(s, "return [...document.querySelectorAll('.recent-name')].some(e => e.innerText === 'voice memo')",
                  "the recording in the recent list")

            before = _projects(root)
            run = run_phone(listen[0], endpoint_id, "send", str(audio), "--token", token, "--lang", "en",
                            "--no-filename")
            assert_done(run, kept=False)
            made = _wait_new_projects(root, before)
            # Without a file name: when it came, as the window's language writes it ("Dec 17, 2026, 9:05 AM").
            [name] = _project_names(made)
            year = time.strftime("%Y")
            assert re.fullmatch(rf"Phone recording [A-Z][a-z]{{2}} \d{{1,2}}, {year}, \d{{1,2}}:\d{{2}}\s[AP]M", name), name
            press(s, "Escape")
            _wait(s, "return !document.querySelector('[data-section=phone]') && document.querySelectorAll('.recent-name')"
                  ".length === 2", "both recordings in the recent list")
            for width, height in SIZES:
                resize(s, width, height)
                save_screenshot(s, f"phone-recordings-recents-{width}x{height}")
