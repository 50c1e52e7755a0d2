"""The test phone (dz-test-phone, built next to the program) as a child process, and what the
handoff tests share: a desktop whose endpoint listens on chosen loopback ports, its activity
events, pairing, the "nothing lost" check after a hostile request, and the relay servers
(dz-test-relay: coturn and dz-rendezvous on loopback)."""
import contextlib
import json
import os
import pathlib
import secrets
import socket
import subprocess
import time
import unittest

from harness import APP_ID, app_session, settings_file

PAIRING_ORIGIN = "http://127.0.0.1:9/phone"
# The last key the program writes by itself after its start.
STARTED_KEY = "recording.meetingDetectionEnabled"
UNAUTHORIZED = "Phone access was revoked or pairing is required. Scan a new code in Dividavido Zavozaduzo."

INVOKE = """
const [command, args] = arguments;
const done = arguments[arguments.length - 1];
window.__DZ_BRIDGE__.invoke(command, args).then((v) => done({ok: true, value: v}), (e) => done({ok: false, value: e}));
"""

LISTEN = """
const done = arguments[arguments.length - 1];
window.__handoff = {activity: [], paired: []};
Promise.all([
  window.__DZ_BRIDGE__.listen("handoff_activity", (e) => window.__handoff.activity.push(e.payload)),
  window.__DZ_BRIDGE__.listen("handoff_paired", (e) => window.__handoff.paired.push(e.payload)),
]).then(() => done(true));
"""


def phone_binary():
    return str(pathlib.Path(os.environ["DZ_E2E_BINARY"]).parent / "dz-test-phone")


def relay_binary():
    return str(pathlib.Path(os.environ["DZ_E2E_BINARY"]).parent / "dz-test-relay")


