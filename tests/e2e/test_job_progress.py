"""A single file's progress in the real window: a long recording sent to the real server shows a bar
under the title whose value rises, with the percent and the time left beside it, in English light and
Arabic dark, at 1280x800 and at the window's minimum of 900x620 (screenshots kept for review)."""
import json

import pytest

from harness import FAST_OPTIONS, app_session, install_test_model, private_home, ready_settings, write_tone_wav
from screens import resize, shot

# (display language, theme, the Cancel button's label)
CASES = [("en-US", "light", "Cancel"), ("ar-SA", "dark", "إلغاء")]

BAR = """
const box = document.querySelector('[data-testid=job-progress]');
const bar = box && box.querySelector('[role=progressbar]');
if (!bar) return null;
const title = document.querySelector('.title-bar').getBoundingClientRect();
const r = box.getBoundingClientRect();
return { value: Number(bar.getAttribute('aria-valuenow')), text: box.innerText.trim(), top: r.top,
         titleBottom: title.bottom, width: r.width, barHeight: bar.getBoundingClientRect().height,
         inner: window.innerWidth, dir: document.documentElement.dir };
"""


@pytest.mark.long(120)
@pytest.mark.parametrize("language, theme, cancel", CASES, ids=[f"{l}-{t}" for l, t, _ in CASES])
def test_a_single_file_shows_its_progress_under_the_title(language, theme, cancel):
    with private_home() as (root, env):
        model = install_test_model(root)
        # Long enough that the server reports progress several times before it ends.
        audio = root / "long talk.wav"
        write_tone_wav(audio, 360, 3)
        # One thread: the generated model's tiny matrices leave whisper.cpp's threads mostly waiting on
        # each other, and on a loaded machine a 30 s window then took minutes instead of a second.
        ready_settings(root, model, {"general.displayLanguage": language, "general.theme": theme,
                                     "transcription.modelOptions": {**FAST_OPTIONS, "n_threads": 1}})
        script = root / "dialogs.jsonl"
        script.write_text(json.dumps([str(audio)]) + "\n")
        env["DZ_DIALOG_SCRIPT"] = str(script)
        with app_session(home=(root, env)) as (s, _, _):
            resize(s, 1280, 800)
            s.wait_for("return !!document.querySelector('[data-testid=drop-zone]')", timeout=30)
            s.execute("document.querySelector('[data-testid=drop-zone]').click()")
            first = s.wait_for(f"const b = (function () {{ {BAR} }})(); return b && b.value > 0 ? b : null",
                               timeout=180)
            # The estimate needs the progress to move over a few seconds; it follows the percent.
            later = s.wait_for(f"const b = (function () {{ {BAR} }})();"
                               f"return b && b.value > {first['value']} && b.text.includes(' · ') ? b : null",
                               timeout=180)
            assert later["dir"] == ("rtl" if language == "ar-SA" else "ltr"), later
            percent, time_left = later["text"].split(" · ")
            assert percent == f"{round(later['value'])}%" and time_left.strip(), later
            # Under the title, across the page, thick enough to see.
            assert later["top"] >= later["titleBottom"] - 0.5, later
            assert later["width"] > later["inner"] / 2 and later["barHeight"] >= 6, later
            shot(s, f"job-progress-{language}-{theme}-1280x800")
            resize(s, 900, 620)
            small = s.execute(BAR)
            assert small and small["width"] > small["inner"] / 2, small
            shot(s, f"job-progress-{language}-{theme}-900x620")
            s.execute("[...document.querySelectorAll('.title-bar button')].find((b) => b.textContent.trim() ==="
                      f" {json.dumps(cancel)})?.click()")
            s.wait_for("return !document.querySelector('[data-testid=job-progress]')", timeout=60)
