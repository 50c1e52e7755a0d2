"""Models from a loopback HTTPS model hub (a test CA the settings name): from "No models installed"
the default model is downloaded from the hub and then from its mirror, and each copy is refused
because it is not the published file (its digest differs), so nothing is published; a model added
by link (no integrity values) is then selected and used for a transcription."""
import http.server
import json
import pathlib
import ssl
import sys
import tempfile
import threading
import time

import pytest

from harness import FAST_OPTIONS, LISTEN, app_session, make_pki, private_home, write_settings, write_tone_wav

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
import make_model  # noqa: E402

# The compiled-in default model, its mirror copy and the size its catalogue entry promises.
DEFAULT_PATH = "/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin"
MIRROR_PATH = "/mirror/ggml-large-v3-turbo.bin"
DEFAULT_SIZE = 1624555275


class _ModelHub(http.server.BaseHTTPRequestHandler):
    model = b""
    hits = []

    def do_GET(self):  # noqa: N802
        self.hits.append(self.path)
        if self.path == "/someone/tiny/resolve/main/ggml-tiny-test.bin":
            self.send_response(200)
            self.send_header("Content-Length", str(len(self.model)))
            self.end_headers()
            self.wfile.write(self.model)
            return
        if self.path not in (DEFAULT_PATH, MIRROR_PATH):
            self.send_error(404)
            return
        # The generated model, padded with zeros to the size the catalogue promises: the right
        # size, but not the published file.
        self.send_response(200)
        self.send_header("Content-Length", str(DEFAULT_SIZE))
        self.end_headers()
        self.wfile.write(self.model)
        left = DEFAULT_SIZE - len(self.model)
        block = bytes(1 << 20)
        while left > 0:
            n = min(left, len(block))
            self.wfile.write(block[:n])
            left -= n

    def log_message(self, *args):
        pass


def _start_hub(pki, model):
    _ModelHub.model = model
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _ModelHub)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(pki / "server.pem"), str(pki / "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


CLICK_FN = """function(scope, text) {
  const root = document.querySelector(scope);
  const b = root && [...root.querySelectorAll("button")].find((x) => x.textContent.trim() === text);
  if (!b || b.disabled) return false;
  b.click();
  return true;
}"""


def _selected(s):
    return s.execute_async("const done = arguments[arguments.length - 1];"
                           "window.__DZ_BRIDGE__.invoke('plugin:store|get', {key: 'model.path'}).then((v) => done(v[0]));")


def _wait_selected(s, path, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and _selected(s) != path:
        time.sleep(0.3)
    assert _selected(s) == path


@pytest.mark.long(175)
def test_default_model_refused_by_digest_then_link_model_transcribes():
    with private_home() as (root, env), tempfile.TemporaryDirectory() as pki_dir:
        pki = pathlib.Path(pki_dir)
        make_pki(pki)
        model = root / "generated.bin"
        make_model.write_whisper_model(str(model), "tiny-test", 1, False, "f16")
        hub = _start_hub(pki, model.read_bytes())
        try:
            wav = root / "talk.wav"
            write_tone_wav(wav, 6, 3)
            script = root / "dialogs.jsonl"
            script.write_text(json.dumps([str(wav)]) + "\n")
            env["DZ_DIALOG_SCRIPT"] = str(script)
            write_settings(root, {
                "network.modelHosts": {"hub": f"127.0.0.1:{hub.server_port}",
                                       "releaseMirror": f"https://127.0.0.1:{hub.server_port}/mirror"},
                "network.extraCaBundle": str(pki / "ca.pem"),
                "model.noGpu": True,
                "transcription.projectsPath": str(root / "projects"),
                "transcription.modelOptions": FAST_OPTIONS,
            })
            with app_session(home=(root, env)) as (s, _, _env):
                assert s.execute_async(LISTEN)
                s.wait_for("return !!document.querySelector('.no-models button')", timeout=30)
                s.execute("document.querySelector('.no-models button').click()")
                target = root / "data" / "com.dividavido.zavozaduzo" / "ggml-large-v3-turbo.bin"
                deadline = time.monotonic() + 360
                while time.monotonic() < deadline and _ModelHub.hits.count(MIRROR_PATH) < 1:
                    time.sleep(0.5)
                s.wait_for("return document.body.innerText.includes('The model could not be downloaded')", timeout=240)
                assert _ModelHub.hits.count(DEFAULT_PATH) == 1 and _ModelHub.hits.count(MIRROR_PATH) == 1
                assert not target.exists(), "a file that is not the published one was published"
                assert not target.with_name(target.name + ".part").exists()
                assert _selected(s) is None
                # A model added by link (no integrity values) is selected and used for a transcription.
                s.execute("window.dispatchEvent(new CustomEvent('dividavido:open-settings', {detail: {scrollTo: 'models'}}))")
                s.wait_for("return !!document.querySelector('.settings-models input[aria-label=\"Paste Model Link\"]')",
                           timeout=20)
                link = f"https://127.0.0.1:{hub.server_port}/someone/tiny/resolve/main/ggml-tiny-test.bin"
                # Set again until the page holds it: in the whole suite the button stayed disabled after
                # the page opened (what the page shows is printed if that happens again).
                state = ("return JSON.stringify([...document.querySelectorAll('.settings-models input, .settings-models button')]"
                         ".map((e) => [e.tagName, e.getAttribute('aria-label') || e.textContent.trim(), e.value || '', e.disabled]))")
                try:
                    s.wait_for("return (function(link) {"
                               "const el = document.querySelector(\".settings-models input[aria-label='Paste Model Link']\");"
                               "if (el.value !== link) {"
                               "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, link);"
                               "el.dispatchEvent(new Event('input', { bubbles: true })); return false; }"
                               f"return ({CLICK_FN})('.settings-models', 'Download model');"
                               "})(" + json.dumps(link) + ")", timeout=20)
                except Exception as e:
                    raise AssertionError(f"{e}\nmodels page: {s.execute(state)}")
                linked = target.with_name("ggml-tiny-test.bin")
                _wait_selected(s, str(linked))
                assert linked.read_bytes() == model.read_bytes()
                s.execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
                s.wait_for("return !!document.querySelector('[data-testid=drop-zone]')", timeout=20)
                s.execute("document.querySelector('[data-testid=drop-zone]').click()")
                s.wait_for("return window.__segments.length > 0", timeout=180)
        finally:
            hub.shutdown()
