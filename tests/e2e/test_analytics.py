"""Analytics of the real program, delivered to a loopback HTTPS receiver: the analytics test build
(the program with a test key, posting where DZ_ANALYTICS_TEST_URL says) against the default build,
which sends nothing. Console mode flushes before it ends; the windowed program flushes at exit."""
import contextlib
import http.server
import json
import os
import pathlib
import signal
import ssl
import subprocess
import tempfile
import threading
import time

from harness import app_session, binary, private_home, write_settings

TEST_KEY = "A-DZ-TEST-0000000000"


def _probe():
    return str(pathlib.Path(binary()).with_name(pathlib.Path(binary()).name + "-analytics-test"))


def _make_pki(folder):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    (folder / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                    "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("req", "-x509", *ec, "-keyout", str(folder / "ca.key"), "-out", str(folder / "ca.pem"), "-days", "2",
        "-subj", "/CN=DZ-E2E-Analytics-CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", str(folder / "server.key"), "-out", str(folder / "server.csr"), "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", str(folder / "server.csr"), "-CA", str(folder / "ca.pem"), "-CAkey",
        str(folder / "ca.key"), "-CAcreateserial", "-out", str(folder / "server.pem"), "-days", "2",
        "-extfile", str(folder / "ext.cnf"))
    return folder / "ca.pem"


