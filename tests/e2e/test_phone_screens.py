"""Settings > Phone in the real window, light, dark and Arabic, at the main window's minimum
(900x620) and at 1280x800: nothing in the section overflows the dialog, and when the build has the
handoff backend the pairing view shows a square QR code in view. A build without it shows the
unavailable note instead. Screenshots are kept for review."""
import json

from harness import app_session, invoke, open_settings, private_home, show_section, write_settings
from screens import SIZES, resize, shot

CASES = (("light", "en-US"), ("dark", "en-US"), ("light", "ar-SA"))

# Boxes of everything in the dialog that reaches past the dialog or the content column.
OVERFLOW = """
const dialog = document.querySelector('.modal.settings-dialog') || document.querySelector('.settings-layout').closest('[role=dialog]');
const body = document.querySelector('.settings-content-body');
const d = dialog.getBoundingClientRect();
const b = body.getBoundingClientRect();
const out = [];
if (d.left < -1 || d.top < -1 || d.right > window.innerWidth + 1 || d.bottom > window.innerHeight + 1)
  out.push({ what: 'dialog', box: [d.left, d.top, d.right, d.bottom] });
if (body.scrollWidth > body.clientWidth + 1) out.push({ what: 'body scrolls sideways', scroll: body.scrollWidth, client: body.clientWidth });
for (const el of body.querySelectorAll('*')) {
  const r = el.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) continue;
  if (r.left < b.left - 1 || r.right > b.right + 1)
    out.push({ what: el.tagName + '.' + (el.getAttribute('class') || ''), text: (el.textContent || '').slice(0, 40), box: [r.left, r.right], body: [b.left, b.right] });
}
return out;
"""

# The QR image's box, whether its centre is drawn by it, and whether it lies inside the scrolled body.
QR = """
const svg = document.querySelector('svg[role=img].phone-qr');
if (!svg) return null;
svg.scrollIntoView({ block: 'nearest' });
const r = svg.getBoundingClientRect();
const b = document.querySelector('.settings-content-body').getBoundingClientRect();
const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
return { width: r.width, height: r.height, label: svg.getAttribute('aria-label'), onTop: !!hit && svg.contains(hit),
         inside: r.top >= b.top - 1 && r.bottom <= b.bottom + 1 && r.left >= b.left - 1 && r.right <= b.right + 1,
         viewBox: svg.getAttribute('viewBox') };
"""

VIEW = "return document.querySelector('.phone-section')?.dataset.view ?? null"
TITLE = "return document.querySelector('#settings-content-title')?.dataset.sectionTitle ?? null"


def _no_overflow(s, where):
    found = s.execute(OVERFLOW)
    assert not found, f"{where}: {json.dumps(found[:5])}"


def _switch(s):
    s.execute("document.querySelector('.phone-section input[role=switch]').click()")


def _check_pairing(s, tag):
    s.wait_for("return !!document.querySelector('svg[role=img].phone-qr')", timeout=30)
    assert s.execute(TITLE) == "phone-pairing"
    qr = s.execute(QR)
    assert qr and qr["width"] == qr["height"] == 208, qr
    assert qr["onTop"] and qr["inside"], qr
    size = int(qr["viewBox"].split()[2])
    assert (size - 8 - 17) % 4 == 0, qr
    _no_overflow(s, f"{tag} pairing view")
    shot(s, f"phone-{tag}-pairing")


def _run(theme, language):
    with private_home() as (root, env):
        # The endpoint the switch starts listens on loopback only and is not published.
        write_settings(root, {"general.firstRun": False, "general.theme": theme, "general.displayLanguage": language,
                              "handoff.network": {"listen": ["127.0.0.1:0"], "lan": False, "rendezvousUrl": None}})
        # An address of this machine only: the page the code points to is never opened here.
        env["PWA_ORIGIN"] = "https://127.0.0.1:9/phone"
        with app_session(home=(root, env)) as (s, _, _env):
            if language.startswith("ar"):
                s.wait_for("return document.documentElement.dir === 'rtl'", timeout=20)
            answer = invoke(s, "handoff_status")
            available = answer["ok"] or "not found" not in str(answer["value"])
            open_settings(s)
            for width, height in SIZES:
                tag = f"{language}-{theme}-{width}x{height}"
                resize(s, width, height)
                show_section(s, "phone")
                if not available:
                    s.wait_for("return document.querySelector('.phone-section')?.dataset.view === 'unavailable'", timeout=20)
                    text = s.execute("return document.querySelector('.phone-section').textContent")
                    if language == "en-US":
                        assert "Phone handoff is not available in this build of Dividavido Zavozaduzo." in text, text
                    _no_overflow(s, f"{tag} unavailable")
                    shot(s, f"phone-{tag}-unavailable")
                    continue
                s.wait_for("return document.querySelector('.phone-section')?.dataset.view === 'main'", timeout=20)
                if not s.execute("return document.querySelector('.phone-section input[role=switch]').checked"):
                    _no_overflow(s, f"{tag} main view, off")
                    shot(s, f"phone-{tag}-off")
                    _switch(s)
                else:
                    s.execute("document.querySelector('[data-action=show-code]').click()")
                _check_pairing(s, tag)
                s.execute("document.querySelector('[data-action=back]').click()")
                s.wait_for("return document.querySelector('.phone-section')?.dataset.view === 'main'", timeout=20)
                s.wait_for("return !!document.querySelector('.phone-activity')", timeout=20)
                _no_overflow(s, f"{tag} main view, on")
                shot(s, f"phone-{tag}-on")
            if available:
                _switch(s)
                s.wait_for("return !document.querySelector('.phone-activity')", timeout=30)


def test_phone_section_light_english():
    _run(*CASES[0])


def test_phone_section_dark_english():
    _run(*CASES[1])


def test_phone_section_arabic():
    _run(*CASES[2])
