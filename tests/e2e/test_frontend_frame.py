"""The frame in the real window: switch the display language to Arabic and see the page turn right
to left, transcribe a file so a project is saved, find it in Recents, rename it and delete it."""
import json
import time

from harness import FAST_OPTIONS, app_session, install_test_model, private_home, write_settings, write_tone_wav


CLICK = """
const [scope, label] = arguments;
const root = scope ? document.querySelector(scope) : document;
if (!root) return false;
const b = [...root.querySelectorAll("button")].find(
  (x) => x.getAttribute("aria-label") === label || x.textContent.trim() === label);
if (!b || b.disabled) return false;
b.click();
return true;
"""

RECENT_NAMES = "return [...document.querySelectorAll('.sidebar .recent .recent-name')].map((e) => e.textContent)"


def _click(s, label, scope=None, timeout=20):
    fn = "(function(scope, label) {" + CLICK.replace("const [scope, label] = arguments;", "") + "})"
    s.wait_for(f"return {fn}({json.dumps(scope)}, {json.dumps(label)})", timeout=timeout)


RENAME_TO = """
const input = document.querySelector('.sidebar .recent input');
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[0]);
input.dispatchEvent(new Event('input', { bubbles: true }));
input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
"""


def _rename_in_open_menu(s, name):
    """Rename from an entry's open menu: its field takes the name, then Enter."""
    _click(s, "Rename", scope="[role=menu]")
    s.wait_for("return !!document.querySelector('.sidebar .recent input')")
    s.execute(RENAME_TO, name)


