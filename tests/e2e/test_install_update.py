"""The release package end to end: scripts/package.sh, its install.sh into a private HOME, the
installed program started from the launcher (its window opens) and its updater against a loopback
HTTPS update host serving a release signed with a test key."""
import base64
import contextlib
import http.server
import json
import os
import pathlib
import shutil
import ssl
import subprocess
import tarfile
import tempfile
import threading
import time

import pytest

from harness import APP_ID, FULL_PROGRAM, binary, invoke, open_settings, private_home, write_settings
from screens import resize, shot
from webdriver import Session
from x11 import top_windows

ROOT = pathlib.Path(__file__).resolve().parents[2]
APP = "dividavido-zavozaduzo"
SERVER = "zovuredavo-rarezovavi-dazavi"


def _run(args, **kw):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kw)
    assert done.returncode == 0, f"{args}: {done.stdout}\n{done.stderr}"
    return done.stdout


def _build_dir():
    return pathlib.Path(binary()).parents[1]


def _version(build):
    """The version the build's programs were compiled with, as its transcription server reports it."""
    return _run([build / "bin" / SERVER, "--version"]).split()[1]


def _next_version(version):
    major, minor, patch = (int(p) for p in version.split("-")[0].split("."))
    return f"{major}.{minor}.{patch + 1}"


def _cache_value(build, key):
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(key + ":"):
            return line.split("=", 1)[1]
    return ""


def _configure_next(build, version):
    """A second build of this tree at `version`, in a folder beside `build`, with the same build type
    and the front end `build` already made. ccache makes it quick: only what names the version
    compiles again, since a folder at the same depth gives the same relative paths and the folder
    itself does not enter the cache's keys."""
    nxt = build.parent / f"{build.name}-next"
    args = ["cmake", "-S", ROOT, "-B", nxt, "-G", "Ninja", f"-DDZ_VERSION={version}",
            f"-DCMAKE_BUILD_TYPE={_cache_value(build, 'CMAKE_BUILD_TYPE') or 'RelWithDebInfo'}",
            f"-DDZ_UI_DIST={build / 'ui-dist'}"]
    for lang in ("C", "CXX"):
        launcher = _cache_value(build, f"CMAKE_{lang}_COMPILER_LAUNCHER") or shutil.which("ccache") or ""
        if launcher:
            args.append(f"-DCMAKE_{lang}_COMPILER_LAUNCHER={launcher}")
    env = _ccache_env()
    _run(args, env=env)
    return nxt, env


def _ccache_env():
    env = dict(os.environ)
    env.setdefault("CCACHE_BASEDIR", str(ROOT))
    env.setdefault("CCACHE_NOHASHDIR", "1")
    return env


def _app_pids(install):
    """The processes whose program lies in the installation, by the version folder they run from."""
    found = {}
    for proc in pathlib.Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        with contextlib.suppress(OSError):
            exe = pathlib.Path(os.readlink(proc / "exe"))
            if exe.name == FULL_PROGRAM and exe.parent.parent.parent == install:
                found[int(proc.name)] = exe.parent.parent.name
    return found


def _release_host_files(work):
    """A throwaway signing key pair, the loopback host's certificate and its empty folder."""
    keys = work / "keys"
    keys.mkdir()
    _run(["minisign", "-G", "-W", "-p", keys / "test.pub", "-s", keys / "test.key"])
    ca, cert, key = _test_pki(keys)
    served = work / "served"
    served.mkdir()
    return keys, ca, cert, key, served


