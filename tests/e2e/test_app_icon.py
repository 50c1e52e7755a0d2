"""The application icon in the real program: the X windows carry it, and the desktop entries name
an icon that the user's hicolor theme holds."""
import re
import subprocess
import time

from harness import app_session, wait

ICON = "com.dividavido.zavozaduzo"
SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
# The sizes a window manager shows; the larger ones are for the icon theme.
WINDOW_SIZES = [16, 24, 32, 48, 64, 128]


def invoke(s, command):
    s.execute("""
window.__answer = undefined;
window.__DZ_BRIDGE__.invoke(arguments[0], {}).then(
  (v) => { window.__answer = { ok: true, value: v }; }, (e) => { window.__answer = { ok: false, value: String(e) }; });
""", command)
    return s.wait_for("return window.__answer")


def wait_for_file(path, timeout=10):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.05)


def our_windows():
    """X window ids of the program's top-level windows, found by their WM_CLASS; GDK's input-only
    client-leader window is none of them."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True).stdout
    ids = []
    for line in tree.splitlines():
        m = re.match(r"\s*(0x[0-9a-f]+) .*\(\"dividavido-zavozaduzo\" ", line)
        if m:
            info = subprocess.run(["xwininfo", "-id", m.group(1)], capture_output=True, text=True).stdout
            if "Class: InputOutput" in info:
                ids.append(m.group(1))
    return ids


def icon_sizes(window):
    out = subprocess.run(["xprop", "-id", window, "_NET_WM_ICON"], capture_output=True, text=True, check=True).stdout
    return sorted({int(w) for w, h in re.findall(r"Icon \((\d+) x (\d+)\):", out) if w == h})


def desktop_key(path, key):
    for line in path.read_text().splitlines():
        if line.startswith(key + "="):
            return line.split("=", 1)[1]
    return None


def test_every_window_carries_the_icon():
    with app_session() as (s, root, env):
        s.wait_for("return document.visibilityState === 'visible'")
        # The main window and the dictation indicator's, which is made once the main window has painted.
        windows = wait(lambda: len(w := our_windows()) >= 2 and w, timeout=30, what="the indicator's window")
        for w in windows:
            assert icon_sizes(w) == WINDOW_SIZES, (w, icon_sizes(w))


def test_desktop_entries_name_an_icon_that_is_installed():
    with app_session() as (s, root, env):
        data, config = root / "data", root / "config"
        handler = data / "applications" / "com.dividavido.zavozaduzo.url-handler.desktop"
        wait_for_file(handler)
        assert invoke(s, "plugin:autostart|enable") == {"ok": True, "value": None}
        autostart = config / "autostart" / "dividavido-zavozaduzo.desktop"
        for entry in (handler, autostart):
            assert desktop_key(entry, "Icon") == ICON, entry.read_text()
        # How a desktop resolves Icon=: <data>/icons/hicolor/<N>x<N>/apps/<name>.png, in folders
        # that the system's hicolor index lists.
        index = open("/usr/share/icons/hicolor/index.theme").read()
        for size in SIZES:
            png = data / "icons" / "hicolor" / f"{size}x{size}" / "apps" / f"{ICON}.png"
            head = png.read_bytes()[:24]
            assert head[:8] == b"\x89PNG\r\n\x1a\n", png
            assert int.from_bytes(head[16:20], "big") == size, png
            assert f"[{size}x{size}/apps]" in index, size
        assert (data / "icons" / "hicolor" / "scalable" / "apps" / f"{ICON}.svg").exists()
