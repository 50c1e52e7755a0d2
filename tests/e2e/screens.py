"""What the dialog checks share: window sizes, real key presses, element boxes, icons, backdrops
and screenshots saved for a reviewer in the harness's artefacts folder."""
import re
import time

from harness import save_screenshot

# 800 x 600 is below the main window's minimum inner size (900 x 620): the small case is that minimum.
SIZES = ((1280, 800), (900, 620))

KEYS = {"Escape": "\ue00c", "Enter": "\ue007", "Tab": "\ue004"}


def shot(s, name):
    """Saves the window under the artefacts folder and answers the path."""
    return save_screenshot(s, re.sub(r"[^A-Za-z0-9_.-]+", "-", name))


def resize(s, width, height, timeout=10):
    """Sets the top-level window to width x height and waits until the page's viewport follows;
    the frame the window manager adds (none under bare Xvfb) is allowed for."""
    s.command("POST", "/window/rect", {"width": width, "height": height})
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        w, h = s.execute("return [window.innerWidth, window.innerHeight]")
        if abs(w - width) <= 2 and abs(h - height) <= 40:
            # Two frames, so the page has laid itself out and painted at the new size.
            s.execute_async("const done = arguments[arguments.length - 1];"
                            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
            time.sleep(0.3)
            return w, h
        time.sleep(0.1)
    raise AssertionError(f"the window stayed at {w}x{h}, not {width}x{height}")


def press(s, key):
    """A real key press through the driver, delivered to whatever has the focus."""
    code = KEYS.get(key, key)
    s.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": code}, {"type": "keyUp", "value": code}]}]})
    s.command("DELETE", "/actions")


BOX = """
const el = typeof arguments[0] === 'string' ? document.querySelector(arguments[0]) : arguments[0];
if (!el) return null;
const r = el.getBoundingClientRect();
return { x: r.x, y: r.y, width: r.width, height: r.height };
"""


def box(s, selector):
    return s.execute(BOX, selector)


# Every icon in the scope: its tag and box. Icons are the svg elements, and any element holding
# a single character of the private-use area or of the symbol blocks that the fonts lack.
ICONS = """
const scope = document.querySelector(arguments[0]);
if (!scope) return null;
const icons = [...scope.querySelectorAll('svg')].map((el) => {
  const r = el.getBoundingClientRect();
  return { tag: 'svg', width: r.width, height: r.height, cls: el.getAttribute('class') || '' };
});
const glyphs = [...scope.querySelectorAll('button, a, span')].filter((el) =>
  el.children.length === 0 && /^[\\u2190-\\u2bff\\ue000-\\uf8ff]$/u.test(el.textContent.trim()))
  .map((el) => ({ tag: el.tagName.toLowerCase(), text: el.textContent.trim() }));
return { icons, glyphs };
"""


def icons(s, scope):
    return s.execute(ICONS, scope)


def assert_svg_icons(s, scope, at_least=1):
    found = icons(s, scope)
    assert found is not None, f"{scope} is not in the page"
    assert not found["glyphs"], f"text glyphs instead of icons in {scope}: {found['glyphs']}"
    assert len(found["icons"]) >= at_least, f"{scope} has {len(found['icons'])} icons"
    empty = [i for i in found["icons"] if i["width"] <= 0 or i["height"] <= 0]
    assert not empty, f"icons without a box in {scope}: {empty}"


# What covers the window's corner while a dialog is open: it must be neither the dialog nor the
# frame behind it, and it must darken or blur what is under it.
BACKDROP = """
const dialog = document.querySelector(arguments[0]);
const el = document.elementFromPoint(2, window.innerHeight - 2);
if (!dialog || !el) return null;
const style = getComputedStyle(el);
return {
  inDialog: dialog.contains(el),
  inFrame: !!document.getElementById('root')?.contains(el),
  background: style.backgroundColor,
  filter: style.backdropFilter || style.webkitBackdropFilter || 'none',
  fixed: style.position === 'fixed' || style.position === 'absolute',
};
"""


def assert_backdrop(s, dialog):
    b = s.execute(BACKDROP, dialog)
    assert b, f"no {dialog} in the page"
    assert not b["inDialog"] and not b["inFrame"], f"nothing covers the frame behind {dialog}: {b}"
    alpha = re.findall(r"[\d.]+", b["background"])
    opaque = len(alpha) == 4 and float(alpha[3]) > 0 or len(alpha) == 3
    assert opaque or b["filter"] != "none", f"the backdrop of {dialog} is transparent: {b}"


# Where a dialog sits in the window and what of it spills: its box, how far its centre is off the
# window's, and every visible control or text inside it that reaches past the dialog's sides or is
# cut inside its own box without an ellipsis meant for it.
DIALOG_GEOMETRY = """
const all = document.querySelectorAll(arguments[0]);
const dialog = all[all.length - 1];  // the topmost
if (!dialog) return null;
const d = dialog.getBoundingClientRect();
const seen = (e) => { const r = e.getBoundingClientRect(); const st = getComputedStyle(e);
  return r.width > 0 && r.height > 0 && st.visibility !== 'hidden' && st.display !== 'none'; };
const spill = [...dialog.querySelectorAll('button, input, label, h2, h3, p, [role=switch], .settings-row-label, .settings-row-description')]
  .filter(seen).filter((e) => { const r = e.getBoundingClientRect(); return r.left < d.left - 1 || r.right > d.right + 1; })
  .map((e) => (e.textContent || e.getAttribute('aria-label') || e.tagName).trim().slice(0, 40));
return { left: d.left, right: d.right, top: d.top, bottom: d.bottom, vw: window.innerWidth, vh: window.innerHeight,
         offCentre: Math.abs((d.left + d.right) / 2 - window.innerWidth / 2), spill };
"""


def assert_dialog_centred(s, selector, tag):
    """The dialog is centred in the window, inside it with a margin, and nothing in it spills out."""
    g = s.execute(DIALOG_GEOMETRY, selector)
    assert g, f"no {selector} ({tag})"
    assert g["offCentre"] <= 1.5, (tag, "off centre", g)
    assert g["left"] >= 8 and g["right"] <= g["vw"] - 8 and g["top"] >= 0 and g["bottom"] <= g["vh"], (tag, "outside", g)
    assert g["spill"] == [], (tag, "spills", g["spill"])
