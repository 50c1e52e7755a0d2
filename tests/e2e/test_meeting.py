"""Meetings in the real program: a "zoom" client taking the session's microphone brings the prompt
up at the top right, and its "Record" records through the main window into a project."""
import json
import re
import subprocess
import time

import pytest

from harness import (app_session, meeting_client, private_home, projects, save_screenshot, use_session_pulse, visible,
                     wait)
from x11 import darkest, top_windows


def prompt_window():
    """(x, y, height) of the prompt: the program's one top-level window 320 wide."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, check=True).stdout
    for line in tree.splitlines():
        m = re.search(r"\s320x(\d+)\+", line)
        if m and "Dividavido Zavozaduzo" in line:
            info = subprocess.run(["xwininfo", "-id", line.split()[0]], capture_output=True, text=True, check=True).stdout
            fields = dict(l.strip().split(":", 1) for l in info.splitlines() if ":" in l and l.startswith("  "))
            return int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]), int(m.group(1))
    return None


def switch_to(s, query):
    for h in s.command("GET", "/window/handles"):
        s.command("POST", "/window", {"handle": h})
        if query in s.url():
            return h
    raise AssertionError(f"no window with {query}")


def test_meeting_prompt_records_the_meeting():
    with private_home() as (root, env):
        config = root / "config" / "com.dividavido.zavozaduzo"
        config.mkdir(parents=True)
        (config / "app_config.json").write_text(json.dumps({
            "recording.meetingDetectionEnabled": True,
            "transcription.projectsPath": str(root / "projects"),
        }))
        use_session_pulse(env)
        with app_session(home=(root, env)) as (s, _, _env):
            main = s.command("GET", "/window")
            # The home screen is up (with no model its file panel is the model's download).
            s.wait_for("return !!document.querySelector('[data-page=home] .home-tabs')", timeout=30)
            with meeting_client(root):
                wait(lambda: visible(s, "meeting-prompt"), what="the meeting prompt")
                # 320 wide at the top right of the 1600 x 1000 screen: 20 px from its right and top.
                assert prompt_window()[:2] == (1600 - 340, 20)
                switch_to(s, "window=meeting-prompt")
                s.wait_for("return document.body.innerText.includes('Zoom meeting detected')", timeout=10)
                s.execute("[...document.querySelectorAll('button')].find((b) => b.textContent === 'Record').click()")
                s.command("POST", "/window", {"handle": main})
                s.wait_for("return !!document.querySelector('.record-panel.recording')", timeout=20)
                wait(lambda: not visible(s, "meeting-prompt"), what="the prompt to hide")
                time.sleep(1)
                s.execute("document.querySelector('.record-stop').click()")
                wait(lambda: len(projects(root)) == 1, timeout=60, what="the meeting's project")



# Every part of the card inside the window, the window as tall as the card, nothing in it cut (the
# question wraps, it is never cut with an ellipsis), the icon group at the start side and the buttons
# at the end.
CARD_PARTS = """
const q = (sel) => { const e = document.querySelector(sel); if (!e) return null; const r = e.getBoundingClientRect();
  return {x: r.x, y: r.y, right: r.right, bottom: r.bottom, w: r.width, h: r.height}; };
const title = document.querySelector('.meeting-prompt-title');
return {vw: window.innerWidth, vh: window.innerHeight, dir: document.documentElement.dir,
  card: q('.meeting-prompt'), icon: q('.meeting-prompt-icon'), mark: q('.meeting-prompt-icon .app-mark'),
  title: q('.meeting-prompt-title'), question: q('.meeting-prompt-question'), options: q('.meeting-prompt-options'),
  notNow: q('.meeting-prompt-actions button:first-child'), record: q('.meeting-prompt-actions button:last-child'),
  questionText: document.querySelector('.meeting-prompt-question')?.textContent,
  titleLines: title ? Math.round(title.getBoundingClientRect().height / parseFloat(getComputedStyle(title).lineHeight)) : 0,
  cut: [...document.querySelectorAll('.meeting-prompt, .meeting-prompt-text *, .meeting-prompt-options *, .meeting-prompt-actions *')].filter((e) =>
    e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1 || getComputedStyle(e).textOverflow === 'ellipsis')
    .map((e) => e.className || e.tagName),
  bg: getComputedStyle(document.querySelector('.meeting-prompt')).backgroundColor,
  csp: window.__cspViolations || []};
