"""The AI assistant in the real window against the loopback provider server: an OpenAI-compatible
connection set up in Settings > AI Assistant passes "Run check", a saved project is summarised
(the Summary tab streams the answer and renders it as Markdown), a question is asked and shows in
the thread, and after a restart the project still has both, in its transcript.json too. The key
typed goes to the Secret Service, never to the settings file. Screenshots of every screen of the
assistant in English and Arabic, light and dark, at 900x620 and 1280x800 go to the artefacts."""
import json
import pathlib
import re
import subprocess
import sys
import time
import wave

import pytest

from harness import app_session, private_home, save_screenshot, set_window_size, wait
from webdriver import WebDriverError

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
import make_model  # noqa: E402

APP_ID = "com.dividavido.zavozaduzo"
PROJECT = "Planning call"
SUMMARY_PIECES = ["## Overview\n\n", "The team moves the release ", "to **Friday**.\n\n", "- [ ] Update the notes\n",
                  "- [x] Book the room\n"]
SUMMARY = "".join(SUMMARY_PIECES).strip()
ANSWER_PIECES = ["The release ", "moves to **Friday**."]
ANSWER = "".join(ANSWER_PIECES)
QUESTION = "When is the release?"
SIZES = [(900, 620), (1280, 800)]
ENTER = "\ue007"
ESCAPE = "\ue00c"

OPEN_PROJECT = """
const name = arguments[0];
const entry = [...document.querySelectorAll('.sidebar button')].find((b) => !b.disabled &&
  (b.title === name || b.getAttribute('aria-label') === name || b.textContent.trim().startsWith(name)));
if (!entry) return false;
entry.click();
return true;
"""

# A text typed into a React field, as an input event would bring it.
SET_FIELD = """
const [el, value] = arguments;
const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype
  : el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
"""

BY_LABEL = """
const label = [...document.querySelectorAll('.settings-content-body label')].find((l) => l.textContent.trim() === arguments[0]);
return label ? document.getElementById(label.htmlFor) : null;
"""

def _provider():
    proc = subprocess.Popen([sys.executable, str(ROOT / "tests" / "support" / "provider_server.py")],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("READY "), line
    return proc, int(line.split()[1])


def _control(port, path, body=None):
    import urllib.request
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=None if body is None else json.dumps(body).encode(),
                                 method="GET" if body is None else "POST")
    with urllib.request.urlopen(req, timeout=10) as res:
        return json.loads(res.read())


