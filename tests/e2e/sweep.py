#!/usr/bin/env python3
"""A screenshot of every main screen and dialog, for the eye, in each look at 1280x800 and 900x620.

    scripts/with-desktop.sh /usr/bin/python3 tests/e2e/sweep.py --build build/main --out /tmp/dz-sweep
    ... [--looks en-light,ar-dark] [--only transcript]

Drives the real program under the desktop session (Xvfb, PulseAudio) through WebKitWebDriver; outside
hosts are loopback servers. Not a test: a screen that cannot be reached is reported and the sweep
goes on. PNGs are named LOOK-WIDTHxHEIGHT-SCREEN.png."""
import argparse
import http.server
import json
import os
import pathlib
import sys
import tempfile
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

LOOKS = {"en-light": ("en-US", "light"), "en-dark": ("en-US", "dark"), "ar": ("ar-SA", "light"),
         "ar-dark": ("ar-SA", "dark")}
SIZES = ((1280, 800), (900, 620))
ESCAPE = "\ue00c"
failures = []


class _Hub(http.server.BaseHTTPRequestHandler):
    """Every model slowly (zeros of the promised length) until `refuse` is set, then 404."""
    refuse = False

    def do_GET(self):  # noqa: N802
        if _Hub.refuse:
            self.send_error(404)
            return
        size = 77691713
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        block = bytes(64 << 10)
        try:
            for _ in range(size // len(block)):
                if _Hub.refuse:
                    return
                self.wfile.write(block)
                time.sleep(0.05)
        except OSError:
            pass

    def log_message(self, *args):
        pass


def wanted(only, name):
    return not only or any(o in name for o in only)


def step(name, fn, *args):
    try:
        fn(*args)
    except Exception:  # noqa: BLE001 - the sweep reports and goes on
        failures.append(name)
        print(f"sweep: {name} failed\n{traceback.format_exc()}", file=sys.stderr)


def settle(s):
    s.execute_async("const done = arguments[arguments.length - 1];"
                    "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));")
    time.sleep(0.45)  # opening transitions


# Boxes that scroll sideways: a page is meant to fit its window's width.
SIDEWAYS = """
const out = [];
const page = document.scrollingElement;
const name = (el) => el.tagName + '.' + String(el.className?.baseVal ?? el.className).split(' ')[0];
for (const el of [page, ...document.querySelectorAll('body *')]) {
  if (!el || el.scrollWidth <= el.clientWidth + 1) continue;
  if (el === page || ['auto', 'scroll'].includes(getComputedStyle(el).overflowX))
    out.push(name(el) + ' ' + el.scrollWidth + '>' + el.clientWidth);
}
// What makes the page wider: boxes past its start or end edge.
if (page.scrollWidth > page.clientWidth + 1)
  for (const el of document.querySelectorAll('body *')) {
    const r = el.getBoundingClientRect();
    if (r.width > 0 && (r.left < -1 || r.right > page.clientWidth + 1) && !el.classList.contains('skip-link'))
      out.push(name(el) + ' at ' + Math.round(r.left) + '..' + Math.round(r.right));
  }
return out.slice(0, 8);
"""


def snap(s, look, size, screen):
    from harness import save_screenshot
    settle(s)
    name = f"{look}-{size[0]}x{size[1]}-{screen}"
    save_screenshot(s, name)
    sideways = s.execute(SIDEWAYS)
    if sideways:
        print(f"sweep: {name} scrolls sideways: {sideways}", file=sys.stderr)


def key(s, value):
    from screens import press
    press(s, value)


def type_text(s, text):
    from test_transcript_reading import _type
    _type(s, text)


def close_dialogs(s):
    for _ in range(4):
        if not s.execute("return !!document.querySelector('[role=dialog]')"):
            return
        key(s, ESCAPE)
        time.sleep(0.4)


def click(s, selector, timeout=20):
    s.wait_for(f"const e = document.querySelector({json.dumps(selector)}); if (!e || e.disabled) return false;"
               " e.click(); return true;", timeout=timeout)


def go_home(s):
    close_dialogs(s)
    if s.execute("return !!document.querySelector('[data-page=home]')"):
        return
    s.execute("const b = document.querySelector('.title-bar [data-action=new]') ||"
              " [...document.querySelectorAll('.title-bar button')].find((e) => /^(New|جديد)$/.test(e.textContent.trim()));"
              " b && b.click();")
    s.wait_for("return !!document.querySelector('[data-page=home]')", timeout=20)


# No model yet: the home screen's card, its download running, and a download that failed.
def no_model_look(look, lang, theme, only):
    from harness import app_session, make_pki, private_home, set_window_size, write_settings
    from test_dialogs_models import _online_probe, _start

    with private_home() as (root, env), tempfile.TemporaryDirectory() as pki_dir:
        pki = pathlib.Path(pki_dir)
        make_pki(pki)
        _Hub.refuse = False
        hub = _start(_Hub, pki)
        probe, probe_sock = _online_probe()
        port = hub.server_port
        write_settings(root, {
            "general.firstRun": False, "general.displayLanguage": lang, "general.theme": theme,
            "network.modelHosts": {"hub": f"127.0.0.1:{port}", "releaseMirror": f"https://127.0.0.1:{port}/mirror",
                                   "contentServer": f"https://127.0.0.1:{port}"},
            "network.extraCaBundle": str(pki / "ca.pem"), "network.onlineProbeAddresses": [probe, probe],
            "transcription.projectsPath": str(root / "projects")})
        try:
            with app_session(home=(root, env)) as (s, _, _):
                s.wait_for("return !!document.querySelector('[data-page=home] .no-models-home')", timeout=30)
                if wanted(only, "home-no-model"):
                    for size in SIZES:
                        set_window_size(s, *size)
                        snap(s, look, size, "home-no-model")
                if not wanted(only, "download-card"):
                    return
                click(s, ".no-models-home .no-models-download")
                s.wait_for("return document.querySelector('.no-models-home')?.dataset.phase === 'running'"
                           " && !!document.querySelector('.no-models-home [role=progressbar]')", timeout=30)
                time.sleep(1.5)
                for size in SIZES:
                    set_window_size(s, *size)
                    snap(s, look, size, "download-card-running")
                _Hub.refuse = True
                s.execute("[...document.querySelectorAll('.no-models-home button')].pop().click()")
                s.wait_for("return document.querySelector('.no-models-home')?.dataset.phase !== 'running'", timeout=30)
                click(s, ".no-models-home button")
                s.wait_for("return document.querySelector('.no-models-home')?.dataset.phase === 'failed'", timeout=60)
                for size in SIZES:
                    set_window_size(s, *size)
                    snap(s, look, size, "download-card-failed")
        finally:
            hub.shutdown()
            probe_sock.close()


# With a model and a mixed Arabic and English project: everything else.
def main_look(look, lang, theme, only):
    from harness import app_session, private_home, set_window_size, use_session_pulse
    import test_transcript_reading as reading

    with private_home() as (root, env):
        use_session_pulse(env)
        reading._prepare(root, lang, theme)
        # A kept summary and thread: the assistant's tab shows without asking a provider.
        record = next((root / "projects").glob("*/transcript.json"))
        kept = json.loads(record.read_text())
        kept["summary"] = "## Overview\n\nThe team moves the release to **Friday**.\n\n- [ ] Update the notes\n- [x] Book the room"
        kept["thread"] = [{"question": "When is the release?", "answer": "The release moves to **Friday**."}]
        record.write_text(json.dumps(kept, ensure_ascii=False))
        path = root / "config" / "com.dividavido.zavozaduzo" / "app_config.json"
        settings = json.loads(path.read_text())
        settings.update({
            "model.noGpu": True, "recording.autoZavozaduzoAfterRecording": False,
            "handoff.network": {"listen": ["127.0.0.1:0"], "lan": False, "rendezvousUrl": None},
            "network.aiHosts": {k: "http://127.0.0.1:9" for k in ("anthropicApi", "anthropicConsole", "anthropicDocs",
                                                                   "ollamaLibrary")} | {"openaiApi": "http://127.0.0.1:9/v1"},
            "ai": {"connection": {"platform": "openai", "model": "e2e-model", "contextTokens": 65536, "claudeApiKey": "",
                                  "ollamaBaseUrl": "http://localhost:11434", "openaiBaseUrl": "http://127.0.0.1:9/v1",
                                  "openaiApiKey": ""},
                   "tasks": {"summary": {"enabled": True, "autoOnFinish": False, "preset": "meeting-notes",
                                         "prompt": "Notes in {language}:\n{transcript}"},
                             "dictation": {"enabled": False, "preset": "punctuation", "prompt": "Fix {text}"}}}})
        path.write_text(json.dumps(settings))
        env["PWA_ORIGIN"] = "https://127.0.0.1:9/phone"
        with app_session(home=(root, env)) as (s, _, _):
            s.wait_for("return !!document.querySelector('[data-page=home] .drop-zone')", timeout=30)
            for size in SIZES:
                set_window_size(s, *size)
                for name, fn in SCREENS:
                    if not wanted(only, name):
                        continue
                    step(f"{look}-{size[0]}x{size[1]}-{name}", fn, s, look, size, lang)
                    step(f"{look} back home after {name}", go_home, s)


def home(s, look, size, lang):
    snap(s, look, size, "home")


def language_picker(s, look, size, lang):
    click(s, ".language-picker .mantine-InputBase-input")
    s.wait_for("const d = document.querySelector('.language-options');"
               " return !!d && getComputedStyle(d).display !== 'none' && !!d.querySelector('[role=option]')", timeout=20)
    snap(s, look, size, "language-picker")
    type_text(s, "ar" if lang.startswith("ar") else "de")
    snap(s, look, size, "language-picker-search")
    key(s, ESCAPE)


def more_options(s, look, size, lang):
    click(s, ".options-bar .more-options")
    s.wait_for("const m = document.querySelector('.more-options-menu'); return !!m && getComputedStyle(m).display !== 'none'",
               timeout=10)
    snap(s, look, size, "more-options")
    key(s, ESCAPE)


def recording(s, look, size, lang):
    click(s, ".home-tabs button[role=radio]:nth-of-type(2)")
    s.wait_for("return !!document.querySelector('.record-panel .record-start:not(:disabled)')", timeout=20)
    snap(s, look, size, "record")
    click(s, ".record-panel .record-start")
    s.wait_for("return !!document.querySelector('.record-panel.recording .level-meter')", timeout=20)
    time.sleep(1.0)
    snap(s, look, size, "recording")
    click(s, ".record-panel .record-stop")
    s.wait_for("return !!document.querySelector('[data-testid=recording-ready]')", timeout=30)
    time.sleep(1.0)
    snap(s, look, size, "recording-ready")


def open_project(s):
    import test_transcript_reading as reading
    if not s.execute("return !!document.querySelector('[data-testid=transcript-rows]')"):
        s.wait_for(f"return (function () {{ {reading.OPEN_PROJECT.replace('arguments[0]', json.dumps(reading.PROJECT))} }})()",
                   timeout=30)
    s.wait_for("return document.querySelectorAll('[data-testid=transcript-rows] .row').length > 5", timeout=30)


def transcript(s, look, size, lang):
    open_project(s)
    s.execute("window.dispatchEvent(new CustomEvent('dividavido:player-seek', { detail: { seconds: 4.5 } }))")
    s.wait_for("return !!document.querySelector('.transcript-view .row.active')", timeout=15)
    snap(s, look, size, "transcript")


def search(s, look, size, lang):
    open_project(s)
    label = "البحث في النص" if lang.startswith("ar") else "Search transcript"
    s.execute("[...document.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === arguments[0]).click()", label)
    s.wait_for("return !!document.querySelector('.search-field input')", timeout=10)
    s.execute("document.querySelector('.search-field input').focus()")
    type_text(s, "week")
    s.wait_for("const c = document.querySelector('.search-field .search-count'); return !!c && !!c.textContent.trim()", timeout=10)
    snap(s, look, size, "search")
    key(s, ESCAPE)


def export(s, look, size, lang):
    open_project(s)
    s.execute("[...document.querySelectorAll('.title-bar button')].find((b) => b.textContent.trim() === arguments[0]).click()",
              "تصدير" if lang.startswith("ar") else "Export")
    s.wait_for("return document.querySelectorAll('[data-testid=export-preview] .export-html p').length > 3", timeout=15)
    snap(s, look, size, "export")


def dialog(name, open_js):
    def run(s, look, size, lang):
        open_project(s)
        s.wait_for(open_js, timeout=15)
        s.wait_for("return !!document.querySelector('[role=dialog]')", timeout=10)
        snap(s, look, size, name)
    return run


RETRANSCRIBE = """
const item = [...document.querySelectorAll('[role=menuitem]')].find((e) => !e.disabled && /Re-transcribe|إعادة النسخ/.test(e.textContent));
if (item) { item.click(); return true; }
const trigger = document.querySelector('.sidebar .recent button:not(.recent-open)');
if (trigger && trigger.getAttribute('aria-expanded') !== 'true') trigger.click();
return false;
"""


def assistant(s, look, size, lang):
    open_project(s)
    s.wait_for("return document.querySelectorAll('[role=tab]').length === 2", timeout=20)
    s.execute("document.querySelectorAll('[role=tab]')[1].click()")
    s.wait_for("return !!document.querySelector('.ai-summary-tab')", timeout=10)
    snap(s, look, size, "assistant")
    s.execute("document.querySelectorAll('[role=tab]')[0].click()")


def settings(s, look, size, lang):
    from harness import open_settings, show_section
    from test_settings import SECTIONS
    open_settings(s)
    for section in SECTIONS:
        show_section(s, section)
        snap(s, look, size, f"settings-{section}")
    show_section(s, "tuning")
    s.execute("[...document.querySelectorAll('.settings-content-body .settings-action-row')][0].click()")
    s.wait_for("return !!document.querySelector('[data-action=back]')", timeout=10)
    snap(s, look, size, "settings-tuning-subpage")
    s.execute("document.querySelector('[data-action=back]').click()")
    show_section(s, "privacy")
    s.execute("document.querySelector('.settings-content-body .settings-action-row').click()")
    s.wait_for("return !!document.querySelector('.privacy-policy-dialog .privacy-policy h2')", timeout=10)
    snap(s, look, size, "privacy-policy")
    key(s, ESCAPE)
    s.wait_for("return !document.querySelector('.privacy-policy-dialog')", timeout=10)
    s.execute("document.querySelector('.settings-version')?.click()")
    time.sleep(0.3)
    if s.execute("return document.querySelectorAll('[role=dialog]').length") > 1:
        snap(s, look, size, "whats-new")


def get_models(s, look, size, lang):
    s.execute("window.dispatchEvent(new CustomEvent('dividavido:open-settings', {detail: {scrollTo: 'models'}}))")
    click(s, "[data-testid=open-get-models]")
    s.wait_for("return !!document.querySelector('[data-model-id]')", timeout=20)
    snap(s, look, size, "get-models")


def phone(s, look, size, lang):
    from harness import open_settings, show_section
    open_settings(s)
    show_section(s, "phone")
    s.wait_for("const v = document.querySelector('.phone-section')?.dataset.view; return v === 'main' || v === 'unavailable'",
               timeout=20)
    snap(s, look, size, "phone")
    if s.execute("return document.querySelector('.phone-section').dataset.view") != "main":
        return
    if not s.execute("return document.querySelector('.phone-section input[role=switch]').checked"):
        s.execute("document.querySelector('.phone-section input[role=switch]').click()")
    else:
        s.execute("document.querySelector('[data-action=show-code]').click()")
    s.wait_for("return !!document.querySelector('svg[role=img].phone-qr')", timeout=30)
    snap(s, look, size, "phone-pairing")
    s.execute("document.querySelector('[data-action=back]').click()")


SCREENS = [
    ("home", home), ("language-picker", language_picker), ("more-options", more_options), ("recording", recording),
    ("transcript", transcript), ("search", search), ("export", export),
    ("view-options", dialog("view-options", "const b = document.querySelector('[data-action=view-options]');"
                                           " if (!b) return false; b.click(); return true;")),
    ("rename-speaker", dialog("rename-speaker", "const b = document.querySelector('.transcript-view .speaker-chip:not(.continued)');"
                                               " if (!b) return false; b.click(); return true;")),
    ("retranscribe", dialog("retranscribe", RETRANSCRIBE)),
    ("assistant", assistant), ("settings", settings), ("get-models", get_models), ("phone", phone),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("DZ_BUILD_DIR") or "build/main")
    ap.add_argument("--out", required=True, help="the folder for the PNGs (outside the repository)")
    ap.add_argument("--looks", default="en-light,en-dark,ar")
    ap.add_argument("--only", default="", help="comma-separated parts of screen names")
    args = ap.parse_args()
    os.environ["DZ_E2E_BINARY"] = str(pathlib.Path(args.build).resolve() / "bin" / "dividavido-zavozaduzo")
    os.environ["DZ_E2E_ARTIFACTS"] = str(pathlib.Path(args.out).resolve())
    only = [o for o in args.only.split(",") if o]
    for look in args.looks.split(","):
        lang, theme = LOOKS[look]
        if wanted(only, "home-no-model") or wanted(only, "download-card"):
            step(f"{look} no model", no_model_look, look, lang, theme, only)
        if any(wanted(only, name) for name, _ in SCREENS):
            step(f"{look} main", main_look, look, lang, theme, only)
    print(f"sweep: PNGs in {args.out}" + (f"; failed: {', '.join(failures)}" if failures else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