def _wait(predicate, timeout=30, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def test_arabic_direction_and_recents_rename_delete():
    with private_home() as (root, env):
        # In the models folder, so the start-up model check keeps it selected.
        models = root / "models"
        model = install_test_model(root, models, "ggml-tiny-test.bin")
        talk = root / "weekly sync.wav"
        write_tone_wav(talk, 8)
        projects = root / "projects"
        script = root / "dialogs.jsonl"
        # The file picker, then the delete question.
        script.write_text(json.dumps([str(talk)]) + "\n" + "true\n")
        env["DZ_DIALOG_SCRIPT"] = str(script)
        config = write_settings(root, {
            "general.displayLanguage": "en-US",
            "models_folder": str(models),
            "model.path": str(model),
            "model.noGpu": True,
            "transcription.projectsPath": str(projects),
            "transcription.modelOptions": FAST_OPTIONS,
        }).parent
        with app_session(home=(root, env)) as (s, _, _env):
            s.wait_for("return !!document.querySelector('.sidebar')", timeout=20)
            # The direction follows the language once the settings are read, which may be after the first paint.
            s.wait_for("return document.documentElement.dir === 'ltr'", timeout=10)

            # Arabic: right to left, the frame's texts in Arabic, the setting stored.
            _click(s, "Language", scope=".toolbar")
            s.wait_for("return !!document.querySelector('[data-locale=\"ar-SA\"]')")
            s.execute("document.querySelector('[data-locale=\"ar-SA\"]').click()")
            s.wait_for("return document.documentElement.dir === 'rtl' && document.body.dir === 'rtl'")
            assert s.execute("return document.documentElement.lang") == "ar-SA"
            assert s.execute("return document.querySelector('.sidebar').dir") == "rtl"
            assert "الأحدث" in s.execute("return document.querySelector('.sidebar').textContent")
            assert s.execute("return getComputedStyle(document.body).fontFamily").startswith('"Noto Kufi Arabic')
            stored = _wait(lambda: json.loads((config / "app_config.json").read_text()).get("general.displayLanguage")
                           == "ar-SA", what="the stored display language")
            assert stored

            # Back to English for the rest.
            _click(s, "اللغة", scope=".toolbar")
            s.wait_for("return !!document.querySelector('[data-locale=\"en-US\"]')")
            s.execute("document.querySelector('[data-locale=\"en-US\"]').click()")
            s.wait_for("return document.documentElement.dir === 'ltr'")

            # A transcription saves a project, which Recents lists.
            s.wait_for("return !!document.querySelector('[data-testid=drop-zone]')", timeout=20)
            s.execute("document.querySelector('[data-testid=drop-zone]').click()")
            names = s.wait_for(RECENT_NAMES + ".filter((n) => n.includes('weekly sync')).length && " +
                               RECENT_NAMES[len("return "):], timeout=180)
            assert names == ["weekly sync"], names
            folders = [p for p in projects.iterdir() if p.is_dir()]
            assert len(folders) == 1 and (folders[0] / "transcript.json").exists(), folders

            # Rename from the entry's menu: the folder follows, the stamp stays.
            _click(s, "New transcription", scope=".sidebar")
            s.wait_for("return !!document.querySelector('[data-testid=drop-zone]')", timeout=20)
            _click(s, "More actions", scope=".sidebar .recent")
            _rename_in_open_menu(s, "Retro: Q3")
            s.wait_for(RECENT_NAMES + ".includes('Retro- Q3')", timeout=20)
            renamed = [p for p in projects.iterdir() if p.is_dir()]
            assert len(renamed) == 1 and renamed[0].name.startswith("Retro- Q3-"), renamed
            assert renamed[0].name[-15:] == folders[0].name[-15:], (renamed, folders)
            record = json.loads((renamed[0] / "transcript.json").read_text())
            assert record["name"] == "Retro- Q3"
            assert record["sourcePath"] == str(talk)

            # Delete after the question: the folder and its audio copy are gone.
            _click(s, "More actions", scope=".sidebar .recent")
            _click(s, "Delete", scope="[role=menu]")
            s.wait_for("return document.querySelector('.recents-empty')?.textContent === "
                       "'Transcripts you create appear here'", timeout=20)
            assert not any(p.is_dir() for p in projects.iterdir())
            asked = [json.loads(line) for line in (root / "dialogs.jsonl.asked").read_text().splitlines()]
            assert asked[-1]["title"] == "Delete transcript", asked
            assert asked[-1]["message"] == "Delete “Retro- Q3”? The transcript and its copy of the audio will be removed."
            assert talk.exists(), "a picked file stays where it was"


def _saved_project(projects, name, stamp, text):
    folder = projects / f"{name}-{stamp}"
    folder.mkdir(parents=True)
    (folder / "transcript.json").write_text(json.dumps({
        "version": 1, "name": name, "createdAt": "2025-01-02T03:04:05.000Z", "language": "en",
        "segments": [{"start": 0, "stop": 200, "text": text}]}))
    return folder


def test_recents_follow_the_open_project_and_rename_the_open_one():
    with private_home() as (root, env):
        projects = root / "projects"
        first = _saved_project(projects, "Budget review", "20250102-030405", "We agreed on the budget.")
        second = _saved_project(projects, "Hiring plan", "20250103-030405", "Two engineers join in May.")
        write_settings(root, {"general.firstRun": False, "general.displayLanguage": "en-US",
                              "transcription.projectsPath": str(projects)})
        active = "return [...document.querySelectorAll('.sidebar .recent.active .recent-name')].map((e) => e.textContent)"
        title = "return document.querySelector('.title-name')?.textContent ?? ''"
        with app_session(home=(root, env)) as (s, _, _env):
            for name in ("Budget review", "Hiring plan", "Budget review", "Hiring plan"):
                s.wait_for(RECENT_NAMES + ".includes(" + json.dumps(name) + ")", timeout=20)
                s.wait_for("const b = [...document.querySelectorAll('.sidebar .recent-open')].find((x) => "
                           f"x.querySelector('.recent-name').textContent === {json.dumps(name)} && !x.disabled);"
                           "if (b) b.click(); return !!b;", timeout=20)
                s.wait_for(f"return JSON.stringify(({active[len('return '):]})) === {json.dumps(json.dumps([name]))}",
                           timeout=20)
                s.wait_for(f"{title}.includes({json.dumps(name)})", timeout=20)

            # The open project renamed from its own entry: the open job takes the name, not the other.
            s.execute("document.querySelector('.sidebar .recent.active .menu-trigger').click()")
            _rename_in_open_menu(s, "Hiring plan 2026")
            s.wait_for(f"{title}.includes('Hiring plan 2026')", timeout=20)
            names = s.wait_for(RECENT_NAMES + ".includes('Hiring plan 2026') && " + RECENT_NAMES[len("return "):],
                               timeout=20)
            assert sorted(names) == ["Budget review", "Hiring plan 2026"], names
            renamed = _wait(lambda: [json.loads(p.read_text())["name"] for p in sorted(projects.glob("*/transcript.json"))]
                            if len(list(projects.glob("Hiring plan 2026-*"))) == 1 else None,
                            what="the open project's folder renamed")
            assert sorted(renamed) == ["Budget review", "Hiring plan 2026"], renamed
            assert (first / "transcript.json").exists(), "the other project stays as it was"
            assert not second.exists()
