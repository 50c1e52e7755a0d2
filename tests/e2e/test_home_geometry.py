"""The home screen's language picker and the record panel as a user meets them in the real window,
in English and Arabic, light and dark, at 1280x800 and at the window minimum of 900x620: the
picker is a bordered field that opens a searchable list of bounded height inside the window, the
record button says what it does, the meter moves with sound, a silent take says so, and the
"Recording ready" card fits the window with nothing cut. Each state is saved as a screenshot."""
import json
import pathlib
import subprocess
import sys
import time

import pytest

from harness import app_session, private_home, save_screenshot, set_window_size, use_session_pulse, write_tone_wav
from webdriver import WebDriverError

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
import make_model  # noqa: E402

ESCAPE = "\ue00c"
SIZES = ((1280, 800), (900, 620))

# Boxes that leave the window or the card they belong to, and texts cut inside their box.
FIT = """
const within = (r, o) => r.left >= o.left - 1 && r.right <= o.right + 1 && r.top >= o.top - 1 && r.bottom <= o.bottom + 1;
const root = document.querySelector(arguments[0]);
if (!root) return ['no ' + arguments[0]];
const win = {left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight};
const box = root.getBoundingClientRect();
const faults = [];
if (!within(box, win)) faults.push('outside the window: ' + JSON.stringify(box));
for (const el of root.querySelectorAll('*')) {
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
  if (!within(r, box)) faults.push('outside its box: ' + (el.className?.baseVal ?? el.className) + ' ' + JSON.stringify(r));
  const s = getComputedStyle(el);
  if (el.children.length === 0 && el.textContent.trim() && (s.overflowX === 'hidden' || s.overflow === 'hidden')
      && el.scrollWidth > el.clientWidth + 1) faults.push('cut: ' + el.textContent.trim());
}
return faults;
"""

PICKER = """
const field = document.querySelector('.language-picker .mantine-InputBase-input');
if (!field) return null;
const s = getComputedStyle(field);
const r = field.getBoundingClientRect();
return {border: parseFloat(s.borderTopWidth), tag: field.tagName, chevron: !!document.querySelector('.language-picker svg'),
        left: r.left, right: r.right, bottom: r.bottom, vw: window.innerWidth, vh: window.innerHeight};
"""

LIST = """
const drop = document.querySelector('.language-options');
if (!drop || getComputedStyle(drop).display === 'none' || !drop.querySelector('[role=option]')) return null;
const r = drop.getBoundingClientRect();
const scroller = drop.querySelector('.mantine-ScrollArea-viewport');
const options = [...drop.querySelectorAll('[role=option]')];
const cut = options.filter((o) => { const b = o.getBoundingClientRect(); return b.width > 0 && (b.left < r.left - 1 || b.right > r.right + 1 || o.scrollWidth > o.clientWidth + 1); });
return {left: r.left, right: r.right, top: r.top, bottom: r.bottom, height: r.height, vw: window.innerWidth, vh: window.innerHeight,
        scrolls: !!scroller && scroller.scrollHeight > scroller.clientHeight, count: options.length, cut: cut.map((o) => o.textContent),
        selected: drop.querySelector('[data-combobox-selected]')?.textContent ?? null, search: document.activeElement?.closest('.language-options') === drop,
        bullets: options.some((o) => getComputedStyle(o).display === 'list-item')};
"""

BARS = "return [...document.querySelectorAll('.level-meter .level-bar')].map((b) => b.getBoundingClientRect().height)"


