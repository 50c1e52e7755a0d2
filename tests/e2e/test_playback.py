"""Sound in the real window: the "transcription finished" sound plays, and the player of a saved
transcript starts moving each time Play is pressed."""
import json
import os
import time

from harness import FAST_OPTIONS, app_session, install_test_model, native_click, private_home, write_settings, write_tone_wav

# Every media element the page plays, with what became of it.
WATCH_PLAY = """
window.__plays = [];
const play = HTMLMediaElement.prototype.play;
HTMLMediaElement.prototype.play = function () {
  const rec = { src: this.currentSrc || this.src, events: [] };
  window.__plays.push(rec);
  for (const name of ["playing", "ended", "error"]) {
    this.addEventListener(name, () => rec.events.push(name === "error" ? "error " + (this.error && this.error.code) : name));
  }
  const answer = play.apply(this, arguments);
  answer.catch((e) => rec.events.push("rejected " + e.name));
  return answer;
};
"""


def _pulse(env):
    # The session's PulseAudio lives in the outer runtime folder, not in the test's own.
    outer = os.environ.get("XDG_RUNTIME_DIR")
    if outer and os.path.exists(f"{outer}/pulse/native"):
        env["PULSE_SERVER"] = f"unix:{outer}/pulse/native"


def _config(root, settings):
    write_settings(root, {"general.firstRun": False, **settings})


def test_the_finish_sound_plays():
    with private_home() as (root, env):
        _pulse(env)
        model = install_test_model(root)
        talk = root / "talk.wav"
        write_tone_wav(talk, 8, 5)
        script = root / "dialogs.jsonl"
        script.write_text(json.dumps([str(talk)]) + "\n")
        env["DZ_DIALOG_SCRIPT"] = str(script)
        _config(root, {
            "model.path": str(model), "model.noGpu": True, "transcription.soundOnFinish": True,
            "transcription.saveTranscripts": False,
            "transcription.modelOptions": FAST_OPTIONS,
        })
        with app_session(home=(root, env)) as (s, _, _env):
            s.execute(WATCH_PLAY)
            s.wait_for("return !!document.querySelector('[data-testid=drop-zone]')", timeout=20)
            s.execute("document.querySelector('[data-testid=drop-zone]').click()")
            try:
                s.wait_for("return window.__plays.some((p) => p.events.includes('playing') || p.events.includes('ended'))",
                           timeout=240)
            except Exception as e:
                log = (root / "driver.log").read_text(errors="replace")[-4000:]
                raise AssertionError(f"the sound did not play: {e}\n{log}")
            plays = s.execute("return window.__plays")
            assert len(plays) == 1 and plays[0]["src"].startswith("blob:"), plays
            s.wait_for("return window.__plays[0].events.includes('ended')", timeout=20)
            assert not [e for e in plays[0]["events"] if e.startswith(("error", "rejected"))], plays


def _project(projects, name, stamp, seconds, seed):
    folder = projects / f"{name}-{stamp}"
    folder.mkdir(parents=True)
    write_tone_wav(folder / "audio.wav", seconds, seed)
    (folder / "transcript.json").write_text(json.dumps({
        "version": 1, "name": name, "sourcePath": str(folder / "audio.wav"), "createdAt": "2026-01-05T10:00:00.000Z",
        "modelPath": None, "audioFile": "audio.wav",
        "segments": [{"start": 0, "stop": seconds * 100, "text": f"{name} speaking."}],
    }))


def test_every_play_moves_the_position():
    with private_home() as (root, env):
        _pulse(env)
        projects = root / "projects"
        names = ["Alpha", "Bravo", "Charlie"]
        for i, name in enumerate(names):
            _project(projects, name, f"20260105-10000{i}", 30, 10 + i)
        _config(root, {"transcription.projectsPath": str(projects)})
        with app_session(home=(root, env)) as (s, _, _env):
            stalls = []
            for round_ in range(14):
                name = names[round_ % len(names)]
                # A new transcript, a new source: the case that stood still.
                s.wait_for(f"""
const b = [...document.querySelectorAll('.recent-open')].find((x) => x.textContent.startsWith({json.dumps(name)}));
if (!b || b.disabled) return false;
b.click();
return true;""", timeout=20)
                s.wait_for(f"return document.querySelector('[data-testid=player] .player-name')?.textContent === {json.dumps(name)}"
                           " && !!document.querySelector('[data-testid=player] audio')", timeout=20)
                native_click(s, "[data-testid=player] button[aria-label=Play]")
                deadline = time.monotonic() + 5
                moved = False
                while time.monotonic() < deadline and not moved:
                    moved = s.execute("return document.querySelector('[data-testid=player] audio').currentTime > 0.3")
                    time.sleep(0.05)
                if not moved:
                    stalls.append((round_, name, s.execute(
                        "const a = document.querySelector('[data-testid=player] audio');"
                        "return {t: a.currentTime, paused: a.paused, ready: a.readyState, net: a.networkState,"
                        " error: a.error && a.error.code}")))
                if s.execute("return !!document.querySelector('[data-testid=player] button[aria-label=Pause]')"):
                    native_click(s, "[data-testid=player] button[aria-label=Pause]")
            assert not stalls, stalls


def test_a_first_play_after_a_wait_moves_the_position():
    # Opened, then read for a while before the first play: the wait once kept the sound at 0:00.
    with private_home() as (root, env):
        _pulse(env)
        projects = root / "projects"
        rounds = [("Delta", "button"), ("Echo", "row")]
        for i, (name, _how) in enumerate(rounds):
            folder = projects / f"{name}-20260105-10000{i}"
            folder.mkdir(parents=True)
            write_tone_wav(folder / "audio.wav", 30, 21 + i)
            (folder / "transcript.json").write_text(json.dumps({
                "version": 1, "name": name, "sourcePath": str(folder / "audio.wav"),
                "createdAt": "2026-01-05T10:00:00.000Z", "modelPath": None, "audioFile": "audio.wav",
                "segments": [{"start": 0, "stop": 1500, "text": "First half."},
                             {"start": 1500, "stop": 3000, "text": "Second half."}],
            }))
        _config(root, {"transcription.projectsPath": str(projects)})
        with app_session(home=(root, env)) as (s, _, _env):
            position = "return document.querySelector('[data-testid=player] audio').currentTime"
            for name, how in rounds:
                s.wait_for(f"""
const b = [...document.querySelectorAll('.recent-open')].find((x) => x.textContent.startsWith({json.dumps(name)}));
if (!b || b.disabled) return false;
b.click();
return true;""", timeout=20)
                s.wait_for(f"return document.querySelector('[data-testid=player] .player-name')?.textContent === {json.dumps(name)}"
                           " && document.querySelector('[data-testid=player] audio')?.readyState >= 1", timeout=20)
                time.sleep(6)
                if how == "button":
                    native_click(s, "[data-testid=player] button[aria-label=Play]")
                    s.wait_for(position + " > 0.5", timeout=5)
                else:
                    native_click(s, "[data-row-start='1500'] .play-from")
                    s.wait_for(position + " > 15.5", timeout=5)
                    assert s.execute(position) < 20
                native_click(s, "[data-testid=player] button[aria-label=Pause]")
