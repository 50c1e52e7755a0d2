"""What every end-to-end test shares: a private set of XDG folders per test and the program."""
import contextlib
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

from webdriver import Session


def binary():
    return os.environ["DZ_E2E_BINARY"]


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
        shutil.rmtree(root, ignore_errors=True)


@contextlib.contextmanager
def app_session(args=(), home=None):
    """The program under WebKitWebDriver, its page loaded."""
    with contextlib.ExitStack() as stack:
        root, env = home if home else stack.enter_context(private_home())
        session = Session.start(binary(), args=list(args), env=env, log_path=str(root / "driver.log"))
        stack.callback(session.close)
        session.wait_for("return document.readyState === 'complete' && !!window.__DZ_BRIDGE__", timeout=20)
        yield session, root, env


def launch(args, env, timeout=20):
    """A plain launch of the program, as a second instance would be started."""
    return subprocess.run([binary(), *args], env=env, timeout=timeout, capture_output=True, text=True)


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
