"""The "Get models" page and the error dialog in the real window, against a loopback HTTPS model
hub: a catalogue install shows its progress bar in the model's row and in the download notice
(both drawn, at least 4 px high), Cancel stops it, and a model the hub does not have ends in a
dialog that says so in a sentence with "Try again" (the raw text under Details, not the bug
dialog), which is modal and closes on Escape. Screenshots of each are saved."""
import http.server
import json
import pathlib
import random
import socket
import ssl
import sys
import tempfile
import threading
import time

from harness import app_session, make_pki, private_home
import screens

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
import make_model  # noqa: E402

TINY_PATH = "/ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin"
TINY_SIZE = 77691713


class _SlowHub(http.server.BaseHTTPRequestHandler):
    """Serves the tiny model's path slowly (zeros, the promised length), everything else 404."""
    hits = []

    def do_GET(self):  # noqa: N802
        self.hits.append(self.path)
        if self.path != TINY_PATH:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(TINY_SIZE))
        self.end_headers()
        block = bytes(256 << 10)
        try:
            for _ in range(TINY_SIZE // len(block)):
                self.wfile.write(block)
                time.sleep(0.05)
        except OSError:
            pass  # the program cancelled

    def log_message(self, *args):
        pass


def _start(handler, pki, address="127.0.0.1", port=0):
    server = http.server.ThreadingHTTPServer((address, port), handler)
    if pki:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(pki / "server.pem"), str(pki / "server.key"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def _online_probe():
    """The connectivity probe knocks on port 80 of two addresses: a listener on a loopback address
    of its own answers it, so the check never leaves the machine."""
    for _ in range(20):
        address = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(1, 254)}"
        sock = socket.socket()
        try:
            sock.bind((address, 80))
        except OSError:
            sock.close()
            continue
        sock.listen(16)
        threading.Thread(target=lambda: [sock.accept()[0].close() for _ in iter(int, 1)], daemon=True).start()
        return address, sock
    raise AssertionError("no loopback address with a free port 80 for the connectivity probe")


ROW = "[data-model-id='{}']"
ERROR = ".failure-dialog"

# The bar of a progress indicator: its track (the box a user sees) and the filled part.
BAR = """
const el = document.querySelector(arguments[0]);
const bar = el && el.querySelector('[role=progressbar]');
if (!bar) return null;
const track = bar.closest('.mantine-Progress-root') || bar;
const fill = track === bar ? (bar.firstElementChild || bar) : bar;
const r = track.getBoundingClientRect();
return { height: r.height, width: r.width, fill: fill.getBoundingClientRect().width,
         value: Number(bar.getAttribute('aria-valuenow')) };
"""


CLICK_ACTION = """(function(row) {
const b = document.querySelector(row + ' [data-testid=model-action]');
if (!b || b.disabled) return false;
b.click();
return true;
})"""


def _click_action(s, row, timeout=20):
    s.wait_for(f"return {CLICK_ACTION}({json.dumps(row)})", timeout=timeout)


def _bar(row):
    return f"(function() {{ {BAR.replace('arguments[0]', json.dumps(row))} }})()"


def _open_get_models(s):
    s.execute("window.dispatchEvent(new CustomEvent('dividavido:open-settings', {detail: {scrollTo: 'models'}}))")
    s.wait_for("return !!document.querySelector('[data-testid=open-get-models]')", timeout=20)
    s.execute("document.querySelector('[data-testid=open-get-models]').click()")
    s.wait_for(f"return !!document.querySelector(\"{ROW.format('whisper-tiny')}\")", timeout=20)


def _run(language, theme):
    with private_home() as (root, env), tempfile.TemporaryDirectory() as pki_dir:
        pki = pathlib.Path(pki_dir)
        make_pki(pki)
        hub = _start(_SlowHub, pki)
        probe, probe_sock = _online_probe()
        try:
            models = root / "data" / "com.dividavido.zavozaduzo"
            models.mkdir(parents=True)
            model = models / "ggml-tiny-test.bin"
            make_model.write_whisper_model(str(model), "tiny-test", 1, False, "f16")
            config = root / "config" / "com.dividavido.zavozaduzo"
            config.mkdir(parents=True, exist_ok=True)
            (config / "app_config.json").write_text(json.dumps({
                "general.displayLanguage": language, "general.theme": theme, "general.firstRun": False,
                "network.modelHosts": {"hub": f"127.0.0.1:{hub.server_port}",
                                       "releaseMirror": f"https://127.0.0.1:{hub.server_port}/mirror",
                                       "contentServer": f"https://127.0.0.1:{hub.server_port}"},
                "network.extraCaBundle": str(pki / "ca.pem"),
                "network.onlineProbeAddresses": [probe, probe],
                "model.path": str(model), "model.noGpu": True,
                "transcription.modelOptions": {"lang": "auto"},
            }))
            with app_session(home=(root, env)) as (s, _, _env):
                s.wait_for("return !!document.querySelector('.sidebar')", timeout=30)
                _open_get_models(s)
                tiny = ROW.format("whisper-tiny")
                _click_action(s, tiny)
                s.wait_for(f"const b = {_bar(tiny)}; return b && b.value > 0", timeout=60)
                toast = "[data-testid=download-toast]"
                s.wait_for(f"return {_bar(toast)}", timeout=10)
                for width, height in screens.SIZES:
                    screens.resize(s, width, height)
                    bar = s.execute(BAR, tiny)
                    toast_bar = s.execute(BAR, toast)
                    for what, b in (("row", bar), ("notice", toast_bar)):
                        assert b and b["height"] >= 4 and b["width"] >= 40, (what, b)
                    s.wait_for(f"const b = {_bar(tiny)}; return b && b.fill > 0", timeout=20)
                    screens.assert_svg_icons(s, "[data-testid=get-models]", at_least=1)
                    screens.shot(s, f"models-download-{language}-{theme}-{width}x{height}")
                # Cancel ends the download: the row offers Install again and the notice goes.
                _click_action(s, tiny)
                s.wait_for(f"return !document.querySelector(\"{tiny} [role=progressbar]\")", timeout=30)
                s.wait_for(f"return !document.querySelector('{toast}')", timeout=30)
                assert not (models / "whisper-tiny.bin").exists()

                # The turbo model is not on the hub: its install fails into the failure dialog.
                turbo = ROW.format("whisper-large-v3-turbo")
                _click_action(s, turbo)
                s.wait_for(f"return !!document.querySelector('{ERROR}')", timeout=60)
                assert not s.execute("return !!document.querySelector('.error-dialog')")
                assert s.execute(f"return !!document.querySelector('{ERROR} [data-failure-action=retry]')")
                s.execute(f"document.querySelector('{ERROR} .failure-details-toggle').click()")
                s.wait_for(f"return document.querySelector('{ERROR}').getAnimations({{subtree: true}}).length === 0",
                           timeout=5)
                log = s.execute(f"return document.querySelector('{ERROR} [data-testid=error-log]').textContent")
                assert "404" in log, log
                assert s.execute(f"return getComputedStyle(document.querySelector('{ERROR} [data-testid=error-log]')).direction") == "ltr"
                for width, height in screens.SIZES:
                    screens.resize(s, width, height)
                    screens.assert_backdrop(s, ERROR)
                    screens.assert_svg_icons(s, ERROR, at_least=1)
                    d = screens.box(s, ERROR)
                    assert d["x"] >= 0 and d["y"] >= 0 and d["x"] + d["width"] <= width, d
                    screens.shot(s, f"error-dialog-{language}-{theme}-{width}x{height}")
                screens.press(s, "Escape")
                s.wait_for(f"return !document.querySelector('{ERROR}')", timeout=10)
                # Escape closed only the error dialog: the page under it is still there.
                assert s.execute(f"return !!document.querySelector(\"{turbo}\")")
        finally:
            hub.shutdown()
            probe_sock.close()


def test_models_and_error_dialog_english_light():
    _run("en-US", "light")


def test_models_and_error_dialog_english_dark():
    _run("en-US", "dark")


def test_models_and_error_dialog_arabic_dark():
    _run("ar-SA", "dark")
