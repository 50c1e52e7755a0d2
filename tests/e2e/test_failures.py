"""Routine failures and first use in the real window: a model file damaged after the start-up check
reads as a plain sentence with "Download again" (not the bug dialog); a killed engine offers "Try
again", which runs the file once more on a new engine; with no model a file given to the program waits beside the
default model's card, whose download shows its progress inside the card and whose failure stays
with its reason and "Try Again". Each state is saved as screenshots at both window sizes."""
import http.server
import json
import os
import pathlib
import signal
import ssl
import tempfile
import threading
import time

import pytest

from harness import (FAST_OPTIONS, app_session, install_test_model, make_pki, private_home, ready_settings, wait,
                     write_settings, write_tone_wav)
import screens

SERVER = "zovuredavo-rarezovavi-dazavi"
LOOKS = (("en-US", "light"), ("en-US", "dark"), ("ar-SA", "dark"))
FAILURE = ".failure-dialog"
BUG = ".error-dialog"


def _look(language, theme):
    return {"general.displayLanguage": language, "general.theme": theme}


def _servers_of(root):
    """The transcription servers started from this test's private home."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read()
        except OSError:
            continue
        if os.path.basename(exe).startswith(SERVER) and f"XDG_RUNTIME_DIR={root}/run".encode() in environ.split(b"\0"):
            found.append(int(entry))
    return found


def _shots(s, name, selector=None):
    for width, height in screens.SIZES:
        screens.resize(s, width, height)
        if selector:
            box = screens.box(s, selector)
            assert box and box["x"] >= 0 and box["x"] + box["width"] <= width + 1 and box["y"] + box["height"] <= height + 1, \
                (name, width, height, box)
        screens.shot(s, f"{name}-{width}x{height}")


def _home_with_model(root, env, language, theme, seconds):
    """The generated model selected, a talk of that length and the picker's script."""
    model = install_test_model(root)
    ready_settings(root, model, _look(language, theme))
    wav = root / "talk.wav"
    write_tone_wav(wav, seconds, 5)
    script = root / "dialogs.jsonl"
    env["DZ_DIALOG_SCRIPT"] = str(script)
    return model, wav, script


def _pick_file(s, script, path):
    script.write_text(json.dumps([str(path)]) + "\n")
    s.wait_for("return !!document.querySelector('[data-testid=drop-zone]')", timeout=30)
    s.execute("document.querySelector('[data-testid=drop-zone]').click()")


