"""The export dialog in the real window, opened from a saved transcript in Recents: it is modal
(a backdrop over the frame, Escape closes it, the focus goes back to the Export button), its icons
are drawn SVG, the preview fits the window, and a screenshot of each case is saved."""
import json
import sys
import pathlib

import pytest

from harness import app_session, private_home
import screens

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
import make_model  # noqa: E402

# The transcript view's Export button, by its label in each display language.
EXPORT_LABEL = {"en-US": "Export", "ar-SA": "تصدير"}

DIALOG = ".export-dialog"

FOCUS_EXPORT = """
const label = arguments[0];
const b = [...document.querySelectorAll('[data-page=transcript] button')].find(
  (x) => x.textContent.trim() === label && !x.disabled);
if (!b) return false;
b.focus();
return document.activeElement === b;
"""

# Texts of the dialog's controls that do not fit their box and are cut.
CUT = """
const parts = 'label, button, [class*=SegmentedControl-root], [class*=SegmentedControl-label]';
return [...document.querySelector(arguments[0]).querySelectorAll(parts)]
  .filter((el) => el.scrollWidth > el.clientWidth + 1)
  .map((el) => el.textContent.trim());
"""

# Lines each Recents entry's name and date take in the sidebar: one each, however narrow it is,
# and a short name shown whole (the entry's menu button once took the row's width).
RECENT_LINES = """
return [...document.querySelectorAll('.sidebar .recent-name, .sidebar .recent-age')].map((el) => {
  const lh = parseFloat(getComputedStyle(el).lineHeight) || 1.4 * parseFloat(getComputedStyle(el).fontSize);
  return [el.className, el.textContent, Math.round(el.getBoundingClientRect().height / lh), el.scrollWidth > el.clientWidth + 1];
});
"""

FOCUSED_LABEL = "return document.activeElement ? document.activeElement.textContent.trim() : null"

# Everything of the dialog that a user must reach lies inside the window.
INSIDE = """
const d = document.querySelector(arguments[0]);
if (!d) return null;
const r = d.getBoundingClientRect();
const preview = d.querySelector('[data-testid=export-preview]')?.getBoundingClientRect();
const save = d.querySelector('[data-testid=export-save]')?.getBoundingClientRect();
return { dialog: [r.left, r.top, r.right, r.bottom], preview: preview && preview.height,
         save: save && [save.left, save.top, save.right, save.bottom],
         view: [window.innerWidth, window.innerHeight] };
"""


def _project(projects):
    folder = projects / "Weekly sync-20261215-093000"
    folder.mkdir(parents=True)
    lines = ["Good morning, everyone.", "Let's start with the release plan.", "The build is green since Monday.",
             "صباح الخير، لنبدأ.", "Next week we ship the export dialog."]
    segments = [{"start": i * 400, "stop": i * 400 + 380, "text": t, "speaker": i % 2} for i, t in enumerate(lines * 6)]
    (folder / "transcript.json").write_text(json.dumps({
        "version": 1, "name": "Weekly sync", "sourcePath": "/nowhere/weekly sync.wav",
        "createdAt": "2026-12-15T09:30:00.000Z", "modelPath": None, "segments": segments,
        "speakerNames": {"0": "Dana"}, "summary": "The release is on track."}))