class Receiver:
    """Records every batch posted to /api/v0/events; `hang` holds each request unanswered."""

    def __init__(self, folder, hang=False):
        self.ca = _make_pki(folder)
        self.batches = []
        self.arrived = []  # monotonic time of each batch
        self.lock = threading.Lock()
        self.release = threading.Event()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with receiver.lock:
                    receiver.batches.append({"headers": dict(self.headers), "events": json.loads(body)})
                    receiver.arrived.append(time.monotonic())
                if hang:
                    receiver.release.wait(30)
                # A client that gave up waiting has gone; nothing is left to answer.
                with contextlib.suppress(OSError):
                    self.send_response(200)
                    self.send_header("Content-Length", "2")
                    self.end_headers()
                    self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(folder / "server.pem"), str(folder / "server.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"https://127.0.0.1:{self.server.server_address[1]}/api/v0/events"

    def events(self):
        with self.lock:
            return [e for b in self.batches for e in b["events"]]

    def names(self):
        return [e["eventName"] for e in self.events()]

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


@contextlib.contextmanager
def _receiver(hang=False):
    folder = pathlib.Path(tempfile.mkdtemp(prefix="dz-e2e-analytics-"))
    r = Receiver(folder, hang=hang)
    try:
        yield r
    finally:
        r.close()


def _analytics_env(env, root, receiver):
    """The receiver's address for the test build, its CA trusted through the settings."""
    env = dict(env)
    for var in ("DO_NOT_TRACK", "DIVIDAVIDO_NO_ANALYTICS"):
        env.pop(var, None)
    env["DZ_ANALYTICS_TEST_URL"] = receiver.url
    env["DIVIDAVIDO_LOG"] = "dividavido_zavozaduzo=debug,dividavido_zavozaduzo::analytics=trace"
    write_settings(root, {"network.extraCaBundle": str(receiver.ca)})
    return env


def _common_checks(events):
    for e in events:
        assert set(e) == {"timestamp", "sessionId", "eventName", "systemProps", "props"}, e
        assert e["systemProps"]["engineName"] == "WebKitGTK", e
        assert e["systemProps"]["engineVersion"].count(".") == 2, e
        assert e["props"]["install_id"] and len(e["props"]["app_commit"]) == 7, e


def test_console_mode_delivers_its_events_before_it_ends():
    cases = [
        (["devices"], "devices", lambda code: code == 0),
        (["--version"], "other", lambda code: code == 0),
        (["zavozaduzo", "/nonexistent/take 1.wav"], "zavozaduzo", lambda code: code != 0),
    ]
    for args, subcommand, code_ok in cases:
        with private_home() as (root, env), _receiver() as receiver:
            env = _analytics_env(env, root, receiver)
            env.pop("DISPLAY", None)
            done = subprocess.run([_probe(), *args], env=env, timeout=60, capture_output=True, text=True)
            assert code_ok(done.returncode), (args, done.returncode, done.stderr)
            # Delivered before the process ended: nothing is waited for here.
            events = receiver.events()
            names = [e["eventName"] for e in events]
            assert "cli_started" in names and "cli_finished" in names, (args, names, done.stdout[-2000:])
            assert names.index("cli_started") < names.index("cli_finished"), (args, names)
            started = events[names.index("cli_started")]["props"]
            finished = events[names.index("cli_finished")]["props"]
            assert started["subcommand"] == subcommand, (args, started)
            assert finished["subcommand"] == subcommand, (args, finished)
            assert finished["exit_code"] == done.returncode, (args, finished, done.returncode)
            assert isinstance(finished["duration_ms"], int) and finished["duration_ms"] >= 0, finished
            for b in receiver.batches:
                assert b["headers"].get("App-Key") == TEST_KEY, b["headers"]
            _common_checks(events)
            # One installation: the identifier the settings now hold.
            settings = json.loads((root / "config" / "com.dividavido.zavozaduzo" / "app_config.json").read_text())
            assert {e["props"]["install_id"] for e in events} == {settings["analytics_install_id"]}


def test_the_default_build_sends_nothing():
    with private_home() as (root, env), _receiver() as receiver:
        env = _analytics_env(env, root, receiver)
        env.pop("DISPLAY", None)
        done = subprocess.run([binary(), "devices"], env=env, timeout=60, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        assert receiver.batches == []
        assert "dropped: no Aptabase key in this build" in done.stdout, done.stdout[-2000:]


class _Windowed:
    """The test build's windows, without a driver: its log on stdout shows when events queue."""

    def __init__(self, env):
        self.proc = subprocess.Popen([_probe()], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def wait_for_line(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self.lines):
                return
            assert self.proc.poll() is None, "".join(self.lines[-50:])
            time.sleep(0.05)
        raise AssertionError(f"no log line {text!r}:\n" + "".join(self.lines[-50:]))


def test_windowed_exit_flush_delivers_within_its_limit():
    for hang in (False, True):
        with private_home() as (root, env), _receiver(hang=hang) as receiver:
            env = _analytics_env(env, root, receiver)
            env.pop("DZ_AUTOMATION", None)
            app = _Windowed(env)
            try:
                app.wait_for_line("analytics event 'app_started' queued")
                asked = time.monotonic()
                app.proc.send_signal(signal.SIGTERM)
                app.proc.wait(timeout=30)
                gone = time.monotonic()
            finally:
                if app.proc.poll() is None:
                    app.proc.kill()
            assert receiver.names() == ["app_started", "app_exited"], (hang, receiver.names())
            assert receiver.arrived[0] - asked < 2.2, (hang, receiver.arrived[0] - asked)
            _common_checks(receiver.events())
            if hang:
                # The exit waited for the delivery no longer than its 2.2 s, and then went on.
                assert gone - asked >= 2.0, gone - asked
                assert gone - asked < 2.2 + 8, gone - asked


def _program_pid(session, program):
    """The program the driver started: the driver's child that runs `program`."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for task in os.listdir(f"/proc/{session.driver.pid}/task"):
            with open(f"/proc/{session.driver.pid}/task/{task}/children") as f:
                for pid in (int(p) for p in f.read().split()):
                    with contextlib.suppress(OSError):
                        if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(program):
                            return pid
        time.sleep(0.05)
    raise AssertionError("the program's process was not found")


def _wait_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().split(") ")[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


def test_privacy_switch_reaches_the_client_in_the_real_window():
    """Switched off in Settings > Privacy, the exit flush empties the queue without a request."""
    checkbox = "document.querySelector('.settings-content-body input[type=checkbox]')"
    for switch_off in (False, True):
        with private_home() as (root, env), _receiver() as receiver:
            env = _analytics_env(env, root, receiver)
            with app_session(home=(root, env), program=_probe()) as (s, _, _env):
                pid = _program_pid(s, _probe())
                s.wait_for("return !!document.querySelector('.toolbar')", timeout=20)
                s.execute("[...document.querySelectorAll('.toolbar button')].pop().click()")
                s.wait_for("return !!document.querySelector('.settings-layout [aria-current=page]')", timeout=20)
                s.execute("document.querySelector('[data-section=\"privacy\"]').click()")
                s.wait_for("return document.querySelector('#settings-content-title')?.dataset.sectionTitle "
                           "=== 'privacy'")
                assert s.execute(f"return {checkbox}.checked") is True
                if switch_off:
                    s.execute(f"{checkbox}.click()")
                    s.wait_for(f"return {checkbox}.checked === false")
                    settings = root / "config" / "com.dividavido.zavozaduzo" / "app_config.json"
                    deadline = time.monotonic() + 10
                    while time.monotonic() < deadline and \
                            json.loads(settings.read_text()).get("analytics_enabled") is not False:
                        time.sleep(0.05)
                    assert json.loads(settings.read_text())["analytics_enabled"] is False
                # The exit sequence, as a logout would start it.
                os.kill(pid, signal.SIGTERM)
                assert _wait_gone(pid, 20)
            expected = [] if switch_off else ["app_started", "app_exited"]
            assert receiver.names() == expected, (switch_off, receiver.names())
