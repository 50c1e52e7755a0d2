"""The end-to-end run under pytest: the program to test, a private desktop session for each
process that runs tests (so several run at once without sharing a display, a bus or a sound
server), and the order in which tests are handed out, longest first.

    python3 -m pytest tests/e2e --build build/main -n auto [-k NAME]
"""
import json
import os
import pathlib
import select
import signal
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Memory one worker's session takes at its peak: the program's web processes, a transcription
# server and the helper servers of a test.
WORKER_MEMORY = 1536 << 20


def pytest_addoption(parser):
    parser.addoption("--build", default=os.environ.get("DZ_BUILD_DIR") or str(ROOT / "build" / "main"),
                     help="the build folder whose bin/ holds the program (default: $DZ_BUILD_DIR or build/main)")


def pytest_configure(config):
    config.addinivalue_line("markers", "long(seconds): a test known to take long, handed out first")
    build = pathlib.Path(config.getoption("build")).resolve()
    binary = build / "bin" / "dividavido-zavozaduzo"
    if not binary.exists():
        raise pytest.UsageError(f"e2e: {binary} is missing; build first or give --build")
    os.environ["DZ_E2E_BINARY"] = str(binary)
    # Screenshots and other files a reviewer looks at after the run.
    os.environ.setdefault("DZ_E2E_ARTIFACTS", str(build / "e2e-artifacts"))


def _memory_available():
    try:
        for line in pathlib.Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def pytest_xdist_auto_num_workers(config):
    """As many sessions as cores (at least two: the tests wait on windows more than they compute),
    no more than the free memory holds; DZ_E2E_WORKERS sets the number outright."""
    if os.environ.get("DZ_E2E_WORKERS"):
        return max(1, int(os.environ["DZ_E2E_WORKERS"]))
    workers = max(2, len(os.sched_getaffinity(0)))
    memory = _memory_available()
    if memory:
        workers = min(workers, max(1, memory // WORKER_MEMORY))
    return workers


def _weight(item):
    mark = item.get_closest_marker("long")
    if not mark:
        return 0
    return mark.args[0] if mark.args else 60


def pytest_collection_modifyitems(session, config, items):
    # Long tests first, so none starts last and keeps the run waiting; the rest in file order.
    # (sorted is stable, and every worker must come to the same order.)
    items[:] = sorted(items, key=lambda item: -_weight(item))


def pytest_xdist_make_scheduler(config, log):
    if config.getvalue("dist") != "load":
        return None
    from xdist.scheduler import LoadScheduling

    class LongFirstScheduling(LoadScheduling):
        """Keeps two tests with each worker, the least it needs: it starts a test once it knows the
        next. New tests come from the head of the list (the longest); but behind one from the head
        waits one from the tail, so that a long test never waits behind another long one while a
        worker is free."""

        def __init__(self, config, log=None):
            super().__init__(config, log)
            self.from_head = set()

        def schedule(self):
            assert self.collection_is_completed
            if self.collection is not None:
                for node in self.nodes:
                    self.check_schedule(node)
                return
            if not self._check_nodes_have_same_collection():
                self.log("**Different tests collected, aborting run**")
                return
            self.collection = list(self.node2collection.values())[0]
            self.pending[:] = range(len(self.collection))
            if not self.collection:
                return
            # One each from the head first, so that every worker starts on a long one.
            for node in self.nodes:
                self._send(node, tail=False)
            for node in self.nodes:
                self._top_up(node)
            if not self.pending:
                for node in self.nodes:
                    node.shutdown()

        def check_schedule(self, node, duration=0):
            if node.shutting_down:
                return
            if self.pending:
                self._top_up(node)
            else:
                node.shutdown()

        def _top_up(self, node):
            queue = self.node2pending[node]
            while self.pending and len(queue) < 2:
                self._send(node, tail=bool(queue) and queue[-1] in self.from_head)

        def _send(self, node, tail):
            if not self.pending:
                return
            index = self.pending.pop(-1 if tail else 0)
            if not tail:
                self.from_head.add(index)
            self.node2pending[node].append(index)
            node.send_runtest_some([index])

    return LongFirstScheduling(config, log)


# Run inside scripts/with-desktop.sh: hands its environment back and holds the session open until
# its standard input closes (at the end of the run, or when this process dies).
_HOLD = "import json, os, sys; print(json.dumps(dict(os.environ)), flush=True); sys.stdin.read()"


@pytest.fixture(scope="session", autouse=True)
def desktop_session():
    """This process's own desktop session (Xvfb, session bus, PulseAudio with dz_speakers and
    dz_mic, Secret Service, XDG folders and HOME), the one scripts/with-desktop.sh makes; every
    test of this process and the programs it starts use it."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DZ_IN_SESSION", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER")}
    holder = subprocess.Popen([str(ROOT / "scripts" / "with-desktop.sh"), sys.executable, "-c", _HOLD],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, start_new_session=True)
    try:
        # A loaded machine can take a while to start Xvfb and PulseAudio.
        ready, _, _ = select.select([holder.stdout], [], [], 120)
        line = holder.stdout.readline() if ready else b""
        if not line:
            raise RuntimeError("e2e: the desktop session did not start (scripts/with-desktop.sh)")
        session = json.loads(line)
    except BaseException:
        _end(holder)
        raise
    saved = dict(os.environ)
    os.environ.update(session)
    home = pathlib.Path(session["XDG_CONFIG_HOME"]).parent / "home"
    home.mkdir(mode=0o700, exist_ok=True)
    os.environ["HOME"] = str(home)
    try:
        yield session
    finally:
        os.environ.clear()
        os.environ.update(saved)
        _end(holder)


def _end(holder):
    if holder.stdin and not holder.stdin.closed:
        holder.stdin.close()
    try:
        holder.wait(30)
    except subprocess.TimeoutExpired:
        os.killpg(holder.pid, signal.SIGTERM)
        try:
            holder.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