def _run(language, theme):
    with private_home() as (root, env):
        models = root / "models"
        models.mkdir()
        model = models / "ggml-tiny-test.bin"
        make_model.write_whisper_model(str(model), "tiny-test", 1, False, "f16")
        projects = root / "projects"
        _project(projects)
        config = root / "config" / "com.dividavido.zavozaduzo"
        config.mkdir(parents=True, exist_ok=True)
        (config / "app_config.json").write_text(json.dumps({
            "general.displayLanguage": language, "general.theme": theme, "general.firstRun": False,
            "models_folder": str(models), "model.path": str(model), "model.noGpu": True,
            "transcription.projectsPath": str(projects),
            "transcript.exportOptions": {"format": "html", "content": "transcript", "theme": theme,
                                         "showTimestamps": True, "showSpeakers": True},
        }))
        with app_session(home=(root, env)) as (s, _, _env):
            s.wait_for("return !!document.querySelector('.sidebar .recent')", timeout=30)
            s.execute("document.querySelector('.sidebar .recent button').click()")
            s.wait_for("return (function(label) {" + FOCUS_EXPORT.replace("const label = arguments[0];", "") +
                       "})(" + json.dumps(EXPORT_LABEL[language]) + ")", timeout=30)
            for width, height in screens.SIZES:
                screens.resize(s, width, height)
                lines = s.execute(RECENT_LINES)
                assert lines and all(n == 1 and not cut for _, _, n, cut in lines), lines
                assert s.execute(FOCUS_EXPORT, EXPORT_LABEL[language])
                screens.press(s, "Enter")
                s.wait_for(f"return !!document.querySelector('{DIALOG}')", timeout=10)
                # The open animation has ended when the dialog stops moving.
                s.wait_for(f"return document.querySelector('{DIALOG}').getAnimations({{subtree: true}}).length === 0",
                           timeout=5)
                assert s.execute("return document.body.classList.contains('modal-open')")
                screens.assert_backdrop(s, DIALOG)
                screens.assert_svg_icons(s, DIALOG, at_least=2)
                # The focus moved into the dialog and stays there on Tab.
                assert s.execute(f"return document.querySelector('{DIALOG}').contains(document.activeElement)")
                for _ in range(12):
                    screens.press(s, "Tab")
                    assert s.execute(f"return document.querySelector('{DIALOG}').contains(document.activeElement)")
                inside = s.execute(INSIDE, DIALOG)
                vw, vh = inside["view"]
                left, top, right, bottom = inside["dialog"]
                assert left >= 0 and top >= 0 and right <= vw and bottom <= vh, inside
                assert inside["preview"] >= 120, inside
                assert inside["save"] and inside["save"][2] <= vw and inside["save"][3] <= vh, inside
                assert s.execute(CUT, DIALOG) == [], s.execute(CUT, DIALOG)
                assert s.execute(f"return document.querySelector('{DIALOG}').dir || document.documentElement.dir") == (
                    "rtl" if language == "ar-SA" else "ltr")
                screens.shot(s, f"export-dialog-{language}-{theme}-{width}x{height}")
                screens.press(s, "Escape")
                s.wait_for(f"return !document.querySelector('{DIALOG}')", timeout=10)
                assert not s.execute("return document.body.classList.contains('modal-open')")
                s.wait_for(f"return ({FOCUSED_LABEL[len('return '):]}) === {json.dumps(EXPORT_LABEL[language])}", timeout=5)


def test_export_dialog_english_light():
    _run("en-US", "light")


def test_export_dialog_english_dark():
    _run("en-US", "dark")


def test_export_dialog_arabic_light():
    _run("ar-SA", "light")


MENU = """
const menu = [...document.querySelectorAll('[role=menu]')].find((m) => m.getClientRects().length);
if (!menu) return null;
const r = menu.getBoundingClientRect();
return {items: [...menu.querySelectorAll('[role=menuitem]')].map((i) => [i.textContent.trim(), i.disabled || i.hasAttribute('data-disabled')]),
        box: [r.left, r.top, r.right, r.bottom], view: [window.innerWidth, window.innerHeight]};
"""
TRIGGER = "return document.querySelector('[data-page=transcript] .title-bar button[aria-haspopup=menu]')"


def _menu_run(language, theme):
    """Two files picked at once: the transcript's Export is a menu of the design system, with
    its three items, inside the window, closed by Escape with the focus back on its button."""
    from harness import install_test_model, ready_settings, write_tone_wav
    with private_home() as (root, env):
        model = install_test_model(root)
        ready_settings(root, model, {"general.displayLanguage": language, "general.theme": theme,
                                     "general.firstRun": False})
        talks = [root / "one talk.wav", root / "two talk.wav"]
        for i, talk in enumerate(talks):
            write_tone_wav(talk, 4, i + 1)
        # The open dialog answers both files, as a pick of two in the file chooser.
        script = root / "dialogs.jsonl"
        script.write_text(json.dumps([str(t) for t in talks]) + "\n")
        env["DZ_DIALOG_SCRIPT"] = str(script)
        with app_session(home=(root, env)) as (s, _, _env):
            s.wait_for("return !!document.querySelector('[data-testid=drop-zone]')", timeout=30)
            s.execute("document.querySelector('[data-testid=drop-zone]').click()")
            s.wait_for(f"return !!({TRIGGER[len('return '):]})", timeout=60)
            for width, height in screens.SIZES:
                screens.resize(s, width, height)
                s.execute(f"{TRIGGER[len('return '):]}.focus()")
                screens.press(s, "Enter")
                s.wait_for(f"return !!(function() {{ {MENU} }})()", timeout=10)
                # Opened when its fade-in has ended (slow on a loaded machine).
                s.wait_for("return [...document.querySelectorAll('[role=menu]')].every((m) => parseFloat(getComputedStyle(m).opacity) > 0.98)",
                           timeout=20)
                menu = s.execute(MENU)
                assert len(menu["items"]) == 3, menu
                left, top, right, bottom = menu["box"]
                vw, vh = menu["view"]
                assert left >= 0 and top >= 0 and right <= vw and bottom <= vh, menu
                screens.shot(s, f"export-menu-{language}-{theme}-{width}x{height}")
                screens.press(s, "Escape")
                s.wait_for(f"return !(function() {{ {MENU} }})()", timeout=10)
                s.wait_for(f"return document.activeElement === ({TRIGGER[len('return '):]})", timeout=5)


@pytest.mark.long(140)
def test_export_menu_of_a_batch():
    _menu_run("en-US", "light")
    _menu_run("ar-SA", "dark")
