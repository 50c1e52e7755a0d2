"""Link transcription in the real window: "From link" with no yt-dlp asks to install it, installs it
from a loopback release host, fetches two pasted links from a loopback media server with the real
yt-dlp and ffmpeg, and saves their transcripts as projects named after the fetched audio, with no
internal prefix. Then the panel's looks."""
import contextlib
import hashlib
import http.server
import json
import pathlib
import shutil
import ssl
import subprocess
import tempfile
import threading
import time

import pytest

from harness import APP_ID, app_session, install_test_model, private_home, ready_settings, write_tone_wav
from screens import SIZES, resize, shot

SYSTEM_YTDLP = pathlib.Path("/usr/bin/yt-dlp")
PROGRAM = "yt-dlp_linux"
VERSION = "2026.08.19"

PASTE = """
const input = document.querySelector('[data-testid=link-input]');
if (!input) return false;
input.focus();
const data = new DataTransfer();
data.setData('text/plain', arguments[0]);
input.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
return true;
"""

CLICK_TAB = """
const tab = [...document.querySelectorAll('[role=radio]')].find((b) => b.textContent.trim() === arguments[0]);
if (!tab) return false;
tab.click();
return true;
"""


def _pki(folder):
    """A test CA and a certificate for 127.0.0.1 signed by it."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)  # noqa: E731
    (folder / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                    "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("openssl", "req", "-x509", *ec, "-keyout", str(folder / "ca.key"), "-out", str(folder / "ca.pem"), "-days", "2",
        "-subj", "/CN=DZ-Test-CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", *ec, "-keyout", str(folder / "server.key"), "-out", str(folder / "server.csr"),
        "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", str(folder / "server.csr"), "-CA", str(folder / "ca.pem"),
        "-CAkey", str(folder / "ca.key"), "-CAcreateserial", "-out", str(folder / "server.pem"), "-days", "2",
        "-extfile", str(folder / "ext.cnf"))
    return folder / "ca.pem", folder / "server.pem", folder / "server.key"


@contextlib.contextmanager
def _serve(routes, tls=None, chunk=None, pause=0.0):
    """A loopback server of fixed bodies: {path: (content type, bytes)}; the bodies trickle out in
    `chunk`-byte pieces with `pause` seconds between them when asked."""
    hits = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            hits.append(self.path)
            if self.path not in routes:
                self.send_error(404)
                return
            kind, body = routes[self.path]
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            step = chunk or len(body) or 1
            try:
                for i in range(0, len(body), step):
                    self.wfile.write(body[i:i + step])
                    self.wfile.flush()
                    if pause:
                        time.sleep(pause)
            except (BrokenPipeError, ConnectionResetError):
                pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(tls[0]), str(tls[1]))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"{'https' if tls else 'http'}://127.0.0.1:{server.server_address[1]}", hits
    finally:
        server.shutdown()
        server.server_close()


def _tone_mp3(folder, name, seconds, seed):
    wav = folder / f"{name}.wav"
    write_tone_wav(wav, seconds, seed)
    mp3 = folder / f"{name}.mp3"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", str(wav), "-c:a", "libmp3lame", str(mp3)],
                   check=True, stdin=subprocess.DEVNULL)
    return mp3.read_bytes()


def _release_routes():
    program = SYSTEM_YTDLP.read_bytes()
    digest = hashlib.sha256(program).hexdigest()
    base = f"/yt-dlp/yt-dlp/releases/download/{VERSION}"
    return {
        "/repos/yt-dlp/yt-dlp/releases/latest": ("application/json", json.dumps({"tag_name": VERSION}).encode()),
        f"{base}/SHA2-256SUMS": ("text/plain", f"{'0' * 64}  yt-dlp.exe\n{digest} *{PROGRAM}\n".encode()),
        f"{base}/{PROGRAM}": ("application/octet-stream", program),
    }


def _wait(s, script, timeout, what):
    try:
        s.wait_for(script, timeout=timeout)
    except Exception as e:
        body = s.execute("return document.body.innerText")
        raise AssertionError(f"{what}: {e}\n--- page:\n{body}") from e


@pytest.mark.long(140)
def test_from_link_installs_ytdlp_fetches_two_links_and_saves_projects():
    assert SYSTEM_YTDLP.exists(), "the yt-dlp package is missing (deps/models.txt)"
    with private_home() as (root, env), tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        ca, cert, key = _pki(tmp)
        media = {f"/talk{i}.mp3": ("audio/mpeg", _tone_mp3(tmp, f"talk{i}", 6, i)) for i in (1, 2)}
        with _serve(_release_routes(), tls=(cert, key)) as (release, release_hits), \
                _serve(media, chunk=4096, pause=0.15) as (host, _):
            model = install_test_model(root)
            ready_settings(root, model, {
                "network.extraCaBundle": str(ca),
                "network.ytDlpReleaseApi": release,
                "network.ytDlpReleaseDownloads": release,
            })
            script = root / "dialogs.jsonl"
            script.write_text("true\n")
            env["DZ_DIALOG_SCRIPT"] = str(script)
            program = root / "data" / APP_ID / PROGRAM
            with app_session(home=(root, env)) as (s, _, _env):
                _wait(s, f"return ({'function() {' + CLICK_TAB.replace('arguments[0]', json.dumps('From link')) + '}'})()",
                      20, "the From link tab")
                # The question, then the install from the release host.
                _wait(s, "return !!document.querySelector('[data-testid=link-input]')", 20, "the link panel")
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and not program.exists():
                    time.sleep(0.2)
                assert program.exists(), f"yt-dlp not installed; release host saw {release_hits}"
                asked = [json.loads(line) for line in (root / "dialogs.jsonl.asked").read_text().splitlines()]
                assert [a["title"] for a in asked] == ["Install yt-dlp"], asked
                assert program.stat().st_mode & 0o777 == 0o755
                assert program.read_bytes() == SYSTEM_YTDLP.read_bytes()
                settings = json.loads((root / "config" / APP_ID / "app_config.json").read_text())
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and settings.get("tools.ytDlpVersion") != VERSION:
                    time.sleep(0.2)
                    settings = json.loads((root / "config" / APP_ID / "app_config.json").read_text())
                assert settings.get("tools.ytDlpVersion") == VERSION, settings

                # Two links pasted at once go to the list; the words stay in the input.
                links = [f"{host}/talk1.mp3", f"{host}/talk2.mp3"]
                assert s.execute(PASTE, f"two talks {links[0]} {links[1]}")
                _wait(s, "return document.querySelectorAll('[data-testid=link-list] li').length === 2", 10, "the list")
                assert s.execute("return document.querySelector('[data-testid=link-input]').value") == "two talks"
                s.execute("document.querySelector('[data-testid=link-go]').click()")

                # Fetched one by one: the bar, "1 of 2", then "2 of 2".
                _wait(s, "return document.querySelector('[data-testid=link-count]')?.textContent === '1 of 2' && "
                         "!!document.querySelector('[data-panel=link] .mantine-Progress-root, [data-panel=link] [role=progressbar]')",
                      60, "the first fetch")
                _wait(s, "return /Downloading\\.\\.\\. [1-9]\\d*%/.test(document.querySelector('.link-fetch-label')?.textContent)",
                      60, "the progress")
                _wait(s, "return document.querySelector('[data-testid=link-count]')?.textContent === '2 of 2'", 120,
                      "the second fetch")

                # Both transcribed and saved, named after the fetched audio.
                records = []
                deadline = time.monotonic() + 300
                while time.monotonic() < deadline and len(records) < 2:
                    records = sorted((root / "projects").glob("*/transcript.json")) if (root / "projects").exists() else []
                    time.sleep(0.5)
                body = s.execute("return document.body.innerText")
                assert len(records) == 2, f"projects: {records}\n--- page:\n{body}"
                names = sorted(json.loads(r.read_text())["name"] for r in records)
                assert names and not any(n.startswith(("Url-", "File-")) for n in names), names
                # The fetched audio moved into the projects; nothing is left in the staging folder.
                staging = root / "data" / APP_ID / "staging"
                leftovers = [p.name for p in staging.iterdir()] if staging.exists() else []
                assert not [n for n in leftovers if n.endswith((".part", ".ytdl", ".mp3"))], leftovers


@pytest.mark.parametrize("theme, language", (("light", "en-US"), ("dark", "en-US"), ("light", "ar-SA")))
def test_link_panel_looks(theme, language):
    """The list view and the fetch view in light, dark and Arabic, at the two window sizes."""
    assert SYSTEM_YTDLP.exists(), "the yt-dlp package is missing (deps/models.txt)"
    with private_home() as (root, env), tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        body = _tone_mp3(tmp, "talk", 4, 3)
        # Slow enough that the fetch view stays up for the screenshots.
        with _serve({"/talk.mp3": ("audio/mpeg", body)}, chunk=512, pause=0.5) as (host, _):
            model = install_test_model(root)
            program = root / "data" / APP_ID / PROGRAM
            shutil.copyfile(SYSTEM_YTDLP, program)
            program.chmod(0o755)
            ready_settings(root, model, {
                "general.theme": theme, "general.displayLanguage": language,
                "tools.ytDlpVersion": VERSION, "tools.ytDlpLastUpdateCheck": int(time.time() * 1000),
            })
            with app_session(home=(root, env)) as (s, _, _env):
                tab = "من رابط" if language == "ar-SA" else "From link"
                _wait(s, f"return ({'function() {' + CLICK_TAB.replace('arguments[0]', json.dumps(tab)) + '}'})()",
                      20, "the From link tab")
                _wait(s, "return !!document.querySelector('[data-testid=link-input]')", 20, "the link panel")
                long_link = host + "/talk.mp3?list=" + "x" * 120
                assert s.execute(PASTE, f"{host}/talk.mp3 {long_link} https://example.com/watch?v=abc")
                _wait(s, "return document.querySelectorAll('[data-testid=link-list] li').length === 3", 10, "the list")
                for width, height in SIZES:
                    resize(s, width, height)
                    # Nothing of the panel spills out of the window sideways.
                    assert s.execute("return document.documentElement.scrollWidth <= window.innerWidth + 1")
                    shot(s, f"link-list-{theme}-{language}-{width}x{height}")
                # Only the slow link: its fetch view, then Cancel.
                s.execute("for (const b of document.querySelectorAll('[data-testid=link-list] li button')) b.click()")
                _wait(s, "return !document.querySelector('[data-testid=link-list]')", 10, "the emptied list")
                assert s.execute(PASTE, f"{host}/talk.mp3 {host}/talk.mp3?again")
                s.execute("document.querySelector('[data-testid=link-go]').click()")
                _wait(s, "return !!document.querySelector('[data-testid=link-count]')", 60, "the fetch view")
                for width, height in SIZES:
                    resize(s, width, height)
                    shot(s, f"link-fetch-{theme}-{language}-{width}x{height}")
                s.execute("document.querySelector('.link-cancel').click()")
                _wait(s, "return !!document.querySelector('[data-testid=link-input]')", 30, "the panel after Cancel")
                staging = root / "data" / APP_ID / "staging"
                deadline = time.monotonic() + 5
                left = ["?"]
                while time.monotonic() < deadline and left:
                    left = [p.name for p in staging.iterdir()] if staging.exists() else []
                    time.sleep(0.2)
                assert not left, f"a cancelled fetch left {left}"