@pytest.mark.parametrize("language,theme", LOOKS)
def test_a_damaged_model_reads_as_a_sentence_with_download_again(language, theme):
    with private_home() as (root, env):
        model, wav, script = _home_with_model(root, env, language, theme, 3)
        # A file that is damaged from the start: its notice tells that the start-up check has run.
        (model.parent / "ggml-broken.bin").write_bytes(model.read_bytes()[:4096])
        with app_session(home=(root, env)) as (s, _, _env):
            s.wait_for("return !!document.querySelector('[data-testid=drop-zone]')", timeout=30)
            s.wait_for("return document.body.innerText.includes('Broken')", timeout=30)
            # Damaged after the start-up check passed it: cut to its first half.
            data = model.read_bytes()
            model.write_bytes(data[: len(data) // 2])
            _pick_file(s, script, wav)
            s.wait_for(f"return !!document.querySelector('{FAILURE}')", timeout=60)
            assert not s.execute(f"return !!document.querySelector('{BUG}')")
            sentence = s.execute(f"return document.querySelector('{FAILURE} [data-testid=failure-sentence]').textContent")
            assert model.name in sentence and SERVER not in sentence, sentence
            actions = s.execute(f"return [...document.querySelectorAll('{FAILURE} [data-failure-action]')]"
                                ".map((b) => b.dataset.failureAction)")
            assert actions == ["download_again", "choose_model"], actions
            # The raw text is there, folded under Details, left to right.
            s.execute(f"document.querySelector('{FAILURE} .failure-details-toggle').click()")
            s.wait_for(f"return document.querySelector('{FAILURE} [data-testid=error-log]')?.offsetHeight > 0", timeout=5)
            log = s.execute(f"return document.querySelector('{FAILURE} [data-testid=error-log]').textContent")
            assert "invalid_model" in log, log
            _shots(s, f"failure-damaged-model-{language}-{theme}", FAILURE)
            screens.press(s, "Escape")
            s.wait_for(f"return !document.querySelector('{FAILURE}')", timeout=10)
            # Above the transcript the same sentence stands, not the raw text.
            note = s.execute("return document.querySelector('.job-failure')?.innerText ?? ''")
            assert sentence in note and "load_model failed" not in note.split("\n")[0], note
            _shots(s, f"failure-damaged-model-note-{language}-{theme}", ".job-failure")


@pytest.mark.long(120)
@pytest.mark.parametrize("language,theme", LOOKS)
def test_a_killed_engine_offers_try_again_which_runs_the_file_again(language, theme):
    with private_home() as (root, env):
        # Long enough that the engine is surely still at work when it is killed, and when Try again
        # runs it once more: the generated model reads 30 s of audio in 5 s, quicker than a busy
        # page shows the steps.
        _, wav, script = _home_with_model(root, env, language, theme, 240)
        with app_session(home=(root, env)) as (s, _, _env):
            # The first run is cut off: the engine is killed while it works on the file.
            servers = []
            _pick_file(s, script, wav)
            s.wait_for("return !!document.querySelector('[data-testid=steps]')", timeout=60)
            wait(lambda: len(_servers_of(root)) == 1, 30, "the transcription server")
            # Killed only once it transcribes: a kill during the model's load is another failure.
            s.wait_for("return !!document.querySelector('[data-testid=steps] li:last-child.current')", timeout=120)
            servers = _servers_of(root)
            os.kill(servers[0], signal.SIGKILL)
            s.wait_for(f"return !!document.querySelector('{FAILURE}')", timeout=60)
            assert not s.execute(f"return !!document.querySelector('{BUG}')")
            assert s.execute(f"return !!document.querySelector('{FAILURE} [data-failure-action=retry]')")
            _shots(s, f"failure-engine-{language}-{theme}", FAILURE)
            s.execute(f"document.querySelector('{FAILURE} [data-failure-action=retry]').click()")
            s.wait_for(f"return !document.querySelector('{FAILURE}')", timeout=10)
            # Try again runs the file once more, on a new engine.
            s.wait_for("return !!document.querySelector('[data-testid=steps]')", timeout=60)
            assert not s.execute("return !!document.querySelector('.job-failure, .job-error')")
            wait(lambda: _servers_of(root) and _servers_of(root) != servers, 30, "a new transcription server")


DEFAULT_PATH = "/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin"
DEFAULT_SIZE = 1624555275


class _CuttingHub(http.server.BaseHTTPRequestHandler):
    """The default model's host: sends a slow start of the promised length, then cuts the
    connection; the mirror has nothing."""
    hits = []
    seconds = 8

    def do_GET(self):  # noqa: N802
        self.hits.append(self.path)
        if self.path != DEFAULT_PATH:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(DEFAULT_SIZE))
        self.end_headers()
        block = bytes(1 << 20)
        deadline = time.monotonic() + self.seconds
        try:
            while time.monotonic() < deadline:
                self.wfile.write(block)
                time.sleep(0.1)
        except OSError:
            pass
        self.close_connection = True

    def log_message(self, *args):
        pass


@pytest.mark.long(100)
@pytest.mark.parametrize("language,theme", LOOKS)
def test_with_no_model_a_file_waits_beside_the_download_whose_failure_stays(language, theme):
    with private_home() as (root, env), tempfile.TemporaryDirectory() as pki_dir:
        pki = pathlib.Path(pki_dir)
        make_pki(pki)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _CuttingHub)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(pki / "server.pem"), str(pki / "server.key"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        _CuttingHub.hits = []
        _CuttingHub.seconds = 8
        try:
            wav = root / "talk.wav"
            write_tone_wav(wav, 4, 3)
            write_settings(root, {
                **_look(language, theme),
                "general.firstRun": False,
                "network.modelHosts": {"hub": f"127.0.0.1:{server.server_port}",
                                       "releaseMirror": f"https://127.0.0.1:{server.server_port}/mirror"},
                "network.extraCaBundle": str(pki / "ca.pem"),
                "model.noGpu": True,
                "transcription.projectsPath": str(root / "projects"),
                "transcription.modelOptions": FAST_OPTIONS,
            })
            card = ".no-models-home"
            # A file given to the program while no model is installed waits on the home screen.
            with app_session(args=[str(wav)], home=(root, env)) as (s, _, _env):
                s.wait_for(f"return !!document.querySelector('{card} [data-testid=files-waiting]')", timeout=30)
                assert not s.execute("return !!document.querySelector('[data-testid=drop-zone]')")
                assert s.execute("return document.querySelectorAll('.no-models').length") == 1
                assert wav.name in s.execute(f"return document.querySelector('{card} [data-testid=files-waiting]').textContent")
                assert not s.execute("return !!document.querySelector('.session')"), "the file became a failed job"
                line = s.execute(f"return document.querySelector('{card} [data-testid=default-model-line]').textContent")
                assert "Large" in line and ("1.6" in line or "١٫٦" in line), line
                _shots(s, f"no-model-card-{language}-{theme}", card)

                s.execute(f"document.querySelector('{card} .no-models-download').click()")
                s.wait_for(f"return document.querySelector('{card}')?.dataset.phase === 'running'"
                           f" && !!document.querySelector('{card} [role=progressbar]')", timeout=20)
                s.wait_for(f"return Number(document.querySelector('{card} [role=progressbar]').getAttribute('aria-valuenow')) > 0",
                           timeout=20)
                # Once the rate is known the card tells the time left.
                s.wait_for(f"return document.querySelector('{card} [data-testid=default-model-progress]').textContent.includes('·')",
                           timeout=20)
                # No floating notice over the tabs: the card shows the download.
                assert not s.execute("return !!document.querySelector('[data-testid=download-toast]')")
                _shots(s, f"no-model-downloading-{language}-{theme}", card)
                progress = s.execute(f"return document.querySelector('{card} [data-testid=default-model-progress]').textContent")
                assert "1.6" in progress or "١٫٦" in progress, progress

                s.wait_for(f"return document.querySelector('{card}')?.dataset.phase === 'failed'", timeout=60)
                assert _CuttingHub.hits.count(DEFAULT_PATH) == 1, _CuttingHub.hits
                # It stays: well past a toast's life it still says why, with Try Again.
                time.sleep(4)
                assert s.execute(f"return document.querySelector('{card}')?.dataset.phase") == "failed"
                reason = s.execute(f"return document.querySelector('{card} [data-testid=default-model-failure]').textContent")
                assert reason and SERVER not in reason, reason
                if language == "ar-SA":
                    assert any("\u0600" <= ch <= "\u06ff" for ch in reason), reason
                _shots(s, f"no-model-failed-{language}-{theme}", card)
                _CuttingHub.seconds = 1
                s.execute(f"[...document.querySelectorAll('{card} button')].pop().click()")
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and _CuttingHub.hits.count(DEFAULT_PATH) < 2:
                    time.sleep(0.2)
                assert _CuttingHub.hits.count(DEFAULT_PATH) == 2, _CuttingHub.hits
                s.wait_for(f"return document.querySelector('{card}')?.dataset.phase === 'failed'", timeout=60)

                # A model put in the models folder is chosen in Settings > Models: the waiting file
                # is transcribed.
                install_test_model(root)
                s.execute("window.dispatchEvent(new CustomEvent('dividavido:open-settings', {detail: {scrollTo: 'models'}}))")
                s.wait_for("return !!document.querySelector('.session')", timeout=30)
                screens.press(s, "Escape")
                s.wait_for("return !!document.querySelector('[data-testid=transcript-rows] [data-index]')"
                           " || document.querySelector('.job-failure, .job-error') !== null", timeout=120)
                assert not s.execute("return !!document.querySelector('.job-failure, .job-error')")
        finally:
            server.shutdown()
