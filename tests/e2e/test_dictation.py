"""Dictation from another application: the shortcut held with XTest while a tone plays into the
null-sink microphone, released; the indicator follows the dictation and the transcribed text is
typed into a focused X client (or lands on the clipboard). Also the Dictation section of Settings
and the indicator in light, dark and Arabic."""
import json
import os
import pathlib
import subprocess
import threading
import time

import pytest

from harness import (DICTATION_KEYS, app_session, artifacts_dir, indicator_handle, indicator_label,
                     install_test_model, invoke, private_home, ready_settings, save_screenshot, set_window_size,
                     use_session_pulse, user_click, wait, write_tone_wav)
from x11 import focus, key_down, key_up, png, top_windows, window_image


def _recorder_binary():
    return str(pathlib.Path(os.environ["DZ_E2E_BINARY"]).parent / "dz_key_recorder")


class KeyRecorder:
    """The focused X client the text is typed into: it reports every key event as a JSON line."""

    def __init__(self):
        self.proc = subprocess.Popen([_recorder_binary(), "--title", "dz dictation target"], stdout=subprocess.PIPE, text=True)
        self.events = []
        self.window = None
        self._ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        if not self._ready.wait(10):
            raise AssertionError("the key recorder did not take the focus")

    def _read(self):
        for line in self.proc.stdout:
            e = json.loads(line)
            if "window" in e:
                self.window = e["window"]
                self._ready.set()
            else:
                self.events.append(e)

    def text(self):
        return "".join(e.get("text", "") for e in self.events if "down" in e)

    def held(self):
        down = []
        for e in self.events:
            if "down" in e:
                down.append(e["down"])
            elif e["up"] in down:
                down.remove(e["up"])
        return down

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)


def _tap(s, env):
    """A 17 ms tap of the shortcut: released before the recorder has answered the start. That
    dictation must end by itself (whatever it makes of so little audio) and let the microphone go."""
    def streams():
        return subprocess.run(["pactl", "list", "short", "source-outputs"], env=env, capture_output=True, text=True,
                              timeout=10).stdout.strip()
    before = streams()
    key_down(*DICTATION_KEYS)
    time.sleep(0.017)
    key_up(*reversed(DICTATION_KEYS))
    try:
        wait(lambda: indicator_label(s) not in ("", "Listening…", "Transcribing…") and streams() == before, 60,
              "the tapped dictation to end and let the microphone go", 0.05)
    except AssertionError as e:
        raise AssertionError(f"{e}: the indicator says {indicator_label(s)!r}, recording streams {streams()!r}") from None
    return indicator_label(s)


def _indicator_window():
    """The indicator's X window: the program's only top-level window 280 pixels wide."""
    return [w for w in top_windows("Dividavido Zavozaduzo") if w[1] == 280][0][0]


def _label_part(image):
    """The part of the indicator right of its status mark, where only the label changes (the mark
    itself pulses or spins)."""
    width, _, rows = image
    return [row[width:] for row in rows]  # one third of each row's RGB bytes: x >= width / 3


def _indicator_picture(name, before):
    """The indicator as it is on the screen, taken from X once its label no longer shows what it
    did in `before` (the page's label changes a frame before the window does): it hides 1.5 s after
    the dictation ends, and the driver's screenshot of a hidden view waits for a paint that never
    comes. On a busy machine the window may have hidden before the picture: then there is none.
    Answers the image."""
    indicator = _indicator_window()

    def changed():
        image = window_image(indicator)
        return (before is None or _label_part(image) != _label_part(before)) and image
    try:
        image = wait(changed, 5, f"the indicator's new label on the screen ({name})", 0.02)
    except RuntimeError as e:
        print(f"no picture {name}: the indicator had already hidden ({e})")
        return None
    (artifacts_dir() / f"{name}.png").write_bytes(png(image))
    return image