"""


def _prompt_look(language, theme):
    with private_home() as (root, env):
        config = root / "config" / "com.dividavido.zavozaduzo"
        config.mkdir(parents=True)
        (config / "app_config.json").write_text(json.dumps({
            "general.firstRun": False, "general.displayLanguage": language, "general.theme": theme,
            "recording.meetingDetectionEnabled": True,
        }))
        use_session_pulse(env)
        with app_session(home=(root, env)) as (s, _, _env):
            s.wait_for("return !!document.querySelector('[data-page=home]')", timeout=30)
            with meeting_client(root):
                wait(lambda: visible(s, "meeting-prompt"), what="the meeting prompt")
                switch_to(s, "window=meeting-prompt")
                s.wait_for("return !!document.querySelector('.meeting-prompt-actions button') && document.fonts.status === 'loaded'", timeout=10)
                time.sleep(0.3)
                tag = f"{language}-{theme}"
                # The window takes the card's height (and its 4 px margins) once the page has asked.
                s.wait_for("const c = document.querySelector('.meeting-prompt').getBoundingClientRect();"
                           " return Math.abs(innerHeight - c.bottom - 4) <= 1", timeout=10)
                p = s.execute(CARD_PARTS)
                assert p["vw"] == 320 and abs(p["vh"] - p["card"]["bottom"] - 4) <= 1, (tag, p)
                assert prompt_window() == (1600 - 340, 20, p["vh"]), (tag, p["vh"])
                question = ("Record this meeting with Dividavido Zavozaduzo?" if language == "en-US"
                            else "هل تريد تسجيل هذا الاجتماع باستخدام Dividavido Zavozaduzo؟")
                assert p["questionText"] == question, (tag, p["questionText"])
                for part in ("card", "icon", "mark", "title", "question", "options", "notNow", "record"):
                    box = p[part]
                    assert box and box["w"] > 0 and box["h"] > 0, (tag, part, p)
                    assert box["x"] >= 0 and box["y"] >= 0 and box["right"] <= p["vw"] + 0.5 and box["bottom"] <= p["vh"] + 0.5, (tag, part, box)
                assert p["titleLines"] <= 2, (tag, p)
                assert p["cut"] == [], (tag, p["cut"])
                assert p["bg"] not in ("rgba(0, 0, 0, 0)", "transparent"), (tag, p["bg"])
                rtl = language == "ar-SA"
                assert p["dir"] == ("rtl" if rtl else "ltr"), (tag, p["dir"])
                # The icon group sits at the start side, the buttons at the end.
                if rtl:
                    assert p["icon"]["x"] > p["title"]["x"] and p["record"]["x"] < p["notNow"]["x"], (tag, p)
                else:
                    assert p["icon"]["x"] < p["title"]["x"] and p["record"]["x"] > p["notNow"]["x"], (tag, p)
                assert p["csp"] == [], p["csp"]
                # Xvfb runs no compositor: the window is painted in the card's colour, not left
                # black where the page is clear (outside the card's rounded corner, inside the
                # window's own rounded shape).
                (prompt_id,) = [w for w, width, height in top_windows("Dividavido Zavozaduzo") if (width, height) == (320, p["vh"])]
                # Both ends: the shape is cut again for the fitted height.
                for y in (7, p["vh"] - 10):
                    corner = darkest(prompt_id, 7, y, 3, 3)
                    assert (corner > 200) if theme == "light" else (20 < corner < 80), (tag, y, corner)
                save_screenshot(s, f"meeting-prompt-{tag}")


@pytest.mark.parametrize("language, theme", (("en-US", "light"), ("en-US", "dark"), ("ar-SA", "light"), ("ar-SA", "dark")))
def test_meeting_prompt_in_light_dark_and_arabic(language, theme):
    _prompt_look(language, theme)