@contextlib.contextmanager
def relay_servers(liar=False):
    """coturn and dz-rendezvous on 127.0.0.1 (with `liar`, also a rendezvous that forges every
    record); yields {"rendezvous": url, "turn_port": n, "liar": url}."""
    proc = subprocess.Popen([relay_binary(), *(["--liar"] if liar else [])], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line, f"dz-test-relay did not start: {proc.stderr.read() if proc.poll() is not None else ''}"
        yield json.loads(line)
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def dead_url():
    """An http URL on loopback where nothing listens: a rendezvous that is down."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


def speech_wav(path, seconds=10):
    """espeak-ng speech as 16 kHz mono 16-bit PCM of exactly `seconds`."""
    raw = path.with_suffix(".raw.wav")
    text = ("The phone sends this recording to the desktop through the relay, and the desktop "
            "answers with its transcript line by line while the recording is saved.")
    subprocess.run(["espeak-ng", "-w", str(raw), text], check=True)
    subprocess.run(["sox", "-V1", str(raw), "-r", "16000", "-c", "1", "-b", "16", str(path), "pad", "0", str(seconds),
                    "trim", "0", str(seconds)], check=True)
    raw.unlink()
    return path


def free_udp_port(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def new_credential():
    return secrets.token_hex(16)


class PhoneRun:
    """The lines one run of the test phone printed, and its exit status."""

    def __init__(self, status, lines, stderr):
        self.status = status
        self.lines = lines
        self.stderr = stderr

    def events(self, kind=None):
        return [l["event"] for l in self.lines if "event" in l and (kind is None or l["event"].get("type") == kind)]

    def step(self, name):
        return next((l for l in self.lines if l.get("phone") == name), None)

    def last_event(self):
        evs = self.events()
        return evs[-1] if evs else None

    def __repr__(self):
        return f"PhoneRun(status={self.status}, lines={self.lines}, stderr={self.stderr[-2000:]!r})"


def parse_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def _where(to):
    """`to` is the desktop's address, or ("rendezvous", url[, force_relay[, timeout_ms]]) to find it by
    id alone."""
    if isinstance(to, tuple):
        force = to[2] if len(to) > 2 else True
        timeout_ms = to[3] if len(to) > 3 else 20000
        return ["--rendezvous", to[1], "--timeout-ms", str(timeout_ms), *(["--force-relay"] if force else [])]
    return ["--to", to]


def _text(output):
    return output.decode(errors="replace") if isinstance(output, bytes) else output or ""


# A guard against a phone that hangs, not a speed limit: each of its own steps is bounded by
# --timeout-ms, and on a machine this busy a transcription alone can take minutes.
PHONE_GUARD_S = 300


def run_phone(to, endpoint_id, *args, timeout=PHONE_GUARD_S):
    argv = [phone_binary(), *_where(to), "--id", endpoint_id, *map(str, args)]
    try:
        proc = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        # What it printed up to then (each line has its time) tells which step it was waiting in.
        raise AssertionError(f"{argv[1:]} still running after {timeout} s:\n{_text(e.stdout)}\n{_text(e.stderr)[-2000:]}")
    return PhoneRun(proc.returncode, parse_lines(proc.stdout), proc.stderr)


def start_phone(to, endpoint_id, *args):
    """A phone left running; `finish_phone` collects it."""
    return subprocess.Popen([phone_binary(), *_where(to), "--id", endpoint_id, *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish_phone(proc, timeout=PHONE_GUARD_S):
    out, err = proc.communicate(timeout=timeout)
    return PhoneRun(proc.returncode, parse_lines(out), err)


class Desktop:
    """The windowed program with handoff on, the page listening to its events."""

    def __init__(self, session, root, listen):
        self.s = session
        self.root = root
        self.listen = listen
        session.execute_async(LISTEN)
        self.status = None
        self.last_run = None

    def invoke(self, command, args=None):
        return self.s.execute_async(INVOKE, command, args or {})

    def start(self):
        answer = self.invoke("handoff_start")
        if answer == {"ok": False, "value": "Command handoff_start not found"}:
            raise unittest.SkipTest("this build has no phone handoff")
        assert answer["ok"], answer
        self.status = answer["value"]
        return self.status

    @property
    def endpoint_id(self):
        return self.status["endpointId"]

    def code(self):
        """The invitation code the pairing URL carries now."""
        status = self.invoke("handoff_status")
        assert status["ok"], status
        self.status = status["value"]
        return self.status["pairingUrl"].rsplit(":", 1)[1]

    def address(self, family=4):
        for a in self.listen:
            if (family == 6) == a.startswith("["):
                return a
        raise AssertionError(f"no listen address of IPv{family} in {self.listen}")

    def activity(self):
        return self.s.execute("return window.__handoff.activity")

    def paired_events(self):
        return self.s.execute("return window.__handoff.paired")

    def wait_activity(self, state, count=1, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = [a for a in self.activity() if a["state"] == state]
            if len(got) >= count:
                return got
            time.sleep(0.05)
        raise AssertionError(f"no {count}× activity {state!r}: {self.activity()}")

    def pair(self, name="Test phone", family=4, via=None):
        """`via`: ("rendezvous", url[, force_relay]) instead of the direct address."""
        token = new_credential()
        run = run_phone(via or self.address(family), self.endpoint_id, "pair", "--code", self.code(), "--device-token",
                        token, "--name", name)
        assert run.status == 0 and run.events("paired"), run
        self.last_run = run
        return token

    def send(self, token, audio, *extra, family=4, via=None):
        return run_phone(via or self.address(family), self.endpoint_id, "send", str(audio), "--token", token, "--lang",
                         "en", *extra)

    def staging(self):
        folder = self.root / "data" / APP_ID / "staging"
        return sorted(p.name for p in folder.glob("phone-*")) if folder.exists() else []

    def settings_bytes(self):
        return settings_file(self.root).read_bytes()

    def wait_started_writes(self, timeout=60):
        """Once the program's own writes after its start are in the settings file: the main
        window, once mounted, hands its meeting detection setting to the backend, which saves it
        (seconds after the start on a busy machine). The handoff keys were saved before their
        commands answered."""
        deadline = time.monotonic() + timeout
        while STARTED_KEY not in json.loads(self.settings_bytes()):
            if time.monotonic() > deadline:
                raise AssertionError(f"the settings file never got {STARTED_KEY}: {self.settings_bytes()!r}")
            time.sleep(0.05)

    def wait_log(self, text, timeout=30):
        """The program's log once it holds `text`."""
        folder = self.root / "config" / APP_ID
        deadline = time.monotonic() + timeout
        while True:
            log = "".join(p.read_text(errors="replace") for p in sorted(folder.glob("log_*.txt")))
            if text in log:
                return log
            if time.monotonic() > deadline:
                raise AssertionError(f"no {text!r} in the log: {log[-3000:]}")
            time.sleep(0.1)


def assert_done(run, desktop=None, kept=True):
    """The phone saw the whole answer of a transcription; `kept`: the recording is still where the
    answer says (the main window moves it into a project when transcripts are saved)."""
    kinds = [e["type"] for e in run.events()]
    assert run.status == 0, run
    assert kinds[0] == "accepted" and kinds[-1] == "done", run
    assert kinds.index("status") < kinds.index("done"), run
    phases = [e["phase"] for e in run.events("status")]
    assert phases == ["loading_model", "transcribing"], run
    assert all(e["speaker"] is None for e in run.events("segment")), run
    done = run.events("done")[0]
    assert done["savedPath"], run
    if kept:
        assert pathlib.Path(done["savedPath"]).is_file(), run
    return done


class NothingLost:
    """What a hostile request must leave alone: the settings file byte for byte, the staging folder
    (no file of its own unless it was audio the desktop keeps), and a paired phone's next request."""

    def __init__(self, desktop, token, audio):
        self.desktop = desktop
        self.token = token
        self.audio = audio
        self.mark()

    def mark(self):
        self.desktop.wait_started_writes()
        self.settings = self.desktop.settings_bytes()
        self.staging = self.desktop.staging()
        self.activity_len = len(self.desktop.activity())

    def new_activity(self, until=None, timeout=5):
        """Activity since the last mark; with `until`, waits (up to `timeout`) for it to hold."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.desktop.activity()[self.activity_len:]
            if until is None or until(got) or time.monotonic() > deadline:
                return got
            time.sleep(0.05)

    def check(self, row, kept_files=0, transcribe=False):
        """After one hostile row. The paired phone asks for the capabilities (authorised, answered);
        with `transcribe` it sends its recording through the whole path instead."""
        time.sleep(0.3)
        assert self.desktop.settings_bytes() == self.settings, f"{row}: the settings file changed"
        new_files = sorted(set(self.desktop.staging()) - set(self.staging))
        assert len(new_files) == kept_files, f"{row}: staging files {new_files}"
        if transcribe:
            before = len([a for a in self.desktop.activity() if a["state"] == "done"])
            assert_done(self.desktop.send(self.token, self.audio))
            self.desktop.wait_activity("done", before + 1)
        else:
            run = run_phone(self.desktop.address(), self.desktop.endpoint_id, "capabilities", "--token", self.token)
            caps = run.last_event()
            assert run.status == 0 and caps["type"] == "capabilities" and caps["maxAudioBytes"] == 536870912, run
        self.mark()


@contextlib.contextmanager
def handoff_desktop(root, env, listen, extra_settings=None, model=None, rendezvous_url=None):
    """The program with the endpoint listening on `listen` (written to the settings first)."""
    path = settings_file(root)
    settings = json.loads(path.read_text()) if path.exists() else {}
    settings["handoff.network"] = {"listen": listen, "lan": False, "rendezvousUrl": rendezvous_url}
    # The main window would move each finished recording into a project; these tests look at it in
    # the staging folder.
    settings["transcription.saveTranscripts"] = False
    settings.update(extra_settings or {})
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(settings))
    env["PWA_ORIGIN"] = PAIRING_ORIGIN
    with app_session(home=(root, env)) as (s, _root, _env):
        yield Desktop(s, root, listen)
