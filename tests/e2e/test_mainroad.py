"""The main road in the real window: pick a WAV, watch its segments arrive, abort a second job,
find the project on disk, export it in all nine formats, play it and see the view follow."""
import json
import os
import subprocess
import time
import zipfile

import pytest

from harness import LISTEN, app_session, install_test_model, native_click, private_home, ready_settings, write_tone_wav



CLICK_BUTTON = """
const [scope, text] = arguments;
const root = scope ? document.querySelector(scope) : document;
if (!root) return false;
const b = [...root.querySelectorAll("button")].find((x) => x.textContent.trim() === text || x.getAttribute("aria-label") === text);
if (!b || b.disabled) return false;
b.click();
return true;
"""

FORMATS = [("normal", "txt"), ("md", "md"), ("srt", "srt"), ("vtt", "vtt"), ("html", "html"), ("json", "json"),
           ("csv", "csv"), ("docx", "docx"), ("pdf", "pdf")]


def _prepare(root):
    media = root / "media"
    media.mkdir()
    # In the models folder (the local data folder): the start drops a selection found elsewhere.
    model = install_test_model(root)
    short, long_ = media / "short talk.wav", media / "long talk.wav"
    write_tone_wav(short, 8, 1)
    write_tone_wav(long_, 240, 2)
    exports = root / "exports"
    exports.mkdir()
    # Scripted dialogs answer in the order the test opens them.
    answers = [[str(short)]] + [str(exports / f"out.{ext}") for _, ext in FORMATS] + [[str(long_)]]
    script = root / "dialogs.jsonl"
    script.write_text("".join(json.dumps(a) + "\n" for a in answers))
    ready_settings(root, model)
    return short, long_, exports, script


# The design system's select: a text input that opens a list of options in a portal.
OPEN_SELECT = """
const input = document.querySelector(arguments[0] + ' input[aria-haspopup]');
if (!input) return false;
input.click();
return true;
"""
CLICK_OPTION = """
const o = document.querySelector(`[role=option][value="${arguments[0]}"]`);
if (!o) return false;
o.click();
return true;
"""


def _pick_option(s, scope, value, timeout=20):
    s.wait_for(f"return (function() {{ {OPEN_SELECT.replace('arguments[0]', json.dumps(scope))} }})()", timeout=timeout)
    s.wait_for(f"return (function() {{ {CLICK_OPTION.replace('arguments[0]', json.dumps(value))} }})()", timeout=timeout)
    # The list closes on the choice (it may stay in the page, hidden).
    s.wait_for("return ![...document.querySelectorAll('[role=option]')].some((o) => o.getClientRects().length)",
               timeout=timeout)


def _click(s, text, scope=None, timeout=20):
    s.wait_for(f"return ({CLICK_BUTTON_FN})({json.dumps(scope)}, {json.dumps(text)})", timeout=timeout)


CLICK_BUTTON_FN = "function(scope, text) {" + CLICK_BUTTON.replace("const [scope, text] = arguments;", "") + "}"


def _wait_file(path, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not (path.exists() and path.stat().st_size > 0):
        time.sleep(0.2)
    assert path.exists() and path.stat().st_size > 0, f"{path} not written"


@pytest.mark.long(150)
def test_pick_transcribe_save_export_play_abort():
    with private_home() as (root, env):
        short, long_, exports, script = _prepare(root)
        env["DZ_DIALOG_SCRIPT"] = str(script)
        # The session's PulseAudio lives in the outer runtime folder, not in the test's own.
        outer_runtime = os.environ.get("XDG_RUNTIME_DIR")
        if outer_runtime and os.path.exists(f"{outer_runtime}/pulse/native"):
            env["PULSE_SERVER"] = f"unix:{outer_runtime}/pulse/native"
        with app_session(home=(root, env)) as (s, _, _env):
            assert s.execute_async(LISTEN)
            # Pick the short WAV through the file panel; its segments stream into the view.
            s.wait_for("return !!document.querySelector('[data-testid=drop-zone]')", timeout=20)
            s.execute("document.querySelector('[data-testid=drop-zone]').click()")
            s.wait_for("return document.querySelector('[data-page=transcript]') !== null", timeout=20)
            s.wait_for("return document.querySelector('.title-bar') && "
                       "![...document.querySelectorAll('.title-bar button')].some((b) => b.textContent === 'Cancel')",
                       timeout=240)
            config_file = root / "config" / "com.dividavido.zavozaduzo" / "app_config.json"
            body = s.execute("return document.body.innerText") + "\n--- settings file:\n" + config_file.read_text()
            assert s.execute("return window.__segments.length") > 0, body
            assert s.execute("return document.querySelectorAll('[data-sentence]').length") >= 1, body

            # The project is on disk with the segments, and its own copy of the audio.
            records = []
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not records:
                records = list((root / "projects").glob("*/transcript.json"))
                time.sleep(0.2)
            assert records, "no project saved"
            record = json.loads(records[0].read_text())
            assert record["name"] == "short talk"
            assert len(record["segments"]) >= 1
            assert (records[0].parent / "audio.wav").exists()

            # Export it in all nine formats through the export dialog.
            for value, ext in FORMATS:
                _click(s, "Export", scope=".title-bar")
                s.wait_for("return !!document.querySelector('.export-dialog')", timeout=10)
                _pick_option(s, ".export-dialog .export-options", value)
                _click(s, "Save", scope=".export-dialog")
                _wait_file(exports / f"out.{ext}")
                s.wait_for("return !document.querySelector('.export-dialog')", timeout=30)
            assert (exports / "out.pdf").read_bytes().startswith(b"%PDF-")
            with zipfile.ZipFile(exports / "out.docx") as z:
                assert "word/document.xml" in z.namelist()
            assert (exports / "out.vtt").read_text().startswith("WEBVTT\n\n")
            pdf = subprocess.run(["pdftotext", "-raw", str(exports / "out.pdf"), "-"], capture_output=True, text=True).stdout
            assert "1 / 1" in pdf

            # Play: the player reports its position and the view marks the line being played.
            s.wait_for("return !!document.querySelector('[data-testid=player] audio')", timeout=20)
            native_click(s, "[data-testid=player] button[aria-label=Play]")
            s.wait_for("return window.__playerTimes.some((t) => t.playing && t.seconds > 0)", timeout=20)
            s.wait_for("return !!document.querySelector('.row.active, .sentence.active')", timeout=20)
            _click(s, "Pause", scope="[data-testid=player]")

            # A second, long job is aborted while it runs.
            _click(s, "New", scope=".title-bar")
            s.wait_for("return !!document.querySelector('[data-testid=drop-zone]')", timeout=20)
            s.execute("document.querySelector('[data-testid=drop-zone]').click()")
            s.wait_for("return [...document.querySelectorAll('.title-bar button')].some((b) => b.textContent === 'Cancel')",
                       timeout=60)
            _click(s, "Cancel", scope=".title-bar")
            s.wait_for("return ![...document.querySelectorAll('.title-bar button')].some((b) => "
                       "b.textContent === 'Cancel' || b.textContent === 'Aborting')", timeout=60)
