"""The language picker of the home screen in the real window: it lists the languages the selected
model reports (a generated multilingual model), and the language chosen there reaches the real
transcription server, which logs the language of each run."""
import glob
import json
import pathlib
import time

from harness import LISTEN, app_session, install_test_model, private_home, ready_settings, write_tone_wav


# The open list is the picker's dropdown, drawn over the window.
OPTIONS = """
const list = document.querySelector('.language-options');
return list ? [...list.querySelectorAll('[role=option]')].map((o) => o.textContent) : null;
"""

CHOOSE = """
const list = document.querySelector('.language-options');
const item = list && [...list.querySelectorAll('[role=option]')].find((o) => o.textContent === arguments[0]);
if (!item) return false;
item.click();
return true;
"""


def _server_languages(config):
    """Languages of the runs the server logged (its standard error lands in the program's log)."""
    found = []
    for path in glob.glob(str(config / "log_*.txt")):
        for line in pathlib.Path(path).read_text(errors="replace").splitlines():
            marker = "s of audio, language "
            if marker in line:
                found.append(line.split(marker, 1)[1].split('"')[0].split("\\")[0].strip())
    return found


def test_picker_lists_model_languages_and_the_choice_reaches_the_server():
    with private_home() as (root, env):
        model = install_test_model(root)
        wav = root / "talk.wav"
        write_tone_wav(wav, 4, 5)
        script = root / "dialogs.jsonl"
        script.write_text(json.dumps([str(wav)]) + "\n")
        env["DZ_DIALOG_SCRIPT"] = str(script)
        env["DIVIDAVIDO_LOG"] = "dividavido_zavozaduzo=debug,zovuredavo_rarezovavi_dazavi=info"
        config = ready_settings(root, model).parent
        with app_session(home=(root, env)) as (s, _, _env):
            assert s.execute_async(LISTEN)
            s.wait_for("return !!document.querySelector('.language-picker button')", timeout=20)
            s.execute("document.querySelector('.language-picker button').click()")
            # A multilingual whisper model: language detection first, then its languages.
            s.wait_for(f"const o = (function() {{ {OPTIONS} }})(); return !!o && o.includes('German');", timeout=20)
            options = s.execute(OPTIONS)
            assert options[0] == "Auto Detect", options
            assert {"English", "German", "French", "Japanese"} <= set(options), options
            assert s.execute(CHOOSE, "German")
            s.wait_for("return document.querySelector('.language-picker button').textContent === 'German'", timeout=10)

            s.execute("document.querySelector('[data-testid=drop-zone]').click()")
            deadline = time.monotonic() + 180
            while time.monotonic() < deadline and not _server_languages(config):
                time.sleep(0.3)
            assert _server_languages(config) == ["de"], _server_languages(config)
            stored = json.loads((config / "app_config.json").read_text())
            assert stored["transcription.modelOptions"]["lang"] == "de"
