"""A small WebKitWebDriver client (Python standard library only) that starts the real program.

    with Session.start(binary, args=["--hidden"], env=env) as s:
        s.execute("return document.title")
"""
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


class WebDriverError(RuntimeError):
    pass


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Session:
    def __init__(self, driver, port, session_id, log_path):
        self.driver = driver
        self.port = port
        self.session_id = session_id
        self.log_path = log_path

    @classmethod
    def start(cls, binary, args=None, env=None, timeout=60, log_path=None):
        log = open(log_path or os.devnull, "ab")
        deadline = time.monotonic() + timeout
        for _ in range(5):
            # The port was free a moment ago; a test running beside this one may have taken it
            # since, and then the driver ends at once: another port.
            port = _free_port()
            driver = subprocess.Popen(
                ["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"],
                env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            # Asked only once this driver holds the port: before that, an answer could come from
            # another test's driver on it.
            while driver.poll() is None and not _listens(driver.pid, port):
                if time.monotonic() > deadline:
                    _stop(driver)
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.05)
            if driver.poll() is None:
                break
        else:
            raise WebDriverError(f"WebKitWebDriver ended at start (exit {driver.returncode})")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": str(binary), "args": list(args or [])}}}}
        try:
            value = _request(port, "POST", "/session", caps, timeout=timeout)
        except Exception:
            _stop(driver)
            raise
        return cls(driver, port, value["sessionId"], log_path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def command(self, method, path, body=None, timeout=30):
        return _request(self.port, method, f"/session/{self.session_id}{path}", body, timeout=timeout)

    def execute(self, script, *args):
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.command("POST", "/execute/async", {"script": script, "args": list(args)})

    def url(self):
        return self.command("GET", "/url")

    def navigate(self, url):
        return self.command("POST", "/url", {"url": url})

    def title(self):
        return self.command("GET", "/title")

    def screenshot_png(self):
        """The window's page as PNG. A view painted without compositing answers a snapshot only
        after its next paint, and paints only what changed: a 1-pixel element whose fully
        transparent colour flips every frame keeps a paint coming and changes no pixel."""
        import base64
        try:
            self.execute(_PAINT_TICK_START)
        except WebDriverError:
            pass
        try:
            return base64.b64decode(self.command("GET", "/screenshot"))
        finally:
            try:
                self.execute(_PAINT_TICK_STOP)
            except WebDriverError:
                pass

    def wait_for(self, script, timeout=10, interval=0.05):
        """Polls a script until it returns something truthy; returns that value."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = self.execute(script)
            if last:
                return last
            time.sleep(interval)
        raise WebDriverError(f"timed out waiting for: {script} (last: {last!r})")

    def close(self):
        try:
            _request(self.port, "DELETE", f"/session/{self.session_id}", None, timeout=10)
        except Exception:
            pass
        _stop(self.driver)


_PAINT_TICK_START = """
if (window.__dzPaintTick) return;
const el = document.createElement('div');
el.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
document.documentElement.appendChild(el);
let odd = false;
const tick = { el, frame: 0 };
const step = () => {
  odd = !odd;
  el.style.backgroundColor = odd ? 'rgba(0, 0, 1, 0)' : 'rgba(0, 0, 0, 0)';
  tick.frame = requestAnimationFrame(step);
};
window.__dzPaintTick = tick;
step();
"""

_PAINT_TICK_STOP = """
const tick = window.__dzPaintTick;
if (!tick) return;
cancelAnimationFrame(tick.frame);
tick.el.remove();
delete window.__dzPaintTick;
"""


def _listens(pid, port):
    """Whether the process has a socket listening on the TCP port."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[1].rsplit(":", 1)[1] == f"{port:04X}" and fields[3] == "0A":  # 0A: LISTEN
                inodes.add(f"socket:[{fields[9]}]")
    if not inodes:
        return False
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") in inodes:
                return True
        except OSError:
            pass
    return False


def _stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def _request(port, method, path, body, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            payload = json.loads(r.read() or b"{}")
    except urllib.error.HTTPError as e:
        try:
            payload = json.loads(e.read())
        except ValueError:
            raise WebDriverError(f"{method} {path}: HTTP {e.code}") from None
        v = payload.get("value", {})
        raise WebDriverError(f"{method} {path}: {v.get('error')}: {v.get('message')}") from None
    return payload.get("value")
