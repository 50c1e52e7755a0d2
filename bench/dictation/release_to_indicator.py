#!/usr/bin/env python3
"""The time from the release of the dictation key to the indicator's "Transcribing…": the real
program with dictation on, the shortcut held with XTest while a tone plays into the null-sink
microphone, released. The indicator page stamps the moment its label changes (a MutationObserver,
the wall clock of this machine), so WebDriver's polling adds nothing to the figure.

    scripts/with-desktop.sh python3 bench/dictation/release_to_indicator.py --build build/main [--runs N]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

STAMP = """
window.__dzStamp = null;
const label = () => document.querySelector('.indicator-label')?.textContent ?? '';
new MutationObserver(() => {
  if (window.__dzStamp === null && label() === 'Transcribing…') window.__dzStamp = Date.now();
}).observe(document.body, { subtree: true, childList: true, characterData: true });
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    os.environ["DZ_E2E_BINARY"] = str(pathlib.Path(args.build).resolve() / "bin" / "dividavido-zavozaduzo")
    from harness import (DICTATION_KEYS, app_session, indicator_handle, indicator_label, install_test_model,
                         private_home, ready_settings, registered, use_session_pulse, wait, write_tone_wav)
    from x11 import key_down, key_up

    figures = []
    with private_home() as (root, env):
        use_session_pulse(env)
        model = install_test_model(root)
        ready_settings(root, model, {"dictation.enabled": True, "dictation.outputMode": "clipboard",
                                     "dictation.activationMode": "push-to-talk"})
        tone = root / "tone.wav"
        write_tone_wav(tone, 2, 5)
        with app_session(home=(root, env)) as (s, _, _):
            main_handle = s.command("GET", "/window")
            wait(lambda: registered(s, "Ctrl+Space"), 30, "the dictation shortcut")
            indicator_handle(s, main_handle)  # and the driver's window from here on
            for run in range(args.runs):
                s.execute(STAMP)
                key_down(*DICTATION_KEYS)
                wait(lambda: indicator_label(s) == "Listening…", 20, "Listening…")
                subprocess.run(["paplay", "--device=dz_speakers", str(tone)], env=env, check=True, timeout=30)
                key_up(*reversed(DICTATION_KEYS))
                released = time.time() * 1000
                stamp = wait(lambda: s.execute("return window.__dzStamp"), 20, "Transcribing…")
                figures.append(stamp - released)
                print(f"run {run + 1}: release to Transcribing… {stamp - released:.0f} ms", flush=True)
                # Let the dictation finish and the indicator hide before the next one.
                wait(lambda: indicator_label(s) in ("Copied", "Dictation failed") or s.execute(
                    "return document.querySelector('.dictation-indicator')?.dataset.status") == "error", 120, "the end")
                time.sleep(2)
    print(f"release to Transcribing…: median {statistics.median(figures):.0f} ms, max {max(figures):.0f} ms "
          f"over {len(figures)} runs (goal ≤ 150 ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
