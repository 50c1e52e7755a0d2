"""Reading and searching a transcript in the real window, in English and Arabic, light and dark, at
1280x800 and 900x620: Arabic rows run right to left whatever the window's language (and English
rows left to right), the speaker chip heads each run of one speaker instead of every row, lines
keep a reading measure, row times read as the player's, the search counts "n of m", steps between
matches and shows every line again once closed, the three dialogs use the design system's
controls (Re-transcribe's fields start at one edge), and the dark scheme's player, active row, open
recent and disabled switch stand out. Screenshots of each state."""
import json
import math
import os
import pathlib
import re
import struct
import sys
import time
import wave

import pytest

from harness import app_session, private_home, save_screenshot, set_window_size

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
import make_model  # noqa: E402

PROJECT = "Mixed meeting"
ESCAPE = "\ue00c"
SIZES = ((1280, 800), (900, 620))
ARABIC = "نراجع اليوم خطة المشروع ونتفق على الخطوات التالية مع الفريق قبل نهاية الأسبوع"
ENGLISH = "we go through the plan for the project and agree on the next steps with the team before the end of the week"


def _segments():
    """Runs of three rows per speaker; Arabic and English runs in turn, one mixed line; 80 s long."""
    segments = []
    for i in range(40):
        speaker = i // 3 % 2
        text = f"{ARABIC} {i}." if speaker == 0 else f"{ENGLISH.capitalize()} {i}."
        if i == 7:
            text = "الاجتماع عن Project Atlas انتهى في الموعد."
        segments.append({"start": i * 200, "stop": i * 200 + 190, "text": text, "speaker": speaker})
    return segments


