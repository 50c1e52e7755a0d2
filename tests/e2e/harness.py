"""What every end-to-end test shares: a private set of XDG folders per test and the program."""
import contextlib
import json
import math
import os
import pathlib
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import wave

from webdriver import Session, WebDriverError

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fixtures"))
import make_model  # noqa: E402

APP_ID = "com.dividavido.zavozaduzo"
# Greedy English decoding: the fastest run the random-weight model gives.
FAST_OPTIONS = {"lang": "en", "best_of": 1, "beam_size": 1}


FULL_PROGRAM = "dividavido-zavozaduzo-app"


def binary():
    """The launcher: what users and desktop entries start."""
    return os.environ["DZ_E2E_BINARY"]


def full_program():
    """The program the launcher execs in its own process when no instance runs."""
    return os.path.join(os.path.dirname(binary()), FULL_PROGRAM)


@contextlib.contextmanager
def private_home():
    """XDG folders of one test: its own runtime folder, so its instance is alone."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="dz-e2e-"))
    env = dict(os.environ)
    for var, sub in (("XDG_RUNTIME_DIR", "run"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                     ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state"), ("HOME", "home")):
        (root / sub).mkdir(mode=0o700)
        env[var] = str(root / sub)
    env["DZ_AUTOMATION"] = "1"
    env.setdefault("DIVIDAVIDO_LOG", "dividavido_zavozaduzo=debug")
    try:
        yield root, env
    finally:
        if not os.environ.get("DZ_E2E_KEEP_HOME"):
            shutil.rmtree(root, ignore_errors=True)


@contextlib.contextmanager
def app_session(args=(), home=None, program=None):
    """The program (or another build of it) under WebKitWebDriver, its page loaded."""
    with contextlib.ExitStack() as stack:
        root, env = home if home else stack.enter_context(private_home())
        session = Session.start(program or binary(), args=list(args), env=env, log_path=str(root / "driver.log"))
        stack.callback(session.close)
        session.wait_for("return document.readyState === 'complete' && !!window.__DZ_BRIDGE__", timeout=60)
        yield session, root, env


@contextlib.contextmanager
def private_screen(width, height):
    """An Xvfb screen of its own size for the block: DISPLAY points at it, for the programs started
    and the X helpers alike."""
    read, write = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", f"{width}x{height}x24", "-nolisten",
                             "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    saved = os.environ.get("DISPLAY")
    try:
        number = b""
        with os.fdopen(read, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        # Xvfb names its display once it takes connections.
        display = ":" + number.decode().strip()
        os.environ["DISPLAY"] = display
        yield display
    finally:
        if saved is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = saved
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def launch(args, env, timeout=20, cwd=None):
    """A plain launch of the program, as a second instance would be started (from `cwd` when given)."""
    return subprocess.run([binary(), *args], env=env, timeout=timeout, capture_output=True, text=True, cwd=cwd)


def write_tone_wav(path, seconds, seed=7):
    """A wandering tone with some noise: enough for the random-weight model to give segments."""
    rnd = random.Random(seed)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        frames = bytearray()
        for i in range(int(seconds * 16000)):
            t = i / 16000
            v = 0.3 * math.sin(2 * math.pi * (180 + 60 * math.sin(t)) * t) + 0.05 * rnd.uniform(-1, 1)
            frames += struct.pack("<h", int(v * 32767))
        w.writeframes(bytes(frames))


def install_test_model(root, folder=None, name="ggml-tiny.bin"):
    """A generated tiny model; by default in the models folder (the local data folder), which the start-up
    model check keeps selected."""
    folder = pathlib.Path(folder) if folder else root / "data" / APP_ID
    folder.mkdir(parents=True, exist_ok=True)
    model = folder / name
    make_model.write_whisper_model(str(model), "tiny-test", 1, False, "f16")
    return model


def settings_file(root):
    return root / "config" / APP_ID / "app_config.json"


def write_settings(root, settings):
    """The settings file the program finds at start."""
    path = settings_file(root)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(settings))
    return path


def ready_settings(root, model, extra=None):
    """Past the first run, the model selected on the CPU, projects in the test's folder."""
    return write_settings(root, {
        "general.firstRun": False,
        "model.path": str(model),
        "model.noGpu": True,
        "transcription.projectsPath": str(root / "projects"),
        "transcription.modelOptions": FAST_OPTIONS,
        **(extra or {}),
    })


def artifacts_dir():
    """Where tests leave screenshots for a reviewer: DZ_E2E_ARTIFACTS, set by run.py."""
    path = pathlib.Path(os.environ.get("DZ_E2E_ARTIFACTS") or pathlib.Path(tempfile.gettempdir()) / "dz-e2e-artifacts")
    path.mkdir(parents=True, exist_ok=True)
    return path


def save_screenshot(session, name):
    """A PNG of the current window under the artefacts folder; answers its path."""
    out = artifacts_dir() / f"{name}.png"
    out.write_bytes(session.screenshot_png())
    return out


