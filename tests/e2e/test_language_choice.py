"""The language picker of the home screen in the real window: it lists the languages the selected
model reports (a generated multilingual model), and the language chosen there reaches the real
transcription server, which logs the language of each run."""
import glob
import json
import pathlib
import sys
import time

from harness import app_session, private_home

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
import make_model  # noqa: E402
from test_mainroad import LISTEN, _write_wav  # noqa: E402

OPTIONS = """
const picker = document.querySelector('.language-picker');
return picker ? [...picker.querySelectorAll('[role=option]')].map((o) => o.textContent) : null;
"""

CHOOSE = """
const picker = document.querySelector('.language-picker');
const item = [...picker.querySelectorAll('[role=option]')].find((o) => o.textContent === arguments[0]);
if (!item) return false;
item.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }));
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
        models = root / "data" / "com.dividavido.zavozaduzo"
        models.mkdir(parents=True, exist_ok=True)
        model = models / "ggml-tiny.bin"
        make_model.write_whisper_model(str(model), "tiny-test", 1, False, "f16")
        wav = root / "talk.wav"
        _write_wav(wav, 4, 5)
        script = root / "dialogs.jsonl"
        script.write_text(json.dumps([str(wav)]) + "\n")
        env["DZ_DIALOG_SCRIPT"] = str(script)
        env["DIVIDAVIDO_LOG"] = "dividavido_zavozaduzo=debug,zovuredavo_rarezovavi_dazavi=info"
        config = root / "config" / "com.dividavido.zavozaduzo"
        config.mkdir(parents=True, exist_ok=True)
        (config / "app_config.json").write_text(json.dumps({
            "general.firstRun": False,
            "model.path": str(model),
            "model.noGpu": True,
            "transcription.projectsPath": str(root / "projects"),
            "transcription.modelOptions": {"lang": "en", "best_of": 1, "beam_size": 1},
        }))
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