def _prepare(root, lang, theme):
    models = root / "models"
    models.mkdir()
    model = models / "ggml-tiny-test.bin"
    make_model.write_whisper_model(str(model), "tiny-test", 1, False, "f16")
    folder = root / "projects" / f"{PROJECT}-20250102-030405"
    folder.mkdir(parents=True)
    with wave.open(str(folder / "audio.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(struct.pack("<h", 0) * (8000 * 82))
    (folder / "transcript.json").write_text(json.dumps({
        "version": 1, "name": PROJECT, "sourcePath": str(folder / "audio.wav"), "createdAt": "2025-01-02T03:04:05.000Z",
        "language": "ar", "modelPath": str(model), "segments": _segments(), "audioFile": "audio.wav"}, ensure_ascii=False))
    config = root / "config" / "com.dividavido.zavozaduzo"
    config.mkdir(parents=True, exist_ok=True)
    (config / "app_config.json").write_text(json.dumps({
        "general.firstRun": False, "general.displayLanguage": lang, "general.theme": theme, "models_folder": str(models),
        "model.path": str(model), "transcription.projectsPath": str(root / "projects"),
        # Written by a switch of the display language: the transcript's own text must still win.
        "transcript.textDirection": "rtl" if lang.startswith("ar") else "ltr"}))


OPEN_PROJECT = """
const entry = [...document.querySelectorAll('.sidebar .recent-open')].find((b) => !b.disabled && b.textContent.includes(arguments[0]));
if (!entry) return false;
entry.click();
return true;
"""

ROWS = """
const box = document.querySelector('[data-testid=transcript-rows]');
const b = box.getBoundingClientRect();
const probe = document.createElement('span');
probe.style.cssText = 'display:inline-block;width:1ch';
const inSight = [...box.querySelectorAll('.row')].filter((r) => { const x = r.getBoundingClientRect(); return x.bottom > b.top + 1 && x.top < b.bottom - 1; });
return inSight.map((row) => {
  const text = row.querySelector('.row-text');
  text.appendChild(probe);
  const ch = probe.getBoundingClientRect().width;
  probe.remove();
  const t = text.getBoundingClientRect(), p = row.querySelector('.play-from').getBoundingClientRect();
  const chip = row.querySelector('.speaker-chip:not(.continued)');
  return {text: text.textContent, dir: getComputedStyle(row).direction, playLeft: p.left, textLeft: t.left,
          width: t.width / ch, time: row.querySelector('.time')?.textContent ?? null, chip: !!chip && chip.getBoundingClientRect().height > 0};
});
"""

# Relative luminance and contrast, from the computed colours (rgb(), rgba() or color(srgb ...)).
COLOURS = """
const parse = (c) => {
  let m = c.match(/rgba?\\(([^)]+)\\)/);
  if (m) { const p = m[1].split(/[ ,\\/]+/).filter(Boolean).map(Number); return [p[0] / 255, p[1] / 255, p[2] / 255, p[3] ?? 1]; }
  m = c.match(/color\\(srgb ([^)]+)\\)/);
  if (m) { const p = m[1].split(/[ \\/]+/).filter(Boolean).map(Number); return [p[0], p[1], p[2], p[3] ?? 1]; }
  return null;
};
const over = (top, under) => top.slice(0, 3).map((v, i) => v * top[3] + under[i] * (1 - top[3])).concat(1);
const lum = (c) => { const f = (v) => v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]); };
const contrast = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
const bg = (el) => parse(getComputedStyle(el).backgroundColor);
const body = bg(document.body);
const bar = over(bg(document.querySelector('.bottom-bar')) ?? [0, 0, 0, 0], body);
const play = document.querySelector('[data-testid=player] .mantine-ActionIcon-root');
const track = document.querySelector('[data-testid=player] .seek-track');
const active = document.querySelector('.transcript-view .row.active');
const dialog = document.querySelector('.mantine-Modal-content.modal');
const backdrop = document.querySelector('.modal-backdrop');
const sidebar = over(bg(document.querySelector('.sidebar')) ?? [0, 0, 0, 0], body);
const recent = document.querySelector('.sidebar .recent.active');
const offSwitch = dialog?.querySelector('input:disabled + .mantine-Switch-track');
return {
  recent: recent ? contrast(over(bg(recent), sidebar), sidebar) : null,
  offSwitch: offSwitch ? contrast(over(bg(offSwitch), bg(dialog)), bg(dialog)) : null,
  dialog: dialog ? contrast(bg(dialog), over(bg(backdrop), body)) : null,
  dialogEdge: dialog ? parseFloat(getComputedStyle(dialog).borderTopWidth) : null,
  play: contrast(over(bg(play), bar), bar),
  playOpacity: Number(getComputedStyle(play).opacity),
  track: contrast(over(bg(track), bar), bar),
  active: active ? contrast(over(bg(active), body), body) : null,
};
"""

RAW_CONTROLS = """
const d = [...document.querySelectorAll('[role=dialog]')].pop();
if (!d) return null;
return [...d.querySelectorAll('button, input, select, textarea')]
  .filter((e) => e.getBoundingClientRect().width > 0 && !String(e.className).includes('mantine-'))
  .map((e) => e.outerHTML.slice(0, 100));
"""


def _key(s, value):
    s.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": value}, {"type": "keyUp", "value": value}]}]})
    s.command("DELETE", "/actions")


def _type(s, text):
    s.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        a for ch in text for a in ({"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch})]}]})
    s.command("DELETE", "/actions")


def _click_label(s, label):
    s.wait_for(f"const b = [...document.querySelectorAll('button')].find((e) => e.getAttribute('aria-label') === {json.dumps(label)} && !e.disabled);"
               " if (!b) return false; b.focus(); b.click(); return true;", timeout=10)


def _dialog(s, tag, name, open_js, check=None):
    s.wait_for(open_js, timeout=15)
    s.wait_for("return !!document.querySelector('[role=dialog]')", timeout=10)
    time.sleep(0.4)  # the opening transition
    raw = s.execute(RAW_CONTROLS)
    assert raw == [], (tag, name, raw)
    if check:
        check(s, tag)
    save_screenshot(s, f"dialog-{name}-{tag}")
    _key(s, ESCAPE)
    s.wait_for("return !document.querySelector('[role=dialog]')", timeout=10)


def _check(s, tag, lang, theme):
    arabic_ui = lang.startswith("ar")
    s.wait_for("return document.querySelectorAll('[data-testid=transcript-rows] .row').length > 5", timeout=30)
    s.wait_for("return document.fonts.status === 'loaded'", timeout=10)
    time.sleep(0.3)
    rows = s.execute(ROWS)
    # Each row in its own text's direction, the play button at its start.
    for row in rows:
        rtl = re.match(r"\s*[\u0600-\u06ff]", row["text"]) is not None
        assert row["dir"] == ("rtl" if rtl else "ltr"), (tag, row)
        assert (row["playLeft"] > row["textLeft"]) == rtl, (tag, row)
        # A reading measure: about 75 characters, never the whole width.
        assert row["width"] <= 80, (tag, row)
        # Minutes unpadded: "1:05", not "01:05".
        assert re.fullmatch(r"(0|[1-9]\d*):[0-5]\d", row["time"] or ""), (tag, row)
    # Runs of three rows of one speaker: one chip a run, not one a row.
    chips = sum(1 for r in rows if r["chip"])
    assert chips <= math.ceil(len(rows) / 3) + 1, (tag, chips, len(rows))
    # The player counts the same way.
    player_time = s.execute("return document.querySelector('[data-testid=player] .player-position').textContent")
    assert re.fullmatch(r"(0|[1-9]\d*):[0-5]\d", player_time), (tag, player_time)
    save_screenshot(s, f"transcript-reading-{tag}")

    if theme == "dark":
        # Play a moment so a row is active, then look at what the dark scheme makes of them.
        s.execute("window.dispatchEvent(new CustomEvent('dividavido:player-seek', { detail: { seconds: 4.5 } }))")
        s.wait_for("return !!document.querySelector('.transcript-view .row.active')", timeout=15)
        s.execute("const a = document.querySelector('[data-testid=player] audio'); if (a && !a.paused) a.pause();")
        c = s.execute(COLOURS)
        assert c["play"] >= 3 and c["playOpacity"] == 1, (tag, c)
        assert c["track"] >= 1.6, (tag, c)
        assert c["active"] >= 1.3, (tag, c)
        # The project open in Recents stands out from the sidebar.
        assert c["recent"] >= 1.3, (tag, c)
        save_screenshot(s, f"transcript-dark-player-{tag}")
        # The Settings dialog stands apart from the window behind its backdrop.
        s.execute("document.querySelector('.toolbar [data-action=settings]').click()")
        s.wait_for("return !!document.querySelector('.mantine-Modal-content.modal')", timeout=10)
        time.sleep(0.4)  # the opening transition
        c = s.execute(COLOURS)
        assert c["dialog"] >= 1.3 and c["dialogEdge"] >= 1, (tag, c)
        save_screenshot(s, f"settings-dark-{tag}")
        _key(s, ESCAPE)
        s.wait_for("return !document.querySelector('[role=dialog]')", timeout=10)

    # Search: "n of m", steps with Enter, and a closed search shows every line again.
    total = s.execute("return document.querySelectorAll('[data-testid=transcript-rows] .row').length")
    _click_label(s, "البحث في النص" if arabic_ui else "Search transcript")
    s.wait_for("return document.activeElement?.getAttribute('aria-label') === arguments[0] || !!document.querySelector('.search-field input:focus')", timeout=10)
    _type(s, "Atlas")
    count = s.wait_for("const c = document.querySelector('.search-field .search-count'); return c && c.textContent.trim() ? c.textContent.trim() : null", timeout=10)
    assert count == ("1 من 1" if arabic_ui else "1 of 1"), (tag, count)
    s.execute("document.querySelector('.search-field input').select()")
    _type(s, "week")
    count = s.wait_for("const c = document.querySelector('.search-field .search-count'); const t = c && c.textContent.trim(); return t && !t.endsWith(' 1') ? t : null", timeout=10)
    first, total_matches = int(count.split()[0]), int(count.split()[-1])
    assert first == 1 and total_matches > 3, (tag, count)
    _key(s, "\ue007")  # Enter: the next match
    s.wait_for(f"return document.querySelector('.search-field .search-count').textContent.trim().startsWith('2 ')", timeout=10)
    assert s.execute("return !!document.querySelector('.row.current-match mark')"), tag
    save_screenshot(s, f"transcript-search-{tag}")
    _click_label(s, "إغلاق البحث" if arabic_ui else "Close search")
    s.wait_for("return !document.querySelector('.search-field')", timeout=10)
    s.wait_for(f"return document.querySelectorAll('[data-testid=transcript-rows] .row').length >= {total} && !document.querySelector('.transcript-view mark')", timeout=10)

    # The export preview: each line in its own direction, an Arabic one against the right edge.
    s.execute("[...document.querySelectorAll('.title-bar button')].find((b) => b.textContent.trim() === arguments[0]).click()",
              "تصدير" if arabic_ui else "Export")
    s.wait_for("return document.querySelectorAll('[data-testid=export-preview] .export-html p').length > 3", timeout=15)
    time.sleep(0.4)
    sides = s.execute("""
return [...document.querySelectorAll('[data-testid=export-preview] .export-html p')].slice(0, 8).map((p) => {
  const r = document.createRange(); r.selectNodeContents(p);
  const text = r.getBoundingClientRect(), box = p.getBoundingClientRect();
  return {arabic: /^[\\s\\d.]*[\u0600-\u06ff]/.test(p.textContent), left: text.left - box.left, right: box.right - text.right};
});
""")
    for side in sides:
        assert (side["right"] < 4) if side["arabic"] else (side["left"] < 4), (tag, sides)
    save_screenshot(s, f"export-preview-{tag}")
    _key(s, ESCAPE)
    s.wait_for("return !document.querySelector('[role=dialog]')", timeout=10)

    # The three dialogs, on the design system's controls.
    _dialog(s, tag, "view-options", "const b = document.querySelector('[data-action=view-options]'); if (!b) return false; b.focus(); b.click(); return true;")
    _dialog(s, tag, "rename-speaker", "const b = document.querySelector('.transcript-view .speaker-chip:not(.continued)'); if (!b) return false; b.focus(); b.click(); return true;")
    _dialog(s, tag, "retranscribe", check=_retranscribe_fields, open_js="""
const item = [...document.querySelectorAll('[role=menuitem]')].find((e) => !e.disabled && /Re-transcribe|إعادة النسخ/.test(e.textContent));
if (item) { item.click(); return true; }
const trigger = document.querySelector('.sidebar .recent button:not(.recent-open)');
if (trigger && trigger.getAttribute('aria-expanded') !== 'true') trigger.click();
return false;
""")


# The start edge of each field of the Re-transcribe dialog: left in a left-to-right page, right in the other.
FIELD_STARTS = """
const rtl = document.documentElement.dir === 'rtl';
const start = (sel) => { const r = document.querySelector('[role=dialog] ' + sel).getBoundingClientRect(); return rtl ? r.right : r.left; };
return {name: start('.retranscribe-name'), language: start('.language-picker'), stable: start('.mantine-Switch-root')};
"""


def _retranscribe_fields(s, tag):
    """The fields line up at their start, the language picker too; a disabled switch is drawn in full."""
    starts = s.execute(FIELD_STARTS)
    assert abs(starts["language"] - starts["name"]) <= 1 and abs(starts["stable"] - starts["name"]) <= 1, (tag, starts)
    if "dark" in tag:
        c = s.execute(COLOURS)
        assert c["offSwitch"] is not None and c["offSwitch"] >= 1.3, (tag, c)


@pytest.mark.long(60)
@pytest.mark.parametrize("lang, theme", (("en-US", "light"), ("en-US", "dark"), ("ar-SA", "light"), ("ar-SA", "dark")))
def test_rows_in_their_direction_grouped_searchable_and_dialogs(lang, theme):
    with private_home() as (root, env):
        _prepare(root, lang, theme)
        with app_session(home=(root, env)) as (s, _, _):
            s.wait_for(f"return (function () {{ {OPEN_PROJECT.replace('arguments[0]', json.dumps(PROJECT))} }})()", timeout=30)
            s.wait_for("return !!document.querySelector('[data-testid=seek]:not([data-disabled])')", timeout=20)
            for width, height in SIZES:
                tag = f"{lang}-{theme}-{width}x{height}"
                set_window_size(s, width, height)
                _check(s, tag, lang, theme)