def set_window_size(session, width, height):
    """Resizes the current top-level window and waits until the page has the new viewport."""
    session.command("POST", "/window/rect", {"width": width, "height": height})
    # The rectangle may count decorations: correct once by what the page measures.
    time.sleep(0.5)
    inner = session.execute("return [window.innerWidth, window.innerHeight]")
    if inner != [width, height]:
        session.command("POST", "/window/rect", {"width": 2 * width - inner[0], "height": 2 * height - inner[1]})
    session.wait_for(f"return window.innerWidth === {width} && window.innerHeight === {height}", timeout=10)


# What several test files use: the page bridge, waits, the session's PulseAudio, the Settings dialog,
# a user's click and a throwaway TLS certificate authority.
def invoke(s, command, args=None):
    """Calls a command through the page's bridge and waits for its answer."""
    s.execute("""
window.__answer = undefined;
window.__DZ_BRIDGE__.invoke(arguments[0], arguments[1] || {}).then(
  (v) => { window.__answer = { ok: true, value: v }; }, (e) => { window.__answer = { ok: false, value: String(e) }; });
""", command, args or {})
    return s.wait_for("return window.__answer")


def visible(s, label):
    got = invoke(s, "plugin:window|is_visible", {"label": label})
    return got.get("ok") and got.get("value") is True


def wait(pred, timeout=20, what="condition", interval=0.1):
    """The first true value of pred(), asked every `interval` seconds for at most `timeout`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


def user_click(s, css):
    """A click through the driver's input events, with the focus change a real click brings."""
    element = s.command("POST", "/element", {"using": "css selector", "value": css})
    s.command("POST", f"/element/{next(iter(element.values()))}/click", {})


# The dictation shortcut's default, Ctrl+Space, as X key names.
DICTATION_KEYS = ("Control_L", "space")


def indicator_handle(s, main):
    """The driver's handle of the dictation indicator window, once it exists; `main` stays current."""
    def find():
        for h in s.command("GET", "/window/handles"):
            if h == main:
                continue
            s.command("POST", "/window", {"handle": h})
            if "window=dictation-indicator" in s.url():
                return h
        s.command("POST", "/window", {"handle": main})
        return None
    return wait(find, 20, "the indicator window", 0.2)


def indicator_label(s):
    """The dictation indicator's text, empty while its view cannot answer."""
    try:
        return s.execute("return document.querySelector('.indicator-label')?.textContent ?? ''")
    except WebDriverError:
        # The indicator's view may be busy being shown or hidden: ask again.
        return ""


def use_session_pulse(env):
    """The private home has its own runtime folder: point the program at the session's PulseAudio."""
    outer_runtime = os.environ.get("XDG_RUNTIME_DIR")
    if outer_runtime and os.path.exists(f"{outer_runtime}/pulse/native"):
        env["PULSE_SERVER"] = f"unix:{outer_runtime}/pulse/native"


@contextlib.contextmanager
def meeting_client(root):
    """For the block, a client named "zoom" recording from the session's microphone: the meeting
    detector takes it for a Zoom meeting."""
    zoom = root / "zoom"
    shutil.copy("/usr/bin/pacat", zoom)
    client = subprocess.Popen([str(zoom), "--record", "--device=dz_mic"], stdout=subprocess.DEVNULL)
    try:
        yield client
    finally:
        client.terminate()
        client.wait()


def projects(root):
    return sorted((root / "projects").glob("*/transcript.json"))


def registered(s, accelerator):
    got = invoke(s, "plugin:global-shortcut|is_registered", {"shortcut": accelerator})
    return got.get("ok") and got.get("value") is True


def open_settings(s):
    s.wait_for("return !!document.querySelector('.toolbar')", timeout=20)
    # The toolbar's last button opens the settings, in any language.
    s.execute("[...document.querySelectorAll('.toolbar button')].pop().click()")
    s.wait_for("return !!document.querySelector('.settings-layout [aria-current=page]')", timeout=20)


def show_section(s, section):
    s.execute("document.querySelector(`[data-section=\"${arguments[0]}\"]`).click()", section)
    s.wait_for(f"return document.querySelector('#settings-content-title')?.dataset.sectionTitle === '{section}'")
    assert s.execute("return document.querySelector('[aria-current=page]').dataset.section") == section


LISTEN = """
const done = arguments[arguments.length - 1];
window.__segments = [];
window.__playerTimes = [];
window.addEventListener("dividavido:player-time", (e) => window.__playerTimes.push(e.detail));
window.__DZ_BRIDGE__.listen("new_segment", (e) => window.__segments.push(e.payload)).then(() => done(true));
"""


def native_click(s, css):
    """A click through the driver's input events: media may only start from a user gesture."""
    element = s.command("POST", "/element", {"using": "css selector", "value": css})
    element_id = next(iter(element.values()))
    s.command("POST", f"/element/{element_id}/click", {})


def make_pki(folder):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", f"{folder}/ca.key", "-out", f"{folder}/ca.pem", "-days", "2",
        "-subj", "/CN=DZ-E2E-CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", f"{folder}/server.key", "-out", f"{folder}/server.csr", "-subj", "/CN=127.0.0.1")
    (folder / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", f"{folder}/server.csr", "-CA", f"{folder}/ca.pem", "-CAkey", f"{folder}/ca.key",
        "-CAcreateserial", "-out", f"{folder}/server.pem", "-days", "2", "-extfile", f"{folder}/ext.cnf")