def _test_pki(folder):
    """A CA and a certificate for 127.0.0.1, made with the openssl program."""
    (folder / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                    "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _run(["openssl", "req", "-x509", *ec, "-keyout", folder / "ca.key", "-out", folder / "ca.pem", "-days", "2",
          "-subj", "/CN=DZ-Update-Test-CA", "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    _run(["openssl", "req", *ec, "-keyout", folder / "server.key", "-out", folder / "server.csr", "-subj", "/CN=127.0.0.1"])
    _run(["openssl", "x509", "-req", "-in", folder / "server.csr", "-CA", folder / "ca.pem", "-CAkey", folder / "ca.key",
          "-CAcreateserial", "-out", folder / "server.pem", "-days", "2", "-extfile", folder / "ext.cnf"])
    return folder / "ca.pem", folder / "server.pem", folder / "server.key"


@contextlib.contextmanager
def _update_host(folder, cert, key):
    """Serves `folder` over HTTPS on a loopback port."""
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=str(folder), **kw)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert), str(key))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


def _close(session):
    with contextlib.suppress(Exception):
        session.close()


def _start(launcher, env, root):
    s = Session.start(launcher, env=env, log_path=str(root / "driver.log"))
    s.wait_for("return document.readyState === 'complete' && !!window.__DZ_BRIDGE__", timeout=30)
    return s


def _install(build, work, env):
    """package.sh of `build`, unpacked and installed; answers the install folder and the launcher."""
    version = _version(build)
    archive = pathlib.Path(_run([ROOT / "scripts/package.sh", "--no-build", "--build-dir", build,
                                 "--out", work / "old"]).strip().splitlines()[-1])
    assert archive.name == f"{APP}-{version}-linux-x86_64.tar.gz", archive
    with tarfile.open(archive) as t:
        names = t.getnames()
        top = names[0].split("/")[0]
        assert all(n == top or n.startswith(top + "/") for n in names), names
        for want in (f"bin/{APP}", f"bin/{FULL_PROGRAM}", f"bin/{SERVER}", f"bin/{SERVER}-baseline", "install.sh",
                     "release.json", f"share/applications/{APP_ID}.desktop",
                     f"share/icons/hicolor/256x256/apps/{APP_ID}.png"):
            assert f"{top}/{want}" in names, want
        t.extractall(work / "unpacked")
    out = _run([work / "unpacked" / top / "install.sh"], env=env)
    home = pathlib.Path(env["HOME"])
    install = pathlib.Path(env["XDG_DATA_HOME"]) / APP_ID / "install"
    assert os.readlink(install / "current") == version, out
    launcher = home / ".local/bin" / APP
    assert os.readlink(launcher) == str(install / "current/bin" / APP)
    entry = (pathlib.Path(env["XDG_DATA_HOME"]) / "applications" / f"{APP_ID}.desktop").read_text()
    assert f'Exec="{install}/current/bin/{APP}" %u' in entry, entry
    # The unpacked folder can go: the installation stands alone.
    shutil.rmtree(work / "unpacked")
    return install, launcher