def _prepare(root, language="en-US", theme="light"):
    models = root / "models"
    models.mkdir(exist_ok=True)
    model = models / "ggml-tiny-test.bin"
    if not model.exists():
        make_model.write_whisper_model(str(model), "tiny-test", 1, False, "f16")
    folder = root / "projects" / f"{PROJECT}-20261201-100000"
    if not folder.exists():
        folder.mkdir(parents=True)
        lines = ["We looked at the release date.", "Thursday is too early for the notes.", "Let us move it to Friday.",
                 "I will book the room.", "Then we are done."]
        (folder / "transcript.json").write_text(json.dumps({
            "version": 1, "name": PROJECT, "sourcePath": str(folder / "audio.wav"), "createdAt": "2026-12-01T10:00:00.000Z",
            "language": "en", "modelPath": str(model), "audioFile": "audio.wav",
            "segments": [{"start": i * 300, "stop": i * 300 + 280, "text": t, "speaker": i % 2} for i, t in enumerate(lines)]}))
        with wave.open(str(folder / "audio.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(8000)
            w.writeframes(b"\0\0" * 8000 * 16)
    config = root / "config" / APP_ID
    config.mkdir(parents=True, exist_ok=True)
    path = config / "app_config.json"
    settings = json.loads(path.read_text()) if path.exists() else {}
    settings.update({
        "general.firstRun": False,
        "general.displayLanguage": language,
        "general.theme": theme,
        "models_folder": str(models),
        "model.path": str(model),
        "model.noGpu": True,
        "transcription.projectsPath": str(root / "projects"),
        # Every outside host of the assistant points at a closed loopback port.
        "network.aiHosts": {k: "http://127.0.0.1:9" for k in ("anthropicApi", "anthropicConsole", "anthropicDocs", "ollamaLibrary")}
        | {"openaiApi": "http://127.0.0.1:9/v1"},
    })
    path.write_text(json.dumps(settings))
    return folder / "transcript.json", path


def _type(s, text):
    actions = []
    for ch in text:
        actions += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
    s.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
    s.command("DELETE", "/actions")


def _open_settings(s, place):
    s.wait_for("return !!document.querySelector('.sidebar')", timeout=30)
    s.execute(f"window.dispatchEvent(new CustomEvent('dividavido:open-settings', {{detail: {{scrollTo: '{place}'}}}}))")
    s.wait_for(f"return document.querySelector('#settings-content-title')?.dataset.sectionTitle === '{place}'", timeout=20)


def _close_dialog(s):
    s.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": ESCAPE}, {"type": "keyUp", "value": ESCAPE}]}]})
    s.command("DELETE", "/actions")
    s.wait_for("return !document.querySelector('[role=dialog]')", timeout=10)


def _field(s, label):
    el = s.execute(BY_LABEL, label)
    assert el is not None, label
    return el


def _set(s, label, value):
    s.execute(SET_FIELD, _field(s, label), value)


def _open_project(s):
    deadline = time.monotonic() + 30
    while not s.execute(OPEN_PROJECT, PROJECT):
        assert time.monotonic() < deadline, "the project never showed under Recents"
        time.sleep(0.2)
    s.wait_for("return document.querySelectorAll('[data-testid=transcript-rows] [data-index]').length > 0", timeout=30)


def _saved(path, holds, what):
    """The file's JSON once `holds` is true of it: the program writes it a moment after the page
    shows the change, later still on a busy machine."""
    def read():
        try:
            j = json.loads(path.read_text())
        except (OSError, ValueError):
            return None
        return j if holds(j) else None
    return wait(read, 20, what)


def _summary_tab(s):
    s.wait_for("return [...document.querySelectorAll('[role=tab]')].length === 2", timeout=20)
    s.execute("document.querySelectorAll('[role=tab]')[1].click()")
    s.wait_for("return !!document.querySelector('.ai-summary-tab')", timeout=10)


def _resize(s, width, height):
    """The harness's resize, once more when the page was busy re-laying itself out."""
    try:
        set_window_size(s, width, height)
    except WebDriverError:
        time.sleep(1)
        set_window_size(s, width, height)


def _shot(s, name):
    # Two frames: on a loaded machine a fixed pause can end before the change is painted.
    s.execute_async("const done = arguments[arguments.length - 1];"
                    " requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
    time.sleep(0.2)
    save_screenshot(s, f"ai-{name}")


def _no_overflow(s, label):
    """Nothing of the assistant's screens sticks out past the window's right or left edge, and the
    page does not scroll sideways (a right-to-left page scrolls to whatever reaches past its left)."""
    wide = s.execute("""
const w = window.innerWidth;
const page = document.scrollingElement;
return [...document.querySelectorAll('.ai-summary-tab *, .settings-content-body *, .ai-question-box *')]
  .filter((e) => { const r = e.getBoundingClientRect(); return r.width > 0 && (r.right > w + 1 || r.left < -1); })
  .slice(0, 5).map((e) => e.className || e.tagName)
  .concat(page.scrollWidth > page.clientWidth ? ['the page: ' + page.scrollWidth + ' wide in ' + page.clientWidth] : []);""")
    assert wide == [], (label, wide)


def test_summarise_and_ask_kept_in_the_project():
    proc, port = _provider()
    try:
        with private_home() as (root, env):
            record_path, settings_path = _prepare(root)
            _control(port, "/_script", [
                {"reply": "OK"},
                {"pieces": SUMMARY_PIECES, "delayMs": 250},
                {"pieces": ANSWER_PIECES, "delayMs": 250},
            ])
            with app_session(home=(root, env)) as (s, _, _env):
                set_window_size(s, 1280, 800)
                # The connection: OpenAI compatible, on the loopback server, with a key.
                _open_settings(s, "ai")
                s.execute(SET_FIELD, _field(s, "Platform"), "openai")
                s.wait_for("return [...document.querySelectorAll('.settings-content-body label')].some((l) => l.textContent.trim() === 'Base URL')")
                _set(s, "Base URL", f"http://127.0.0.1:{port}/v1/")
                _set(s, "Model", "e2e-model")
                _set(s, "API Key", "sk-e2e-secret")
                s.execute("document.querySelector('[data-task=summary] [role=switch]').click()")
                assert s.execute("return document.querySelector('[data-action=ai-check]').textContent") == "Run check"
                s.execute("document.querySelector('[data-action=ai-check]').click()")
                result = s.wait_for("const t = document.querySelector('[data-testid=ai-check-result]').textContent;"
                                    " return /^Works · \\d+ ms$/.test(t) ? t : null", timeout=30)
                assert re.fullmatch(r"Works · \d+ ms", result), result
                [check] = _control(port, "/_requests")
                assert check["path"] == "/v1/chat/completions", check
                assert ["Authorization", "Bearer sk-e2e-secret"] in check["headers"], check["headers"]
                assert check["body"]["model"] == "e2e-model" and check["body"]["stream"] is False, check["body"]
                assert check["body"]["messages"] == [{"role": "user", "content": "Reply with the single word OK."}]
                assert "max_tokens" in check["body"] and "max_completion_tokens" not in check["body"], check["body"]
                stored = _saved(settings_path, lambda j: j.get("ai", {}).get("tasks", {}).get("summary", {}).get("enabled"),
                                "the settings file with the summary switched on")
                assert stored["ai"]["connection"]["platform"] == "openai", stored["ai"]
                assert stored["ai"]["connection"]["openaiApiKey"] == "", stored["ai"]
                assert stored["ai"]["tasks"]["summary"]["enabled"] is True
                assert "sk-e2e-secret" not in settings_path.read_text()
                _close_dialog(s)

                # The summary streams into the Summary tab and is rendered as Markdown.
                _open_project(s)
                s.wait_for("return !!document.querySelector('[data-action=summarize]')", timeout=10)
                s.execute("document.querySelector('[data-action=summarize]').click()")
                s.wait_for("return !!document.querySelector('[role=menuitem]')", timeout=10)
                s.execute("document.querySelector('[role=menuitem]').click()")
                draft = s.wait_for("const d = document.querySelector('.ai-streaming'); return d ? d.textContent : null",
                                   timeout=20, interval=0.02)
                assert draft and len(draft) < len(SUMMARY), draft
                assert s.execute("return document.querySelector('[role=tab][aria-selected=true]').textContent") == "Summary"
                s.wait_for("return !document.querySelector('.ai-streaming') && !!document.querySelector('.ai-summary h2')",
                           timeout=30)
                rendered = s.execute("""
const md = document.querySelector('.ai-summary .dz-markdown');
return { h2: md.querySelector('h2').textContent, bold: md.querySelector('strong').textContent,
         boxes: md.querySelectorAll('input[type=checkbox]').length };""")
                assert rendered == {"h2": "Overview", "bold": "Friday", "boxes": 2}, rendered
                assert s.execute("return document.querySelector('[data-action=summarize]').textContent") == "Improve summary"

                # A question: typed into the box, sent with Enter, answered into the thread.
                s.execute("document.querySelector('.ai-question-input textarea').focus()")
                _type(s, QUESTION)
                _type(s, ENTER)
                s.wait_for("return !!document.querySelector('.ai-asking')", timeout=10, interval=0.02)
                assert s.execute("return document.querySelector('.ai-question-input textarea').value") == ""
                assert s.execute("return document.activeElement === document.querySelector('.ai-question-input textarea')")
                s.wait_for("return !document.querySelector('.ai-asking') && !!document.querySelector('[data-entry=\"0\"] strong')",
                           timeout=30)
                entry = s.execute("const e = document.querySelector('[data-entry=\"0\"]');"
                                  " return [e.querySelector('.ai-question-text').textContent, e.querySelector('.dz-markdown').textContent]")
                assert entry == [QUESTION, "The release moves to Friday."], entry
                _, summary_req, question_req = _control(port, "/_requests")
                assert summary_req["body"]["stream"] is True
                assert "[Speaker 1] We looked at the release date." in summary_req["body"]["messages"][0]["content"]
                assert question_req["body"]["messages"][0]["content"].endswith(f"Question: {QUESTION}")
                kept = _saved(record_path, lambda j: "thread" in j, "the project file with the question")
                assert kept["summary"] == SUMMARY and kept["thread"] == [{"question": QUESTION, "answer": ANSWER}], kept
                _shot(s, "summary-en-US-light-1280x800")

            # After a restart the project opens with both, and the file still holds them.
            with app_session(home=(root, env)) as (s, _, _env):
                _open_project(s)
                _summary_tab(s)
                s.wait_for("return !!document.querySelector('.ai-summary h2') && !!document.querySelector('[data-entry=\"0\"]')",
                           timeout=10)
                assert s.execute("return document.querySelector('[data-entry=\"0\"] .ai-question-text').textContent") == QUESTION
                kept = json.loads(record_path.read_text())
                assert kept["summary"] == SUMMARY and kept["thread"] == [{"question": QUESTION, "answer": ANSWER}], kept
                # The key came back from the Secret Service.
                _open_settings(s, "ai")
                assert s.execute("return arguments[0].value", _field(s, "API Key")) == "sk-e2e-secret"
                _close_dialog(s)
    finally:
        proc.kill()


@pytest.mark.parametrize("language, theme", (("en-US", "light"), ("en-US", "dark"), ("ar-SA", "light"), ("ar-SA", "dark")))
def test_assistant_screens_in_every_look(language, theme):
    """Each screen of the assistant, for the eye of a reviewer; and nothing spills out sideways."""
    proc, port = _provider()
    try:
        with private_home() as (root, env):
            record_path, settings_path = _prepare(root, language, theme)
            kept = json.loads(record_path.read_text())
            kept["summary"] = SUMMARY + "\n\n| Who | What |\n|---|---|\n| Ada | Notes |\n| Lin | Room |"
            kept["thread"] = [{"question": QUESTION, "answer": ANSWER}, {"question": "Who books the room?", "answer": "Lin does."}]
            record_path.write_text(json.dumps(kept))
            settings = json.loads(settings_path.read_text())
            settings["ai"] = {"connection": {"platform": "openai", "model": "e2e-model", "contextTokens": 65536,
                                             "claudeApiKey": "", "ollamaBaseUrl": "http://localhost:11434",
                                             "openaiBaseUrl": f"http://127.0.0.1:{port}/v1", "openaiApiKey": ""},
                              "tasks": {"summary": {"enabled": True, "autoOnFinish": False, "preset": "meeting-notes",
                                                    "prompt": "Notes in {language}:\n{transcript}"},
                                        "dictation": {"enabled": False, "preset": "punctuation", "prompt": "Fix {text}"}}}
            settings_path.write_text(json.dumps(settings))
            _control(port, "/_script", [{"status": 401, "body": '{"error":{"message":"invalid key"}}'}])
            with app_session(home=(root, env)) as (s, _, _env):
                rtl = language.startswith("ar")
                s.wait_for(f"return document.documentElement.dir === '{'rtl' if rtl else 'ltr'}'", timeout=20)
                _open_project(s)
                _summary_tab(s)
                s.wait_for("return !!document.querySelector('[data-entry=\"1\"]')", timeout=10)
                assert s.execute("return getComputedStyle(document.querySelector('.ai-summary .dz-markdown p')).direction") == "ltr"
                # An English question runs left to right in any window, its remove button at its end.
                assert s.execute("return getComputedStyle(document.querySelector('[data-entry=\"0\"] .ai-question')).direction") == "ltr"
                for w, h in SIZES:
                    _resize(s, w, h)
                    tag = f"{language}-{theme}-{w}x{h}"
                    _no_overflow(s, tag)
                    # The question box stays at the foot of the tab, above the player.
                    foot = s.execute("""
const q = document.querySelector('.ai-question-box').getBoundingClientRect();
const p = document.querySelector('[data-testid=player]');
return [q.bottom, p ? p.getBoundingClientRect().top : window.innerHeight, q.height];""")
                    assert foot[0] <= foot[1] + 0.5 and foot[2] > 30, (tag, foot)
                    _shot(s, f"summary-tab-{tag}")
                # The question box was last measured at the large size; with its tab left, the
                # window made small again still does not scroll sideways.
                s.execute("document.querySelectorAll('[role=tab]')[0].click()")
                s.wait_for("return !document.querySelector('.ai-question-box')", timeout=10)
                _resize(s, *SIZES[0])
                _no_overflow(s, f"{language}-{theme} transcript tab after the summary")
                _resize(s, *SIZES[1])
                _summary_tab(s)
                s.execute("document.querySelector('[data-action=summarize]').click()")
                s.wait_for("return document.querySelectorAll('[role=menuitem]').length === 2", timeout=10)
                s.execute("document.querySelectorAll('[role=menuitem]')[1].click()")
                s.wait_for("return !!document.querySelector('.ai-fine-tune')", timeout=10)
                _shot(s, f"fine-tune-{language}-{theme}-1280x800")
                _close_dialog(s)

                _open_settings(s, "ai")
                # Run check against a refusing provider: the error box with its Copy button.
                s.execute("document.querySelector('[data-action=ai-check]').click()")
                s.wait_for("return !!document.querySelector('.ai-check-error')", timeout=20)
                assert "OpenAI: 401" in s.execute("return document.querySelector('.ai-check-error').textContent")
                for w, h in SIZES:
                    _resize(s, w, h)
                    _no_overflow(s, f"settings {language} {theme} {w}x{h}")
                    _shot(s, f"settings-{language}-{theme}-{w}x{h}")
                # Focusing its Copy button brings the error box into sight, whichever box scrolls.
                s.execute("document.querySelector('.ai-check-error button').focus()")
                _shot(s, f"settings-check-failed-{language}-{theme}")
                # Both prompt pages, each reached from its row and left with Back.
                for index, key in ((0, "ai-summary"), (1, "ai-dictation")):
                    s.execute(f"document.querySelectorAll('.settings-content-body [data-task] button')[{index}].click()")
                    s.wait_for(f"return document.querySelector('#settings-content-title')?.dataset.sectionTitle === '{key}'")
                    flipped = s.execute("return getComputedStyle(document.querySelector('[data-action=back] svg')).transform")
                    assert (flipped not in ("none", "")) == rtl, (key, flipped)
                    _no_overflow(s, f"{key} {language} {theme}")
                    _shot(s, f"{key}-{language}-{theme}-1280x800")
                    s.execute("document.querySelector('[data-action=back]').click()")
                    s.wait_for("return document.querySelector('#settings-content-title')?.dataset.sectionTitle === 'ai'")
                _close_dialog(s)
    finally:
        proc.kill()
