"""The launcher users start: a launch meant for the running instance is handed over by it alone,
without loading GTK or WebKit; otherwise it becomes the full program in its own process (same pid,
arguments and environment) holding the instance it took, so that simultaneous starts still give
exactly one primary and a start after `kill -9` takes over."""
import os
import signal
import subprocess

from harness import app_session, binary, full_program, launch, private_home, wait
from test_windowed_start import record_single_instance

# What the windows need and the launcher must never load.
DESKTOP_LIBRARIES = ("libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libsoup", "libcairo", "libpango",
                     "libglib", "libgobject", "libgio")


def _libraries(program):
    out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def test_the_launcher_links_no_desktop_library():
    launcher, full = _libraries(binary()), _libraries(full_program())
    assert not [lib for lib in launcher if lib.startswith(DESKTOP_LIBRARIES)], launcher
    # The same check sees them in the program with the windows.
    assert any(lib.startswith("libwebkit2gtk") for lib in full) and any(lib.startswith("libgtk-3") for lib in full)


def test_a_launch_for_the_running_instance_loads_no_desktop_library():
    with app_session() as (s, root, env):
        record_single_instance(s)
        link = "dividavido://open?file=x"
        # The dynamic loader names every library it opens, in this process and any it execs.
        done = launch([link], {**env, "LD_DEBUG": "files"})
        assert done.returncode == 0, done.stderr
        opened = [line for line in done.stderr.splitlines() if "file=" in line]
        assert any("libc.so" in line for line in opened), done.stderr[-2000:]
        assert not [line for line in opened if any(lib in line for lib in DESKTOP_LIBRARIES)], opened
        assert s.wait_for("return window.__launches.length && window.__launches") == [[binary(), link]]


def _driver_child(session):
    pid = session.driver.pid
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            for child in f.read().split():
                return int(child)
    raise AssertionError("the driver started no program")


def test_a_first_launch_becomes_the_full_program_in_its_own_process():
    with app_session(["--hidden"]) as (s, root, env):
        pid = _driver_child(s)  # started as the launcher
        assert os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(full_program())
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            assert f.read().split(b"\0")[:-1] == [binary().encode(), b"--hidden"]
        with open(f"/proc/{pid}/environ", "rb") as f:
            environ = f.read().split(b"\0")  # as exec'd; the program removes the instance's name at once
        assert f"XDG_RUNTIME_DIR={env['XDG_RUNTIME_DIR']}".encode() in environ
        # The lock it took over is its own: closed in the children it starts (the transcription server).
        lock = os.path.join(env["XDG_RUNTIME_DIR"], "com.dividavido.zavozaduzo", "instance.lock")
        fds = [fd for fd in os.listdir(f"/proc/{pid}/fd") if os.path.realpath(f"/proc/{pid}/fd/{fd}") == lock]
        assert len(fds) == 1, fds
        with open(f"/proc/{pid}/fdinfo/{fds[0]}") as f:
            flags = int(next(line for line in f if line.startswith("flags:")).split()[1], 8)
        assert flags & os.O_CLOEXEC, oct(flags)


def _starts(env, n):
    return [subprocess.Popen([binary(), "--hidden"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            for _ in range(n)]


def _exe(pid):
    try:
        return os.path.realpath(f"/proc/{pid}/exe")
    except OSError:
        return None


def _running(procs):
    return [p for p in procs if p.poll() is None]


def test_simultaneous_launches_give_one_primary_and_a_killed_one_is_taken_over():
    with private_home() as (root, env):
        env.pop("DZ_AUTOMATION")
        procs = _starts(env, 5)
        try:
            wait(lambda: len(_running(procs)) <= 1, 60, "four launches handed over")
            primary = _running(procs)
            assert len(primary) == 1, [(p.returncode, p.stderr.read()) for p in procs]
            for p in procs:
                if p is not primary[0]:
                    assert p.returncode == 0, p.stderr.read()
            assert os.path.realpath(f"/proc/{primary[0].pid}/exe") == os.path.realpath(full_program())
            primary[0].send_signal(signal.SIGKILL)
            primary[0].wait(10)
            after = _starts(env, 1)
            procs += after
            # It execs the full program only once it holds the instance the killed one left.
            wait(lambda: after[0].poll() is not None or _exe(after[0].pid) == os.path.realpath(full_program()), 30,
                 "the next launch to take over")
            later = launch(["--hidden"], env, timeout=30)
            assert later.returncode == 0, later.stderr
            assert after[0].poll() is None, after[0].stderr.read()
        finally:
            for p in _running(procs):
                p.terminate()
            for p in procs:
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