@pytest.mark.long(360)
def test_installed_program_starts_and_refuses_a_package_of_another_version():
    """The installed copy opens its window; a release that claims a newer version but whose programs
    are this build shows the update banner with its version and notes; installing it is refused at
    the version check, which says why in a sentence (not the bug dialog), and nothing changes. The
    banner and the refusal are saved as screenshots in light, dark and Arabic."""
    build = _build_dir()
    version = _version(build)
    work = pathlib.Path(tempfile.mkdtemp(prefix="dz-release-"))
    try:
        with private_home() as (root, env):
            install, launcher = _install(build, work, env)
            keys, ca, cert, key, served = _release_host_files(work)
            with _update_host(served, cert, key) as port:
                _run([ROOT / "scripts/package.sh", "--no-build", "--build-dir", build, "--out", served,
                      "--sign", keys / "test.key", "--url", f"https://127.0.0.1:{port}/",
                      "--notes", "Faster start-up.\nClearer messages when something goes wrong."])
                manifest = json.loads((served / "latest.json").read_text())
                major, minor, patch = (int(p) for p in version.split("-")[0].split("."))
                claimed = f"{major}.{minor}.{patch + 1}"
                # The package says it is the newer version; its programs still are this build.
                archive = served / manifest["platforms"]["linux-x86_64"]["url"].rsplit("/", 1)[1]
                with tarfile.open(archive) as t:
                    t.extractall(work / "repack")
                top = next((work / "repack").iterdir())
                release = json.loads((top / "release.json").read_text())
                release["version"] = claimed
                (top / "release.json").write_text(json.dumps(release, indent=2))
                with tarfile.open(archive, "w:gz") as t:
                    t.add(top, arcname=top.name)
                (served / (archive.name + ".minisig")).unlink()
                _run(["minisign", "-S", "-s", keys / "test.key", "-m", archive, "-x", served / "sig"])
                manifest["version"] = claimed
                manifest["platforms"]["linux-x86_64"]["signature"] = base64.b64encode((served / "sig").read_bytes()).decode()
                (served / "latest.json").write_text(json.dumps(manifest))
                env["DZ_UPDATER_PUBKEY"] = base64.b64encode((keys / "test.pub").read_bytes()).decode()
                write_settings(root, {"general.firstRun": False,
                                      "updater.endpoints": [f"https://127.0.0.1:{port}/latest.json"],
                                      "network.extraCaBundle": str(ca)})
                s = _start(launcher, env, root)
                try:
                    assert s.title() == "Dividavido Zavozaduzo"
                    assert invoke(s, "plugin:app|version") == {"ok": True, "value": version}
                    # The page checks at start and fetches what it finds in the background; let it
                    # finish, so that its download does not land after the refusal below.
                    deadline = time.monotonic() + 60
                    while time.monotonic() < deadline and not (install / f"{claimed}.package").exists():
                        time.sleep(0.2)
                    assert (install / f"{claimed}.package").exists(), sorted(p.name for p in install.iterdir())
                    checked = invoke(s, "plugin:updater|check")
                    assert checked["ok"] and checked["value"]["version"] == manifest["version"], checked
                    done = invoke(s, "plugin:updater|download_and_install")
                    assert not done["ok"] and f"does not report version {manifest['version']}" in done["value"], done
                finally:
                    _close(s)
                # The refusal was remembered; forget it so that each look is offered the update again.
                for look, extra in (("light", {"general.theme": "light"}), ("dark", {"general.theme": "dark"}),
                                    ("arabic", {"general.theme": "light", "general.displayLanguage": "ar-SA"})):
                    (install / ".refused-package.json").unlink(missing_ok=True)
                    write_settings(root, {"general.firstRun": False,
                                          "updater.endpoints": [f"https://127.0.0.1:{port}/latest.json"],
                                          "network.extraCaBundle": str(ca), **extra})
                    script = root / "dialogs.jsonl"
                    script.write_text("true\n")
                    env["DZ_DIALOG_SCRIPT"] = str(script)
                    s = _start(launcher, env, root)
                    try:
                        _refused_from_the_banner(s, look, claimed)
                    finally:
                        _close(s)
                    env.pop("DZ_DIALOG_SCRIPT")
            assert os.readlink(install / "current") == version
            left = sorted(p.name for p in install.iterdir())
            assert left == sorted([version, "current"]), left
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _refused_from_the_banner(s, look, claimed):
    """The banner names the version and its notes; its button's install is refused in a sentence."""
    banner = "[data-testid=update-banner]"
    _wait_for_update_button(s, "أعد التشغيل للتحديث" if look == "arabic" else "Restart to update")
    s.wait_for(f"return !!document.querySelector('{banner} [data-testid=update-banner-action]')", timeout=10)
    text = s.execute(f"return document.querySelector('{banner}').innerText")
    assert claimed in text and "Faster start-up." in text, text
    for w, h in ((1280, 800), (900, 620)):
        resize(s, w, h)
        b = s.execute(f"const r = document.querySelector('{banner}').getBoundingClientRect(); return [r.left, r.right];")
        assert b[0] >= 0 and b[1] <= w, b
        shot(s, f"update-banner-{look}-{w}x{h}")
    s.execute(f"document.querySelector('{banner} [data-testid=update-banner-action]').click()")
    s.wait_for("return !!document.querySelector('.failure-dialog')", timeout=120)
    assert not s.execute("return !!document.querySelector('.error-dialog')")
    sentence = s.execute("return document.querySelector('.failure-dialog [data-testid=failure-sentence]').textContent")
    assert claimed in sentence, sentence
    if look != "arabic":
        assert "did not pass the safety checks" in sentence, sentence
    s.execute("document.querySelector('.failure-dialog .failure-details-toggle').click()")
    s.wait_for("return document.querySelector('.failure-dialog [data-testid=error-log]')?.textContent"
               f".includes('does not report version {claimed}')", timeout=5)
    for w, h in ((1280, 800), (900, 620)):
        resize(s, w, h)
        shot(s, f"update-refused-{look}-{w}x{h}")