def _dictate(output, tag, tap_first=False):
    """One dictation with the given output mode; answers the typed text, the clipboard and the labels seen."""
    with private_home() as (root, env):
        use_session_pulse(env)
        model = install_test_model(root)
        ready_settings(root, model, {
            "dictation.enabled": True,
            "dictation.outputMode": output,
            "dictation.activationMode": "push-to-talk",
        })
        tone = root / "tone.wav"
        write_tone_wav(tone, 4, 3)
        with app_session(home=(root, env)) as (s, _, _):
            main = s.command("GET", "/window")
            wait(lambda: invoke(s, "plugin:global-shortcut|is_registered", {"shortcut": "Ctrl+Space"}).get("value") is True,
                  30, "the dictation shortcut")
            indicator = indicator_handle(s, main)
            recorder = KeyRecorder()
            try:
                focus(recorder.window)
                if tap_first:
                    print(f"a 17 ms tap ended as {_tap(s, env)!r}")
                seen = []
                key_down(*DICTATION_KEYS)
                try:
                    wait(lambda: indicator_label(s) == "Listening…", 20, "Listening…")
                    seen.append(indicator_label(s))
                    save_screenshot(s, f"dictation-indicator-listening-{tag}")
                    shown = window_image(_indicator_window())
                    subprocess.run(["paplay", "--device=dz_speakers", str(tone)], env=env, check=True, timeout=30)
                finally:
                    key_up(*reversed(DICTATION_KEYS))
                released = time.monotonic()
                wait(lambda: indicator_label(s) == "Transcribing…", 10, "Transcribing…", 0.01)
                seen.append(indicator_label(s))
                to_transcribing = time.monotonic() - released
                shown = _indicator_picture(f"dictation-indicator-transcribing-{tag}", shown)
                done = "Inserted" if output == "type" else "Copied"
                wait(lambda: indicator_label(s) in (done, "Dictation failed"), 120, done)
                seen.append(indicator_label(s))
                _indicator_picture(f"dictation-indicator-done-{tag}", shown)
                s.command("POST", "/window", {"handle": main})
                clip = None
                if output == "type":
                    wait(lambda: recorder.text() != "" and not recorder.held(), 10, "the typed text")
                    time.sleep(0.5)
                else:
                    # The page may not read the clipboard; another X client can, as a paste would.
                    clip = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, text=True,
                                          timeout=10).stdout
                return recorder.text(), recorder.held(), clip, seen, to_transcribing, indicator
            finally:
                recorder.close()


@pytest.mark.long(155)
def test_dictation_types_into_the_focused_application():
    typed, held, _, seen, to_transcribing, _ = _dictate("type", "type")
    assert seen == ["Listening…", "Transcribing…", "Inserted"], seen
    # Random weights give some words; normalised output is one line.
    assert typed.strip() != "", typed
    assert "\n" not in typed, typed
    assert held == [], held
    print(f"release to Transcribing…: {to_transcribing * 1000:.0f} ms (seen through WebDriver)")


def test_a_quick_tap_leaves_dictation_working():
    typed, held, _, seen, _, _ = _dictate("type", "after-tap", tap_first=True)
    assert seen == ["Listening…", "Transcribing…", "Inserted"], seen
    assert typed.strip() != "", typed
    assert held == [], held


@pytest.mark.long(155)
def test_dictation_copies_to_the_clipboard():
    typed, _, clip, seen, _, _ = _dictate("clipboard", "clipboard")
    assert seen == ["Listening…", "Transcribing…", "Copied"], seen
    assert typed == "", typed  # nothing typed in clipboard mode
    assert clip.strip() != "", clip
    assert "\n" not in clip, clip


def _section_home(theme, language):
    home = private_home()
    root, env = home.__enter__()
    model = install_test_model(root)
    ready_settings(root, model, {
        "general.displayLanguage": language,
        "general.theme": theme,
        "dictation.enabled": True,
    })
    return home, root, env


# An error longer than three lines of the card: the window grows to show all of it.
LONG_ERROR = ("The transcription server ended while it was reading the recording; "
              "open Settings and choose another model, or restart the application and try again")

INDICATOR_BOXES = """
const box = (sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
const label = document.querySelector('.indicator-label');
return { view: [innerWidth, innerHeight], dir: document.documentElement.dir, card: box('.dictation-indicator'),
         mark: box('.dictation-indicator .app-mark'), label: box('.indicator-label'),
         lineHeight: parseFloat(getComputedStyle(label).lineHeight), full: label.scrollHeight };
"""


