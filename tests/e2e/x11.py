"""What a window manager would do to the program's windows, through libX11 (ctypes): there is no
window manager in the test desktop, so a click on a window's close button is the WM_DELETE_WINDOW
message it would send."""
import ctypes
import ctypes.util
import re
import struct
import subprocess
import zlib

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XInternAtom.restype = ctypes.c_ulong
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

_CLIENT_MESSAGE = 33


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def top_windows(title):
    """(id, width, height) of every top-level window of that title, largest first."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True).stdout
    found = []
    for m in re.finditer(r'^\s*(0x[0-9a-f]+) "(.*?)":.*?\s(\d+)x(\d+)\+', tree, re.M):
        if m.group(2) == title:
            found.append((int(m.group(1), 16), int(m.group(3)), int(m.group(4))))
    return sorted(found, key=lambda w: -w[1] * w[2])


def request_close(window_id):
    """Asks the window to close, as the close button of its title bar does."""
    display = _x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("no X display")
    try:
        event = _Event()
        event.xclient.type = _CLIENT_MESSAGE
        event.xclient.window = window_id
        event.xclient.message_type = _x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.l[0] = _x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.l[1] = 0  # CurrentTime
        if not _x11.XSendEvent(display, window_id, 0, 0, ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        _x11.XFlush(display)
    finally:
        _x11.XCloseDisplay(display)


_xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
_x11.XStringToKeysym.restype = ctypes.c_ulong
_x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
_x11.XKeysymToKeycode.restype = ctypes.c_ubyte
_x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]


class _XErrorEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("display", ctypes.c_void_p), ("resourceid", ctypes.c_ulong),
                ("serial", ctypes.c_ulong), ("error_code", ctypes.c_ubyte), ("request_code", ctypes.c_ubyte),
                ("minor_code", ctypes.c_ubyte)]


_x_errors = []


@ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_XErrorEvent))
def _on_x_error(display, event):
    # Xlib's own handler ends the process, and with it a whole pytest worker: the error is raised
    # in the test instead (a window that went away between being found and being used).
    _x_errors.append((event.contents.error_code, event.contents.request_code))
    return 0


_x11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
_x11.XSetErrorHandler(ctypes.cast(_on_x_error, ctypes.c_void_p))


def _with_display(fn):
    display = _x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("no X display")
    del _x_errors[:]
    try:
        fn(display)
        _x11.XSync(display, 0)
    finally:
        _x11.XCloseDisplay(display)
    if _x_errors:
        raise RuntimeError(f"X errors (code, request): {_x_errors}")


def press_keys(*names):
    """Presses and releases each key in turn, as the keyboard would: through the X server to the
    window that has the focus. A name is an X keysym ("Escape", "Return", "a") or a chord of them
    joined by "+" ("Control_L+l"), held in order and let go in reverse."""
    def send(display):
        for name in names:
            codes = []
            for part in name.split("+"):
                code = _x11.XKeysymToKeycode(display, _x11.XStringToKeysym(part.encode()))
                if not code:
                    raise ValueError(f"no key for {part!r}")
                codes.append(code)
            for code in codes:
                _xtst.XTestFakeKeyEvent(display, code, 1, 0)
            for code in reversed(codes):
                _xtst.XTestFakeKeyEvent(display, code, 0, 0)
    _with_display(send)


def _keycodes(display, names):
    codes = []
    for name in names:
        code = _x11.XKeysymToKeycode(display, _x11.XStringToKeysym(name.encode()))
        if not code:
            raise ValueError(f"no key for {name!r}")
        codes.append(code)
    return codes


def key_down(*names):
    """Presses the keys in order and keeps them held, as a user holding a shortcut does."""
    _with_display(lambda display: [_xtst.XTestFakeKeyEvent(display, c, 1, 0) for c in _keycodes(display, names)])


def key_up(*names):
    """Lets go of the keys in order."""
    _with_display(lambda display: [_xtst.XTestFakeKeyEvent(display, c, 0, 0) for c in _keycodes(display, names)])


def type_text(text):
    """Types plain ASCII letters, digits and the few marks a path needs."""
    marks = {"/": "slash", ".": "period", "-": "minus", "_": "Shift_L+underscore", " ": "space"}
    press_keys(*[marks.get(c, c) if not c.isupper() else "Shift_L+" + c for c in text])


def click_at(x, y, button=1):
    """Moves the pointer to the screen position and clicks there."""
    def send(display):
        _xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
        _xtst.XTestFakeButtonEvent(display, button, 1, 0)
        _xtst.XTestFakeButtonEvent(display, button, 0, 0)
    _with_display(send)


_x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
_x11.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)]


def window_box(window_id):
    """(x, y, width, height) of the window on the screen."""
    info = subprocess.run(["xwininfo", "-id", hex(window_id)], capture_output=True, text=True, check=True).stdout
    value = lambda label: int(re.search(label + r":\s+(-?\d+)", info).group(1))
    return value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")


def focus(window_id):
    """Gives the window the keyboard focus, as a window manager does for the window clicked: it is
    raised and the pointer goes over it too, since without a window manager the focus may follow
    the pointer (when a popup's grab ends, the focus goes back to the window under the pointer,
    which must then be this one, not another window overlapping it)."""
    x, y, w, h = window_box(window_id)

    def send(display):
        _x11.XRaiseWindow(display, window_id)
        _xtst.XTestFakeMotionEvent(display, -1, x + w // 2, y + h // 2, 0)
        _x11.XSetInputFocus(display, window_id, 2, 0)  # RevertToParent, CurrentTime
    _with_display(send)
    focused, revert = ctypes.c_ulong(), ctypes.c_int()
    _with_display(lambda display: _x11.XGetInputFocus(display, ctypes.byref(focused), ctypes.byref(revert)))
    if focused.value != window_id:
        raise RuntimeError(f"window {window_id:#x} did not take the focus ({focused.value:#x} has it)")


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_char)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


_x11.XGetImage.restype = ctypes.POINTER(_XImage)
_x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                           ctypes.c_ulong, ctypes.c_int]
_x11.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]


def _grab(window_id, x, y, width, height):
    """(bytes per line, bytes per pixel, pixel data) of the rectangle of the window as it is on the
    screen now; an X error when the window is not mapped."""
    found = []

    def grab(display):
        image = _x11.XGetImage(display, window_id, x, y, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return
        try:
            line, bpp = image.contents.bytes_per_line, image.contents.bits_per_pixel // 8
            found.append((line, bpp, ctypes.string_at(image.contents.data, line * height)))
        finally:
            _x11.XDestroyImage(image)
    _with_display(grab)
    if not found:
        raise RuntimeError(f"no image of window {window_id:#x}")
    return found[0]


def darkest(window_id, x, y, width, height):
    """The lowest brightness (0-255, mean of red, green, blue) in the rectangle of the window, as
    it is on the screen now (a 24-bit TrueColor display, as Xvfb's)."""
    line, bpp, data = _grab(window_id, x, y, width, height)
    return min(sum(data[r * line + c * bpp:r * line + c * bpp + 3]) // 3 for r in range(height) for c in range(width))


def window_image(window_id):
    """(width, height, RGB rows) of the window as it is on the screen now. Unlike the driver's
    screenshot, which waits for the view's next paint and so never answers once the window is
    hidden, this fails at once (an X error) when the window is not mapped."""
    width, height = window_box(window_id)[2:]
    line, bpp, data = _grab(window_id, 0, 0, width, height)
    rows = []
    for r in range(height):
        pixels = data[r * line:r * line + width * bpp]  # BGRX on a 24-bit TrueColor display
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = pixels[2::bpp], pixels[1::bpp], pixels[0::bpp]
        rows.append(bytes(rgb))
    return width, height, rows


def png(image):
    """The PNG file of a window_image()."""
    width, height, rows = image

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(b"\0" + row for row in rows))) + chunk(b"IEND", b""))
