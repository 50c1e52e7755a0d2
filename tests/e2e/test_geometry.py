"""The window as a user sees it, measured in the real web view at 1280x800 and at the window minimum of 900x620, in English
and Arabic, light and dark: icons are drawn SVGs, the level meter has height, a frame dialog is
modal (backdrop, Escape closes the topmost only, focus comes back), the dictation indicator shows
its card, icon and label, and no content-security-policy violation is logged. Each screen is saved
as a screenshot under the artefacts folder."""
import json
import pathlib
import sys
import time

import pytest

from harness import app_session, invoke, private_home, save_screenshot, set_window_size

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
import make_model  # noqa: E402

ESCAPE = "\ue00c"

# Every drawn icon and every button that shows no text: the icon must be an SVG with a box.
ICON_FAULTS = """
const visible = (el) => { const r = el.getBoundingClientRect(); const s = getComputedStyle(el);
  return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none'; };
const faults = [];
for (const svg of document.querySelectorAll('svg.dz-icon, svg.tabler-icon')) {
  const r = svg.getBoundingClientRect();
  const shown = svg.closest('button, a, [role=status], .drop-zone-icon');
  if (shown && visible(shown) && (r.width === 0 || r.height === 0)) faults.push('empty svg in ' + (shown.getAttribute('aria-label') || shown.className));
}
for (const b of document.querySelectorAll('button, [role=button]')) {
  if (!visible(b) || b.textContent.trim() !== '') continue;
  const svg = b.querySelector('svg');
  const r = svg && svg.getBoundingClientRect();
  if (!svg || r.width === 0 || r.height === 0) faults.push('button without a drawn icon: ' + (b.getAttribute('aria-label') || b.outerHTML.slice(0, 80)));
}
// A text glyph standing in for an icon (private-use or symbol blocks) is a fault too.
for (const b of document.querySelectorAll('button')) {
  if (visible(b) && /^[\\u2190-\\u2bff\\ue000-\\uf8ff\\uff0b\\u{1f300}-\\u{1faff}]$/u.test(b.textContent.trim())) faults.push('glyph icon: ' + b.textContent);
}
return faults;
"""

BOX = """
const el = document.querySelector(arguments[0]);
if (!el) return null;
const r = el.getBoundingClientRect();
return {x: r.x, y: r.y, width: r.width, height: r.height};
"""

CLICK = """
const el = [...document.querySelectorAll(arguments[0])].find((e) => !arguments[1] || e.getAttribute('aria-label') === arguments[1] || e.textContent.trim() === arguments[1]);
if (!el || el.disabled) return false;
el.focus();
el.click();
return true;
"""


def _config(root, **settings):
    config = root / "config" / "com.dividavido.zavozaduzo"
    config.mkdir(parents=True, exist_ok=True)
    (config / "app_config.json").write_text(json.dumps({"general.firstRun": False, **settings}))


def _press(s, key):
    s.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})


def _click(s, selector, label=None, timeout=15):
    s.wait_for(f"return (function() {{ {CLICK.replace('arguments[0]', json.dumps(selector)).replace('arguments[1]', json.dumps(label))} }})()",
               timeout=timeout)


def _box(s, selector):
    return s.execute(BOX, selector)


def _no_csp_violations(s):
    got = s.execute("return window.__cspViolations || null")
    assert got == [], got


def _home(s, tag):
    # The file panel: the drop zone, or with no model the default model's card standing in for it.
    panel = "[data-page=home] .drop-zone, [data-page=home] .no-models-home"
    s.wait_for(f"return !!document.querySelector('{panel}')", timeout=20)
    # Fonts and the first layout settle before anything is measured.
    s.wait_for("return document.fonts.status === 'loaded'", timeout=10)
    time.sleep(0.3)
    faults = s.execute(ICON_FAULTS)
    assert faults == [], (tag, faults)
    zone = _box(s, panel)
    drop = s.execute("return !!document.querySelector('[data-page=home] .drop-zone')")
    assert zone["height"] >= (120 if drop else 96) and zone["width"] >= 240, (tag, zone)
    assert zone["x"] >= 0 and zone["x"] + zone["width"] <= s.execute("return window.innerWidth"), (tag, zone)
    # A notice of its own row ("No models installed" under the toolbar) covers neither the
    # File/Record switch nor the file panel.
    card = _box(s, ".frame-notices .no-models")
    if card:
        for part in (".home-tabs", panel):
            box = _box(s, part)
            apart = (card["y"] + card["height"] <= box["y"] + 0.5 or box["y"] + box["height"] <= card["y"] + 0.5
                     or card["x"] + card["width"] <= box["x"] + 0.5 or box["x"] + box["width"] <= card["x"] + 0.5)
            assert apart, (tag, part, card, box)
    save_screenshot(s, f"home-{tag}")


