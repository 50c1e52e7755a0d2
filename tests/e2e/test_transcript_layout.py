"""The transcript view as a user meets it in the real window: a 2,000-segment project opened from
Recents renders only the rows in sight inside a box that scrolls itself, following the player
scrolls that box, the player bar sits at the window's foot with a seek bar one can grab, and the
view options dialog is modal. Screenshots of each case go to the test output folder."""
import json
import os
import pathlib
import struct
import sys
import wave

import pytest

from harness import app_session, private_home

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
import make_model  # noqa: E402

PROJECT = "Long meeting"
SEGMENTS = 2000
STEP = 5  # hundredths between segment starts: 2,000 segments in 100 s of audio
WORDS = "so the meeting went well and we agreed on the plan for next week although some points remain open".split()
# The main window's minimum inner size: a smaller request is held at it.
MIN_SIZE = (900, 620)

# (display language, theme, requested window size)
CASES = [
    ("en-US", "light", (1280, 800)),
    ("en-US", "dark", (800, 600)),
    ("ar-SA", "dark", (1280, 800)),
    ("ar-SA", "light", (800, 600)),
]

ESCAPE = "\ue00c"
TAB = "\ue004"


def output_dir():
    out = os.environ.get("DZ_E2E_OUTPUT") or str(pathlib.Path(os.environ["DZ_E2E_BINARY"]).resolve().parents[1] / "e2e-output")
    path = pathlib.Path(out)
    path.mkdir(parents=True, exist_ok=True)
    return path


def write_wav(path, seconds):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(struct.pack("<h", 0) * (8000 * seconds))


