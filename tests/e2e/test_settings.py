"""The Settings dialog in the real window: every section and sub-page walked in English and
Arabic, light and dark, at 800x600 and 1280x800 (screenshots kept for review); a stepper edit
reaches app_config.json; the API server switched on from the Agents section; the skill installed
for "claude" into the private HOME and read back; the dictation indicator follows the dark theme
and is still refused the settings store."""
import json
import os
import pathlib
import sys
import time

import pytest

from harness import app_session, binary, invoke, open_settings, private_home, show_section
from screens import assert_dialog_centred

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
import make_model  # noqa: E402

SECTIONS = ["general", "privacy", "transcription", "models", "tuning", "recording", "dictation", "ai", "phone", "api",
            "advanced"]
# Sub-pages reached from a row of their section: (section, row label in English, key).
SUB_PAGES = [("tuning", "Whisper options", "whisper-options"), ("tuning", "Audio processing", "audio-processing"),
             ("transcription", "Change…", "auto-export")]


def _out_dir():
    out = pathlib.Path(os.environ.get("DZ_E2E_OUT") or pathlib.Path(binary()).parents[1] / "test-output" / "settings")
    out.mkdir(parents=True, exist_ok=True)
    return out


def _wait(predicate, timeout=30, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def _home(theme, language):
    home = private_home()
    root, env = home.__enter__()
    models = root / "models"
    models.mkdir()
    model = models / "ggml-tiny-test.bin"
    make_model.write_whisper_model(str(model), "tiny-test", 1, False, "f16")
    config = root / "config" / "com.dividavido.zavozaduzo"
    config.mkdir(parents=True, exist_ok=True)
    (config / "app_config.json").write_text(json.dumps({
        "general.displayLanguage": language,
        "general.theme": theme,
        "models_folder": str(models),
        "model.path": str(model),
        "model.noGpu": True,
        "transcription.projectsPath": str(root / "projects"),
    }))
    return home, root, env, config / "app_config.json"


def _config(path):
    return json.loads(path.read_text())


def _resize(s, width, height):
    s.command("POST", "/window/rect", {"width": width, "height": height})
    time.sleep(0.4)


def _open_row(s, label, key):
    s.execute("""
const row = [...document.querySelectorAll('.settings-content-body button')]
  .find((b) => b.textContent.includes(arguments[0]));
row.click();""", label)
    s.wait_for(f"return document.querySelector('#settings-content-title')?.dataset.sectionTitle === '{key}'")


def _back(s):
    s.execute("document.querySelector('[data-action=back]').click()")
    s.wait_for("return !document.querySelector('[data-action=back]')")


def _shot(s, name):
    time.sleep(0.25)
    (_out_dir() / f"{name}.png").write_bytes(s.screenshot_png())


def _walk(s, tag, labels):
    """Every section and sub-page, one screenshot each; the sub-page rows carry mirrored chevrons in RTL."""
    rtl = s.execute("return document.documentElement.dir") == "rtl"
    for section in SECTIONS:
        show_section(s, section)
        # Content, not an error boundary: the body has something in it.
        assert s.execute("return document.querySelector('.settings-content-body').textContent.length") > 0, section
        # One title per section: the Models page adds none of its own under the dialog's.
        titles = s.execute("return [...document.querySelectorAll('.settings-content h2, .settings-content h3, .settings-content h4')].map((h) => h.textContent)")
        assert len(titles) == len(set(titles)), (section, titles)
        time.sleep(0.25)  # the opening transition
        assert_dialog_centred(s, "[role=dialog]", f"{tag}-{section}")
        _shot(s, f"{tag}-{section}")
        if section == "privacy":
            _privacy_policy(s, tag)
        if section == "tuning":
            # No speaker model this build runs: the switch is off, disabled, and its row says why.
            first = s.execute("const i = document.querySelector('.settings-content-body input[type=checkbox]');"
                              "return {disabled: i.disabled, checked: i.checked,"
                              " why: i.closest('.settings-row').querySelector('.settings-row-description')?.textContent};")
            assert first["disabled"] and not first["checked"] and first["why"], (tag, first)
    for section, label, key in SUB_PAGES:
        show_section(s, section)
        _open_row(s, labels.get(label, label), key)
        transform = s.execute("return getComputedStyle(document.querySelector('[data-action=back] svg')).transform")
        assert (transform not in ("none", "")) == rtl, (key, transform)
        _shot(s, f"{tag}-{key}")
        _back(s)
        if section == "tuning":
            chevron = s.execute("return getComputedStyle(document.querySelector('.settings-action-row .dz-flip-rtl')).transform")
            assert (chevron not in ("none", "")) == rtl, (section, chevron)


def _privacy_policy(s, tag):
    """The policy of this build: no analytics key, no relay configured, no support address; the
    section's own contact row says so too and drafts nothing."""
    s.execute("document.querySelector('.settings-content-body .settings-action-row').click()")
    s.wait_for("return !!document.querySelector('.privacy-policy-dialog .privacy-policy h2')", timeout=10)
    time.sleep(0.4)  # the opening transition
    text = s.execute("return document.querySelector('.privacy-policy-dialog .privacy-policy').textContent")
    for said in ("This build carries no analytics key", "No relay is configured", "This build has no support address."):
        assert said in text, (tag, said)
    for never in ("This build has no phone handoff screens", "carries an analytics key", ":::"):
        assert never not in text, (tag, never)
    assert_dialog_centred(s, "[role=dialog]", f"{tag}-privacy-policy")
    _shot(s, f"{tag}-privacy-policy")
    s.execute("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))")
    s.wait_for("return !document.querySelector('.privacy-policy-dialog')")
    contact = s.execute("const rows = [...document.querySelectorAll('.settings-content-body .settings-action-row')];"
                        "const r = rows[rows.length - 1]; return {disabled: r.disabled, text: r.textContent};")
    assert contact["disabled"], (tag, contact)


def _type_stepper(s, label, text):
    s.execute("""
const input = [...document.querySelectorAll('[role=spinbutton]')].find((e) => e.getAttribute('aria-label') === arguments[0]);
input.focus();
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[1]);
input.dispatchEvent(new Event('input', { bubbles: true }));
input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
input.blur();""", label, text)


def _toasts(s):
    return s.execute("return [...document.querySelectorAll('.toast .mantine-Notification-title')].map((e) => e.textContent)")


def test_settings_walk_stepper_api_server_and_skill_in_english():
    home, root, env, config = _home("light", "en-US")
    try:
        with app_session(home=(root, env)) as (s, _, _env):
            _resize(s, 1280, 800)
            open_settings(s)
            assert s.execute("return document.querySelector('#settings-content-title').textContent") == "General"
            assert s.execute("return document.activeElement?.dataset.section") == "general"
            _walk(s, "en-light-1280x800", {})

            # A typed stepper value is rounded to the step and written to the settings file.
            show_section(s, "tuning")
            _open_row(s, "Whisper options", "whisper-options")
            _type_stepper(s, "Temperature", "0,35")
            _wait(lambda: _config(config).get("transcription.modelOptions", {}).get("temperature") == 0.4,
                  what="temperature 0.4 in app_config.json")
            _back(s)
            assert s.execute("return document.querySelector('.settings-content-body').textContent").count("Customized") == 1

            # The plus button of "Unload model after inactivity" steps by five minutes.
            show_section(s, "advanced")
            s.execute("""
const plus = document.querySelector('.settings-content-body [data-step=up]');
plus.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0 }));
plus.dispatchEvent(new PointerEvent('pointerup', { bubbles: true, button: 0 }));""")
            _wait(lambda: _config(config).get("model.unloadTimeoutMinutes") == 10, what="unload timeout 10")
            time.sleep(1)
            assert _config(config).get("model.unloadTimeoutMinutes") == 10, "the repeat ran on after the release"

            # Agents: switch the API server on; its base URL shows under the switch.
            show_section(s, "api")
            # The start-up model load may already have started the server; the switch shows the process.
            time.sleep(0.5)
            running = s.execute("return document.querySelector('.settings-content-body input[role=switch]').checked")
            disabled = s.execute("return [...document.querySelectorAll('.settings-action-row')].filter((b) => b.disabled).length")
            assert disabled == (0 if running else 4), (running, disabled)
            if running:
                s.execute("document.querySelector('.settings-content-body input[role=switch]').click()")
                s.wait_for("return document.querySelector('.settings-content-body').textContent.includes('API server is off')",
                           timeout=60)
                assert s.execute("return [...document.querySelectorAll('.settings-action-row')].filter((b) => b.disabled).length") == 4
            s.execute("document.querySelector('.settings-content-body input[role=switch]').click()")
            url = s.wait_for("""
const t = document.querySelector('.settings-content-body').textContent;
const m = /http:\\/\\/127\\.0\\.0\\.1:\\d+/.exec(t);
return t.includes('API server is running') && m ? m[0] : null;""", timeout=60)
            _shot(s, "en-light-1280x800-api-running")

            # Install the skill for Claude Code; the notice names the written file. The skill begins
            # with the running server's own "/skill", which the page fetches through the shell's
            # HTTP plugin.
            s.execute("""
[...document.querySelectorAll('.settings-action-row')].find((b) => b.textContent.includes('Claude Code')).click();""")
            skill_file = pathlib.Path(env["HOME"]) / ".claude" / "skills" / "dividavido-transcribe" / "SKILL.md"
            note = s.wait_for("return /Skill installed to (\\S+SKILL\\.md)/.exec(document.body.innerText)?.[1] || null",
                              timeout=30)
            path = pathlib.Path(note)
            assert path == skill_file, path
            skill = path.read_text()
            lines = skill.split("\n")
            assert lines[:2] == ["---", "name: dividavido-transcribe"] and lines[3:5] == ["---", ""], lines[:5]
            assert "## The base URL changes every run" in skill
            assert f"`{url}` was correct when this skill was installed." in skill
            assert str(root / "projects") in skill
            assert str(config) in skill
            assert not list(path.parent.glob("*.tmp*")), list(path.parent.iterdir())
    finally:
        home.__exit__(None, None, None)


@pytest.mark.parametrize("theme, language", (("dark", "en-US"), ("light", "ar-SA")))
def test_settings_walk_centred_in_the_other_looks(theme, language):
    """English dark and Arabic light at both sizes: the dialog centred, nothing spilling."""
    home, root, env, _ = _home(theme, language)
    try:
        with app_session(home=(root, env)) as (s, _, _env):
            s.wait_for("return !!document.querySelector('.toolbar')", timeout=20)
            rtl = language == "ar-SA"
            labels = {"Whisper options": "خيارات Whisper", "Audio processing": "معالجة الصوت", "Change…": "تغيير…"} if rtl else {}
            for width, height in ((1280, 800), (900, 620)):
                _resize(s, width, height)
                open_settings(s)
                _walk(s, f"{language[:2]}-{theme}-{width}x{height}", labels)
                s.execute("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))")
                s.wait_for("return !document.querySelector('.settings-layout')")
    finally:
        home.__exit__(None, None, None)


def test_settings_walk_in_arabic_dark_and_indicator_theme():
    home, root, env, config = _home("dark", "ar-SA")
    try:
        with app_session(home=(root, env)) as (s, _, _env):
            s.wait_for("return document.documentElement.dir === 'rtl'", timeout=20)
            main = s.command("GET", "/window")
            labels = {"Whisper options": "خيارات Whisper", "Audio processing": "معالجة الصوت", "Change…": "تغيير…"}
            for width, height in ((800, 600), (1280, 800)):
                _resize(s, width, height)
                open_settings(s)
                assert s.execute("return document.querySelector('#settings-content-title').textContent") == "عام"
                _walk(s, f"ar-dark-{width}x{height}", labels)
                s.execute("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))")
                s.wait_for("return !document.querySelector('.settings-layout')")

            # The indicator cannot read the theme setting, yet it follows the main window's dark theme.
            handle = None
            deadline = time.monotonic() + 20
            while handle is None and time.monotonic() < deadline:
                for h in s.command("GET", "/window/handles"):
                    if h == main:
                        continue
                    s.command("POST", "/window", {"handle": h})
                    if "window=dictation-indicator" in s.url():
                        handle = h
                        break
                time.sleep(0.2)
            assert handle, "no indicator window"
            s.wait_for("return document.documentElement.classList.contains('dark')", timeout=20)
            got = invoke(s, "plugin:store|get", {"path": "app_config.json", "key": "general.theme"})
            assert got == {"ok": False, "value": "plugin:store|get not allowed for window dictation-indicator"}, got
            s.command("POST", "/window", {"handle": main})
    finally:
        home.__exit__(None, None, None)