def _modal_stack(s, tag):
    """Settings, then "What's new" over it: a backdrop each, Escape closes the topmost only and
    the focus goes back to the control that opened each."""
    _click(s, ".toolbar [data-action=settings]")
    s.wait_for("return document.querySelectorAll('[role=dialog]').length === 1", timeout=10)
    _click(s, ".settings-version")
    s.wait_for("return document.querySelectorAll('[role=dialog]').length === 2", timeout=10)
    time.sleep(0.4)  # the opening transition
    backdrop = s.execute("""
const o = [...document.querySelectorAll('.modal-backdrop')].pop();
if (!o) return null;
const r = o.getBoundingClientRect();
return {w: r.width, h: r.height, bg: getComputedStyle(o).backgroundColor, body: document.body.classList.contains('modal-open')};
""")
    assert backdrop and backdrop["w"] == s.execute("return window.innerWidth") and backdrop["bg"] != "rgba(0, 0, 0, 0)", backdrop
    assert backdrop["body"], backdrop
    inside = s.execute("const d = [...document.querySelectorAll('[role=dialog]')].pop(); return d.contains(document.activeElement);")
    assert inside, "the focus is not inside the topmost dialog"
    save_screenshot(s, f"dialogs-{tag}")
    _press(s, ESCAPE)
    s.wait_for("return document.querySelectorAll('[role=dialog]').length === 1", timeout=5)
    s.wait_for("return document.activeElement && document.activeElement.classList.contains('settings-version')", timeout=5)
    _press(s, ESCAPE)
    s.wait_for("return document.querySelectorAll('[role=dialog]').length === 0", timeout=5)
    s.wait_for("return !!document.activeElement && !!document.activeElement.closest('.toolbar')", timeout=5)
    assert not s.execute("return document.body.classList.contains('modal-open')")


def _record_panel(s, tag):
    _click(s, ".home-tabs button[role=radio]:last-of-type")
    s.wait_for("return !!document.querySelector('.record-panel .record-start:not(:disabled)')", timeout=20)
    save_screenshot(s, f"record-{tag}")
    _click(s, ".record-panel .record-start")
    s.wait_for("return !!document.querySelector('.record-panel.recording .level-meter')", timeout=20)
    time.sleep(1.0)
    meter = _box(s, ".level-meter")
    bars = s.execute("return [...document.querySelectorAll('.level-meter .level-bar')].map((b) => b.getBoundingClientRect().height)")
    assert meter["height"] >= 4 and meter["width"] > 20, (tag, meter)
    assert len(bars) == 5 and min(bars) >= 4, (tag, bars)
    assert s.execute(ICON_FAULTS) == []
    save_screenshot(s, f"recording-{tag}")
    _click(s, ".record-panel .record-stop")
    s.wait_for("return !document.querySelector('.record-panel.recording')", timeout=20)


def _indicator(s, tag):
    main = s.command("GET", "/window")
    for status, extra in (("recording", {}), ("transcribing", {}), ("completed", {"output": "clipboard"}), ("error", {"message": ""})):
        invoke(s, "show_dictation_indicator", {"state": {"sessionId": 3, "status": status, **extra}})
        found = False
        deadline = time.monotonic() + 20
        while not found and time.monotonic() < deadline:
            for h in s.command("GET", "/window/handles"):
                s.command("POST", "/window", {"handle": h})
                if "window=dictation-indicator" in s.url():
                    found = True
                    break
            time.sleep(0.1)
        assert found
        s.wait_for(f"return document.querySelector('.dictation-indicator')?.dataset.status === {json.dumps(status)}", timeout=10)
        parts = s.execute("""
const q = (sel) => { const e = document.querySelector(sel); if (!e) return null; const r = e.getBoundingClientRect();
  return {w: r.width, h: r.height, x: r.x, right: r.right}; };
return {card: q('.dictation-indicator'), mark: q('.dictation-indicator .app-mark'), icon: q('.indicator-icon > *'),
        label: q('.indicator-label'), text: document.querySelector('.indicator-label')?.textContent,
        bg: getComputedStyle(document.querySelector('.dictation-indicator')).backgroundColor,
        vw: window.innerWidth, csp: window.__cspViolations};
""")
        for part in ("card", "mark", "icon", "label"):
            box = parts[part]
            assert box and box["w"] > 0 and box["h"] > 0 and box["x"] >= 0 and box["right"] <= parts["vw"] + 0.5, (tag, status, part, parts)
        assert parts["text"], parts
        assert parts["bg"] not in ("rgba(0, 0, 0, 0)", "transparent"), parts
        assert parts["csp"] == [], parts["csp"]
        save_screenshot(s, f"indicator-{status}-{tag}")
    s.command("POST", "/window", {"handle": main})


def _run(lang, theme, sizes, with_dialogs=True, with_record=False, with_indicator=False):
    with private_home() as (root, env):
        settings = {"general.displayLanguage": lang, "general.theme": theme}
        if with_record:
            models = root / "data" / "com.dividavido.zavozaduzo"
            models.mkdir(parents=True, exist_ok=True)
            model = models / "ggml-tiny.bin"
            make_model.write_whisper_model(str(model), "tiny-test", 1, False, "f16")
            settings.update({"model.path": str(model), "model.noGpu": True, "recording.autoZavozaduzoAfterRecording": False,
                             "transcription.projectsPath": str(root / "projects")})
        _config(root, **settings)
        with app_session(home=(root, env)) as (s, _, _):
            for width, height in sizes:
                tag = f"{lang}-{theme}-{width}x{height}"
                set_window_size(s, width, height)
                _home(s, tag)
                if with_dialogs:
                    _modal_stack(s, tag)
                if with_record:
                    _record_panel(s, tag)
                _no_csp_violations(s)
            if with_indicator:
                _indicator(s, f"{lang}-{theme}")


# The main window cannot be made smaller than its minimum of 900x620: that stands for the small screen.
SIZES = ((1280, 800), (900, 620))


def test_english_light_frame_and_dialogs():
    _run("en-US", "light", SIZES, with_indicator=True)


def test_arabic_light_right_to_left():
    _run("ar-SA", "light", SIZES, with_indicator=True)


@pytest.mark.parametrize("lang, sizes, with_indicator", (("en-US", SIZES[:1], True), ("ar-SA", SIZES[1:], False)),
                         ids=("en-US", "ar-SA"))
def test_dark_scheme_english_and_arabic(lang, sizes, with_indicator):
    _run(lang, "dark", sizes, with_dialogs=False, with_indicator=with_indicator)