def prepare(root, language, theme, size):
    models = root / "models"
    models.mkdir()
    model = models / "ggml-tiny-test.bin"
    make_model.write_whisper_model(str(model), "tiny-test", 1, False, "f16")
    folder = root / "projects" / f"{PROJECT}-20250102-030405"
    folder.mkdir(parents=True)
    write_wav(folder / "audio.wav", SEGMENTS * STEP // 100 + 2)
    segments = []
    for i in range(SEGMENTS):
        words = [WORDS[(i * 3 + k) % len(WORDS)] for k in range(6 + i % 9)]
        segments.append({"start": i * STEP, "stop": i * STEP + STEP - 1, "text": f"{i} " + " ".join(words) + ".",
                         "speaker": i // 10 % 2})
    (folder / "transcript.json").write_text(json.dumps({
        "version": 1, "name": PROJECT, "sourcePath": str(folder / "audio.wav"), "createdAt": "2025-01-02T03:04:05.000Z",
        "language": "en", "modelPath": str(model), "segments": segments, "audioFile": "audio.wav"}))
    config = root / "config" / "com.dividavido.zavozaduzo"
    config.mkdir(parents=True, exist_ok=True)
    (config / "app_config.json").write_text(json.dumps({
        "general.displayLanguage": language,
        "general.theme": theme,
        "models_folder": str(models),
        "model.path": str(model),
        "transcription.projectsPath": str(root / "projects"),
    }))
    (config / ".window-state.json").write_text(json.dumps({"main": {"x": 0, "y": 0, "width": size[0], "height": size[1]}}))


OPEN_PROJECT = """
const entry = [...document.querySelectorAll('.sidebar button')].find((b) => !b.disabled &&
  (b.title === name || b.getAttribute('aria-label') === name || b.textContent.trim().startsWith(name)));
if (!entry) return false;
entry.click();
return true;
"""

GEOMETRY = """
const box = document.querySelector('[data-testid=transcript-rows]');
const player = document.querySelector('[data-testid=player]');
const seek = document.querySelector('[data-testid=seek]');
const rows = box ? box.querySelectorAll('[data-index]') : [];
const r = (el) => { const b = el.getBoundingClientRect(); return { top: b.top, bottom: b.bottom, left: b.left, right: b.right, height: b.height }; };
return {
  inner: [window.innerWidth, window.innerHeight],
  page: document.scrollingElement.scrollHeight,
  dir: document.documentElement.dir,
  dark: document.documentElement.classList.contains('dark') || document.documentElement.dataset.mantineColorScheme === 'dark',
  box: box && { ...r(box), scrollHeight: box.scrollHeight, clientHeight: box.clientHeight, scrollTop: box.scrollTop },
  player: player && r(player),
  seek: seek && r(seek),
  rows: rows.length,
  first: rows.length ? Number(rows[0].dataset.index) : -1,
  pathDirection: getComputedStyle(player.querySelector('.player-path')).direction,
};
"""

# The indexes of the rows that are in the box's visible part.
ROWS_IN_SIGHT = """
const box = document.querySelector('[data-testid=transcript-rows]');
const b = box.getBoundingClientRect();
return [...box.querySelectorAll('[data-index]')].filter((el) => {
  const r = el.getBoundingClientRect();
  return r.bottom > b.top + 1 && r.top < b.bottom - 1;
}).map((el) => Number(el.dataset.index));
"""

ACTIVE_IN_SIGHT = """
const box = document.querySelector('[data-testid=transcript-rows]');
const active = box.querySelector('.row.active, .sentence.active');
if (!active) return null;
const b = box.getBoundingClientRect(), r = active.getBoundingClientRect();
return r.top >= b.top - 1 && r.bottom <= b.bottom + 1 ? (active.querySelector('.row-text') ?? active).textContent : null;
"""


IN_DIALOG = "const d = document.querySelector('[role=dialog]'); return !!d && d.contains(document.activeElement);"
# What the window's corner shows is not the frame underneath but the dialog's backdrop.
BACKDROP = """
const el = document.elementFromPoint(3, window.innerHeight - 3);
const d = document.querySelector('[role=dialog]');
return !!el && !el.closest('.app-frame') && !d.contains(el);
"""


def key(s, value):
    s.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": value}, {"type": "keyUp", "value": value}]}]})
    s.command("DELETE", "/actions")


def check_case(language, theme, size):
    label = f"{language} {theme} {size[0]}x{size[1]}"
    want = (max(size[0], MIN_SIZE[0]), max(size[1], MIN_SIZE[1]))
    shots = output_dir()
    with private_home() as (root, env):
        prepare(root, language, theme, size)
        with app_session(home=(root, env)) as (s, _, _env):
            s.wait_for(f"return (function (name) {{ {OPEN_PROJECT} }})({json.dumps(PROJECT)})", timeout=30)
            s.wait_for("return document.querySelectorAll('[data-testid=transcript-rows] [data-index]').length > 0", timeout=30)
            s.wait_for("return !!document.querySelector('[data-testid=seek]:not([data-disabled])')", timeout=20)
            g = s.execute(GEOMETRY)
            assert g["inner"] == list(want), (label, g["inner"])
            assert g["dir"] == ("rtl" if language.startswith("ar") else "ltr"), (label, g["dir"])
            assert g["dark"] == (theme == "dark"), (label, g)
            # The player bar's foot is the window's; the page itself does not scroll.
            assert abs(g["player"]["bottom"] - g["inner"][1]) <= 0.5, (label, g["player"], g["inner"])
            assert g["page"] <= g["inner"][1], (label, g["page"])
            # The rows box fills the space down to the player bar and scrolls itself.
            box = g["box"]
            assert box["bottom"] <= g["player"]["top"] + 0.5, (label, box, g["player"])
            assert g["player"]["top"] - box["bottom"] < 24, (label, box, g["player"])
            assert box["scrollHeight"] > 10 * box["clientHeight"], (label, box)
            assert 0 < g["rows"] < 100, (label, g["rows"])
            assert g["seek"]["height"] >= 4, (label, g["seek"])
            # A file path reads left to right in a right-to-left layout too.
            assert g["pathDirection"] == "ltr", (label, g["pathDirection"])
            (shots / f"transcript-{language}-{theme}-{size[0]}x{size[1]}.png").write_bytes(s.screenshot_png())

            # Scrolling the box moves other rows into sight and keeps the page small.
            before = s.execute(ROWS_IN_SIGHT)
            s.execute("document.querySelector('[data-testid=transcript-rows]').scrollTop = 40000")
            sight = "(function () {" + ROWS_IN_SIGHT + "})()"
            after = s.wait_for(f"const r = {sight}; return r.length > 0 && Math.min(...r) > {max(before)} ? r : null", timeout=10)
            assert after and min(after) > max(before), (label, before, after)
            assert s.execute("return document.querySelectorAll('[data-testid=transcript-rows] [data-index]').length") < 100

            # Following the player: a seek far down scrolls the box to the row being played.
            s.execute("document.querySelector('[data-testid=transcript-rows]').scrollTop = 0")
            s.wait_for("return document.querySelector('[data-testid=transcript-rows]').scrollTop === 0")
            target = 1500
            # Stopped first, so only the seek moves the position.
            s.execute("const a = document.querySelector('[data-testid=player] audio'); if (a && !a.paused) a.pause();")
            s.execute(f"window.dispatchEvent(new CustomEvent('dividavido:player-seek', {{ detail: {{ seconds: {target * STEP / 100 + 0.01} }} }}))")
            # Row 0 is the active one before the seek lands, so wait for the target itself.
            active = "(function () {" + ACTIVE_IN_SIGHT + "})()"
            # The seek plays (as "play from line" does), so the active row moves on from the target
            # 20 rows a second: any row from the target on, in sight, shows the box followed.
            shown = s.wait_for(f"const t = {active}; return t && parseInt(t, 10) >= {target} ? t : null", timeout=10)
            assert shown and int(shown.split(" ")[0]) >= target, (label, shown, s.execute(ACTIVE_IN_SIGHT))
            assert s.execute("return document.querySelector('[data-testid=transcript-rows]').scrollTop") > 10000
            s.execute("const a = document.querySelector('[data-testid=player] audio'); if (a && !a.paused) a.pause();")
            (shots / f"transcript-{language}-{theme}-{size[0]}x{size[1]}-following.png").write_bytes(s.screenshot_png())

            # The view options dialog: a backdrop over the window, focus kept inside, Escape
            # closes it and the focus goes back to the button that opened it.
            s.execute("const b = document.querySelector('[data-action=view-options]'); b.focus(); b.click();")
            s.wait_for("return !!document.querySelector('[role=dialog]')")
            s.wait_for(IN_DIALOG)
            assert s.execute(BACKDROP), label
            (shots / f"transcript-{language}-{theme}-{size[0]}x{size[1]}-view-options.png").write_bytes(s.screenshot_png())
            for _ in range(12):
                key(s, TAB)
                assert s.execute(IN_DIALOG), (label, "focus left the dialog")
            key(s, ESCAPE)
            s.wait_for("return !document.querySelector('[role=dialog]')")
            assert s.execute("return document.activeElement === document.querySelector('[data-action=view-options]')"), label


@pytest.mark.parametrize("language, theme, size", CASES, ids=[f"{l}-{t}-{w}x{h}" for l, t, (w, h) in CASES])
def test_transcript_layout_follow_and_view_options(language, theme, size):
    check_case(language, theme, size)
