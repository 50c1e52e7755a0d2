"""Files given on the command line, in the real window: a WAV of speech named at start is
transcribed into a project, a second launch's WAV (named absolute or relative to its own folder) joins
the queue of the running window, and the batch view of two files keeps its notice and list inside the
window in light, dark and Arabic."""
import json
import pathlib
import subprocess
import time

import screens
import pytest

from harness import app_session, install_test_model, launch, private_home, ready_settings, write_tone_wav


def _speech_wav(path, text):
    """espeak-ng speech as 16 kHz mono 16-bit PCM, the form the transcription takes."""
    raw = path.with_suffix(".raw.wav")
    subprocess.run(["espeak-ng", "-w", str(raw), text], check=True)
    subprocess.run(["sox", "-V1", str(raw), "-r", "16000", "-c", "1", "-b", "16", str(path)], check=True)
    raw.unlink()
    return path


def _records(root, count, timeout=240):
    """The saved projects' records, once there are `count` of them."""
    deadline = time.monotonic() + timeout
    records = []
    while time.monotonic() < deadline:
        records = sorted((root / "projects").glob("*/transcript.json")) if (root / "projects").exists() else []
        if len(records) >= count:
            break
        time.sleep(0.3)
    return [json.loads(r.read_text()) for r in records]


def _page(s):
    return s.execute("return document.body.innerText")


@pytest.mark.long(150)
def test_a_file_given_at_start_and_to_a_second_launch_is_transcribed_into_a_project():
    with private_home() as (root, env):
        model = install_test_model(root)
        ready_settings(root, model)
        media = root / "media"
        media.mkdir()
        first = _speech_wav(media / "morning note.wav", "Good morning. The meeting starts at nine.")
        second = _speech_wav(media / "evening note.wav", "Good evening. The report is ready.")
        third = _speech_wav(media / "late note.wav", "Good night. The door is locked.")
        elsewhere = media / "elsewhere"
        elsewhere.mkdir()
        # Later launches: (the argument, the folder it is typed in). A relative path means the caller's
        # folder, never the running window's.
        later = [(str(second), None), (f"../{third.name}", elsewhere)]
        with app_session(args=[str(first)], home=(root, env)) as (s, _, _env):
            # No pick, no drop: the argument alone starts the transcription.
            s.wait_for("return !!document.querySelector('[data-page=transcript]')", timeout=60)
            records = _records(root, 1)
            assert [r["name"] for r in records] == ["morning note"], _page(s)
            assert records[0]["segments"], records[0]
            names = ["morning note"]
            # A second launch hands its file to this window, which queues it like a picked one.
            for arg, cwd in later:
                done = launch([arg], env, cwd=cwd)
                assert done.returncode == 0, done.stderr
                names.append(pathlib.Path(arg).stem)
                records = _records(root, len(names))
                assert sorted(r["name"] for r in records) == sorted(names), (arg, _page(s))
                assert all(r["segments"] for r in records), records


# The batch view's boxes: the notice, the list with its heading, and the window.
BOXES = """
const box = (el) => { if (!el) return null; const r = el.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
const list = document.querySelector('[data-page=transcript] .job-list');
return { view: [window.innerWidth, window.innerHeight], dir: document.documentElement.dir,
         notice: box(document.querySelector('[data-page=transcript] .batch')),
         list: box(list), heading: list && list.querySelector('h2').textContent.trim(),
         rows: list ? [...list.querySelectorAll('li')].map(box) : [],
         main: box(document.querySelector('[data-page=transcript] .session-main')) };
"""

HEADINGS = {"en-US": "Files · 1 of 2", "ar-SA": "الملفات · 1 من 2"}


def _batch_run(language, theme):
    with private_home() as (root, env):
        model = install_test_model(root)
        ready_settings(root, model, {"general.displayLanguage": language, "general.theme": theme})
        short = _speech_wav(root / "short note.wav", "One two three.")
        # Long enough that the second file is still running while the view is looked at.
        long_ = root / "long talk.wav"
        write_tone_wav(long_, 600, 3)
        with app_session(args=[str(short), str(long_)], home=(root, env)) as (s, _, _env):
            s.wait_for("return (document.querySelector('[data-page=transcript] .job-list h2') || {}).textContent"
                       f" === {json.dumps(HEADINGS[language])}", timeout=240)
            for width, height in screens.SIZES:
                screens.resize(s, width, height)
                b = s.execute(BOXES)
                vw, vh = b["view"]
                assert b["dir"] == ("rtl" if language == "ar-SA" else "ltr"), b
                for name in ("notice", "list", "main"):
                    left, top, right, bottom = b[name]
                    assert left >= 0 and top >= 0 and right <= vw and bottom <= vh, (name, b)
                assert len(b["rows"]) == 2, b
                for left, _top, right, _bottom in b["rows"]:
                    assert left >= b["list"][0] - 0.5 and right <= b["list"][2] + 0.5, b
                # The list sits on the start side: on the right in Arabic.
                if language == "ar-SA":
                    assert b["list"][0] >= b["main"][2] - 1, b
                else:
                    assert b["list"][2] <= b["main"][0] + 1, b
                screens.shot(s, f"batch-view-{language}-{theme}-{width}x{height}")


def test_batch_view_english_light():
    _batch_run("en-US", "light")


def test_batch_view_english_dark():
    _batch_run("en-US", "dark")


def test_batch_view_arabic_light():
    _batch_run("ar-SA", "light")