UPDATE_BUTTON = "document.querySelector('.sidebar-update')"


def _wait_for_update_button(s, label):
    """The sidebar's button, once the background download is done and the update is ready."""
    try:
        s.wait_for(f"return {UPDATE_BUTTON}?.getAttribute('aria-label') === {json.dumps(label)}", timeout=120)
    except Exception:
        seen = s.execute(f"return [document.documentElement.lang, {UPDATE_BUTTON}?.getAttribute('aria-label') ?? null]")
        raise AssertionError(f"no button {label!r}: page language and button label {seen}") from None


# It builds the tree a second time, at the next version.
@pytest.mark.long(900)
def test_an_installed_copy_updates_in_the_window_restarts_into_it_and_rolls_back():
    """Version A installed from its package finds a newer build of this tree on a loopback HTTPS
    host, fetches it in the background and offers "Restart to update"; the click installs it and the
    same process becomes the new version's program; the Settings footer names the new version;
    install.sh --rollback brings A back and A starts."""
    build = _build_dir()
    version = _version(build)
    newer = _next_version(version)
    work = pathlib.Path(tempfile.mkdtemp(prefix="dz-update-run-"))
    try:
        with private_home() as (root, env):
            install, launcher = _install(build, work, env)
            keys, ca, cert, key, served = _release_host_files(work)
            nxt, build_env = _configure_next(build, newer)
            with _update_host(served, cert, key) as port:
                # package.sh builds the application and the server in the second folder first.
                _run([ROOT / "scripts/package.sh", "--build-dir", nxt, "--out", served, "--sign", keys / "test.key",
                      "--url", f"https://127.0.0.1:{port}/", "--notes", "Faster and kinder"], env=build_env)
                manifest = json.loads((served / "latest.json").read_text())
                assert manifest["version"] == newer, manifest
                env["DZ_UPDATER_PUBKEY"] = base64.b64encode((keys / "test.pub").read_bytes()).decode()
                settings = {"general.firstRun": False,
                            "updater.endpoints": [f"https://127.0.0.1:{port}/latest.json"],
                            "network.extraCaBundle": str(ca)}
                # An earlier run's download that never got installed: the new download clears it.
                (install / f"{version}.package").write_bytes(b"stale")

                # The notice, as each look of the page shows it.
                for look, extra in (("dark", {"general.theme": "dark"}),
                                    ("arabic", {"general.theme": "light", "general.displayLanguage": "ar-SA"})):
                    write_settings(root, {**settings, **extra})
                    s = _start(launcher, env, root)
                    try:
                        label = "أعد التشغيل للتحديث" if look == "arabic" else "Restart to update"
                        _wait_for_update_button(s, label)
                        for w, h in ((1280, 800), (900, 620)):
                            resize(s, w, h)
                            shot(s, f"update-notice-{look}-{w}x{h}")
                        if look == "arabic":
                            assert s.execute("return document.documentElement.dir") == "rtl"
                    finally:
                        _close(s)

                write_settings(root, {**settings, "general.theme": "light"})
                script = root / "dialogs.jsonl"
                script.write_text("true\n")
                env["DZ_DIALOG_SCRIPT"] = str(script)
                s = _start(launcher, env, root)
                relaunched = None
                try:
                    assert invoke(s, "plugin:app|version") == {"ok": True, "value": version}
                    _wait_for_update_button(s, "Restart to update")
                    assert (install / f"{newer}.package").exists()
                    assert not (install / f"{version}.package").exists(), sorted(p.name for p in install.iterdir())
                    for w, h in ((1280, 800), (900, 620)):
                        resize(s, w, h)
                        shot(s, f"update-notice-light-{w}x{h}")
                    running = [pid for pid, v in _app_pids(install).items() if v == version]
                    assert len(running) == 1, _app_pids(install)
                    relaunched = running[0]
                    s.execute(f"{UPDATE_BUTTON}.click()")
                    # The same process execs the program `current` now names.
                    deadline = time.monotonic() + 90
                    while time.monotonic() < deadline and _app_pids(install).get(running[0]) != newer:
                        time.sleep(0.2)
                    assert _app_pids(install).get(running[0]) == newer, _app_pids(install)
                    asked = [json.loads(line) for line in (root / "dialogs.jsonl.asked").read_text().splitlines()]
                    assert asked[-1] == {"command": "ask", "title": "Restart to update",
                                         "message": f"Dividavido Zavozaduzo {newer} is ready to install"}, asked
                    assert os.readlink(install / "current") == newer
                    assert os.readlink(install / "previous") == version
                    # The new program opens its window.
                    deadline = time.monotonic() + 30
                    while time.monotonic() < deadline and not top_windows("Dividavido Zavozaduzo"):
                        time.sleep(0.2)
                    assert top_windows("Dividavido Zavozaduzo")
                finally:
                    if relaunched:
                        with contextlib.suppress(ProcessLookupError):
                            os.kill(relaunched, 15)
                        deadline = time.monotonic() + 20
                        while time.monotonic() < deadline and relaunched in _app_pids(install):
                            time.sleep(0.2)
                        # It holds the instance lock: the next start must not hand over to it.
                        if relaunched in _app_pids(install):
                            with contextlib.suppress(ProcessLookupError):
                                os.kill(relaunched, 9)
                    _close(s)
            left = sorted(p.name for p in install.iterdir())
            assert left == sorted([version, newer, "current", "previous"]), left
            del env["DZ_DIALOG_SCRIPT"]

            # The launcher starts the new version; its Settings footer says so. No update host now.
            write_settings(root, {"general.firstRun": False, "updater.endpoints": []})
            s = _start(launcher, env, root)
            try:
                assert invoke(s, "plugin:app|version") == {"ok": True, "value": newer}
                open_settings(s)
                s.wait_for(f"return document.querySelector('.settings-version')?.textContent === {json.dumps('v' + newer)}",
                           timeout=20)
                for w, h in ((1280, 800), (900, 620)):
                    resize(s, w, h)
                    # On screen, not cut off by the dialog at the window's smallest size.
                    box = s.execute("const r = document.querySelector('.settings-version').getBoundingClientRect();"
                                    "return [r.width, r.bottom, innerHeight]")
                    assert box[0] > 0 and box[1] <= box[2], box
                    shot(s, f"update-settings-footer-new-version-{w}x{h}")
            finally:
                _close(s)

            out = _run([install / "current/install.sh", "--rollback"], env=env)
            assert os.readlink(install / "current") == version, out
            assert os.readlink(install / "previous") == newer, out
            s = _start(launcher, env, root)
            try:
                assert s.title() == "Dividavido Zavozaduzo"
                assert invoke(s, "plugin:app|version") == {"ok": True, "value": version}
            finally:
                _close(s)
    finally:
        shutil.rmtree(work, ignore_errors=True)