def _type(s, text):
    s.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        a for ch in text for a in ({"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch})]}]})
    s.command("DELETE", "/actions")


def _click(s, selector):
    s.wait_for(f"const e = document.querySelector({json.dumps(selector)}); if (!e || e.disabled) return false; e.click(); return true;",
               timeout=20)


def _picker(s, tag):
    s.wait_for("return !!document.querySelector('.language-picker .mantine-InputBase-input')", timeout=20)
    closed = s.execute(PICKER)
    # Closed, it reads as a field: a bordered control with a chevron, inside the window.
    assert closed["border"] >= 1 and closed["tag"] == "BUTTON" and closed["chevron"], (tag, closed)
    assert closed["left"] >= 0 and closed["right"] <= closed["vw"] and closed["bottom"] <= closed["vh"], (tag, closed)
    _click(s, ".language-picker .mantine-InputBase-input")
    # The generated model is multilingual: some 99 languages, more than the list's height holds.
    opened = s.wait_for(f"const l = (function() {{ {LIST} }})(); return l && l.count > 50 ? l : null", timeout=20)
    assert opened["left"] >= 0 and opened["right"] <= opened["vw"] and opened["top"] >= 0 and opened["bottom"] <= opened["vh"], (tag, opened)
    assert opened["height"] <= 360 and opened["scrolls"], (tag, opened)
    assert opened["cut"] == [] and not opened["bullets"], (tag, opened)
    # The search field takes the focus a frame or so after the list shows; typing waits for it.
    try:
        opened = s.wait_for(f"const l = (function() {{ {LIST} }})(); return l && l.search ? l : null", timeout=10)
    except WebDriverError:
        raise AssertionError((tag, "the search field has no focus")) from None
    assert opened["selected"], (tag, "no highlighted item")
    save_screenshot(s, f"language-picker-{tag}")
    # A code narrows the list; the highlight is on its first item.
    _type(s, "de")
    narrowed = s.wait_for(f"const l = (function() {{ {LIST} }})(); return l && l.count < 20 ? l : null", timeout=10)
    assert narrowed["selected"], (tag, narrowed)
    s.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": ESCAPE}, {"type": "keyUp", "value": ESCAPE}]}]})
    s.command("DELETE", "/actions")
    # Closed, the list is kept but hidden, and the focus is back on the field.
    s.wait_for("const d = document.querySelector('.language-options'); return (!d || getComputedStyle(d).display === 'none')"
               " && document.activeElement === document.querySelector('.language-picker .mantine-InputBase-input')", timeout=10)


def _more_options(s, tag):
    _click(s, ".options-bar .more-options")
    s.wait_for("const m = document.querySelector('.more-options-menu'); return !!m && getComputedStyle(m).display !== 'none'"
               " && m.querySelectorAll('.mantine-Switch-input').length === 2", timeout=10)
    time.sleep(0.3)  # the opening transition
    assert s.execute(FIT, ".more-options-menu") == [], tag
    save_screenshot(s, f"more-options-{tag}")
    s.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": ESCAPE}, {"type": "keyUp", "value": ESCAPE}]}]})
    s.command("DELETE", "/actions")
    s.wait_for("const m = document.querySelector('.more-options-menu'); return !m || getComputedStyle(m).display === 'none'", timeout=10)


def _record(s, tag, env, tone, lang):
    _click(s, ".home-tabs button[role=radio]:nth-of-type(2)")
    s.wait_for("return !!document.querySelector('.record-panel .record-start:not(:disabled)')", timeout=20)
    # Auto-transcribe is off: the button starts a recording and says no more.
    label = s.execute("return document.querySelector('.record-panel .record-start').textContent.trim()")
    assert label == ("بدء التسجيل" if lang.startswith("ar") else "Start recording"), (tag, label)
    assert s.execute(FIT, ".record-panel") == [], tag
    save_screenshot(s, f"record-{tag}")
    _click(s, ".record-panel .record-start")
    s.wait_for("return !!document.querySelector('.record-panel.recording .level-meter')", timeout=20)
    player = None
    if tone:
        player = subprocess.Popen(["paplay", "--device=dz_speakers", str(tone)], env=env)
        # A tone at a quarter of full scale moves the middle bar most of its way.
        s.wait_for(f"const b = (function() {{ {BARS} }})(); return b.length === 5 && b[2] >= 24 ? b : null", timeout=20)
        save_screenshot(s, f"recording-{tag}")
    else:
        bars = s.execute(BARS)
        assert len(bars) == 5 and min(bars) >= 5, (tag, bars)
    _click(s, ".record-panel .record-stop")
    if player:
        player.wait(timeout=30)
    card = s.wait_for("return document.querySelector('[data-testid=recording-ready]') ? true : null", timeout=30)
    assert card
    s.wait_for("return document.fonts.status === 'loaded'", timeout=10)
    time.sleep(0.3)
    faults = s.execute(FIT, "[data-testid=recording-ready]")
    assert faults == [], (tag, faults)
    shape = s.execute("""
const c = document.querySelector('[data-testid=recording-ready]');
const b = c.querySelector('.recording-ready-action');
return {dir: getComputedStyle(c).direction, page: document.documentElement.dir || 'ltr',
        button: !!b && b.className.includes('mantine-Button-root'), raw: [...c.querySelectorAll('button, input, select')]
          .filter((e) => !String(e.className).includes('mantine-')).map((e) => e.outerHTML.slice(0, 80))};
""")
    assert shape["dir"] == shape["page"] and shape["button"] and shape["raw"] == [], (tag, shape)
    if not tone:
        silent = "لم يُسجَّل أي صوت" if lang.startswith("ar") else "No sound was recorded"
        s.wait_for(f"return document.body.textContent.includes({json.dumps(silent)})", timeout=20)
        assert "reduced processing" not in s.execute("return document.body.textContent")
    save_screenshot(s, f"recording-ready-{tag}")
    # Back home for the next size.
    s.wait_for("const b = [...document.querySelectorAll('.title-bar button')].pop(); return !!b;", timeout=10)
    s.execute("[...document.querySelectorAll('.title-bar button')].find((b) => b.textContent.trim() === arguments[0]).click()",
              "جديد" if lang.startswith("ar") else "New")
    s.wait_for("return !!document.querySelector('[data-page=home] .drop-zone')", timeout=20)


@pytest.mark.long(90)
@pytest.mark.parametrize("lang, theme", (("en-US", "light"), ("ar-SA", "light"), ("en-US", "dark"), ("ar-SA", "dark")))
def test_language_picker_record_panel_and_recording_ready(lang, theme):
    with private_home() as (root, env):
        use_session_pulse(env)
        models = root / "data" / "com.dividavido.zavozaduzo"
        models.mkdir(parents=True, exist_ok=True)
        model = models / "ggml-tiny.bin"
        make_model.write_whisper_model(str(model), "tiny-test", 1, False, "f16")
        config = root / "config" / "com.dividavido.zavozaduzo"
        config.mkdir(parents=True, exist_ok=True)
        (config / "app_config.json").write_text(json.dumps({
            "general.firstRun": False, "general.displayLanguage": lang, "general.theme": theme,
            "model.path": str(model), "model.noGpu": True, "recording.autoZavozaduzoAfterRecording": False,
            "transcription.projectsPath": str(root / "projects")}))
        tone = root / "tone.wav"
        write_tone_wav(tone, 3, 5)
        with app_session(home=(root, env)) as (s, _, _):
            for width, height in SIZES:
                tag = f"{lang}-{theme}-{width}x{height}"
                set_window_size(s, width, height)
                s.wait_for("return !!document.querySelector('[data-page=home] .drop-zone')", timeout=20)
                _picker(s, tag)
                _more_options(s, tag)
                # A tone at the large size, silence at the small one.
                _record(s, tag, env, tone if width == 1280 else None, lang)