def _check_indicator_layout(s, language, message):
    """The card inside its window, the label inside the card and whole (the window grows for a long
    error and is 80 px tall for one line), and the mark on the start side: on the right in Arabic."""
    b = s.execute(INDICATOR_BOXES)
    vw, vh = b["view"]
    assert b["dir"] == ("rtl" if language == "ar-SA" else "ltr"), b
    left, top, right, bottom = b["card"]
    assert left >= 0 and top >= 0 and right <= vw and bottom <= vh, b
    lleft, ltop, lright, lbottom = b["label"]
    assert lleft >= left and lright <= right and ltop >= top and lbottom <= bottom, b
    assert b["full"] <= lbottom - ltop + 1, b
    if message == LONG_ERROR:
        assert lbottom - ltop >= 4 * b["lineHeight"] - 1 and vh > 80, b
    elif not message:
        assert vh == 80, b
    if language == "ar-SA":
        assert b["mark"][0] > b["label"][2], b
    else:
        assert b["mark"][2] < b["label"][0], b


@pytest.mark.parametrize("theme, language", (("light", "en-US"), ("dark", "en-US"), ("light", "ar-SA")))
def test_dictation_section_and_indicator_in_light_dark_and_arabic(theme, language):
    home, root, env = _section_home(theme, language)
    try:
        with app_session(home=(root, env)) as (s, _, _):
            main = s.command("GET", "/window")
            tag = f"{language}-{theme}"
            for width, height in ((900, 620), (1280, 800)):
                set_window_size(s, width, height)
                s.wait_for("return !!document.querySelector('.toolbar')", timeout=20)
                s.execute("[...document.querySelectorAll('.toolbar button')].pop().click()")
                s.wait_for("return !!document.querySelector('[data-section=dictation]')", timeout=20)
                # Clicked as a user clicks, so focus moves too: a script's click leaves the focus
                # ring on General, the section the dialog opened on, and the picture looks wrong.
                user_click(s, "[data-section=dictation]")
                s.wait_for("return document.querySelector('#settings-content-title')?.dataset.sectionTitle === 'dictation'")
                s.wait_for("return !!document.querySelector('.dictation-shortcut-status')", timeout=20)
                status = s.execute("return document.querySelector('.dictation-shortcut-status').textContent")
                assert status == ("Shortcut registered." if language == "en-US" else "تم تسجيل الاختصار."), status
                # Nothing runs out of the dialog at the small size: the body scrolls instead.
                overflow = s.execute("return document.documentElement.scrollWidth > window.innerWidth")
                assert not overflow, (tag, width)
                assert s.execute("return document.activeElement?.dataset.section") == "dictation", tag
                # The dialog may still settle after a resize.
                time.sleep(0.3)
                save_screenshot(s, f"dictation-section-{tag}-{width}x{height}")
                s.execute("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))")
                s.wait_for("return !document.querySelector('.settings-layout')")
            # The indicator in each state, as the flow shows it.
            shown = invoke(s, "show_dictation_indicator", {"state": {"sessionId": 1, "status": "recording"}})
            assert shown["ok"], shown
            indicator = indicator_handle(s, main)
            for status, extra in (("recording", {}), ("transcribing", {}), ("completed", {"output": "type"}),
                                  ("error", {"message": "Refusing to type: no dictation recording finished recently"}),
                                  ("error", {"message": LONG_ERROR})):
                s.command("POST", "/window", {"handle": main})
                invoke(s, "show_dictation_indicator", {"state": {"sessionId": 1, "status": status, **extra}})
                s.command("POST", "/window", {"handle": indicator})
                shown = f"document.querySelector('.dictation-indicator')?.dataset.status === '{status}'"
                if "message" in extra:
                    # Two errors in a row: wait for this one's text.
                    shown += f" && document.querySelector('.indicator-label').textContent === {json.dumps(extra['message'])}"
                # And the window has the card's height.
                shown += " && Math.abs(innerHeight - document.querySelector('.dictation-indicator').getBoundingClientRect().bottom - 4) <= 1"
                s.wait_for("return " + shown)
                time.sleep(0.2)
                _check_indicator_layout(s, language, extra.get("message"))
                long = extra.get("message") == LONG_ERROR
                # A window just shown still holds the frame it had when it was hidden.
                s.execute_async("const done = arguments[arguments.length - 1];"
                                " requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
                save_screenshot(s, f"dictation-indicator-{tag}-{status}{'-long' if long else ''}")
            s.command("POST", "/window", {"handle": main})
    finally:
        home.__exit__(None, None, None)
