#!/usr/bin/env python3
"""The small windows' first showing as a user sees it: from the moment the window is on the
screen to the first X frame that shows its content (the settled picture of the window, taken a
few seconds later, within a few per cent of its pixels). The real program: for the meeting prompt
with meeting detection on and a "zoom" client taking the session's microphone; for the dictation
indicator with dictation on and its shortcut held (the label part of the picture: the status mark
pulses). No GPU here, so these transparent windows composite with software GL.

Side by side in one run, alternated: the program as it ships, and the same program with its pages
drawn by Skia on that GL (WEBKIT_SKIA_ENABLE_CPU_RENDERING=0), which is what it did before it
chose CPU drawing where there is no GPU render node.

    scripts/with-desktop.sh python3 bench/ui/small_windows.py --build build/main [--runs 3]
"""
import argparse
import os
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

PROMPT_WIDTH, INDICATOR_WIDTH = 320, 280  # their fixed widths


def differing(a, b, start=0):
    """Pixels of two pictures of one size that differ by more than a faint shade, from the column
    `start` on."""
    count = 0
    for ra, rb in zip(a, b):
        for i in range(start * 3, len(ra), 3):
            if abs(ra[i] - rb[i]) + abs(ra[i + 1] - rb[i + 1]) + abs(ra[i + 2] - rb[i + 2]) > 24:
                count += 1
    return count


def pictures_of(width, seconds):
    """Every picture of the program's window of that width from the first one X gives (the window
    mapped) for `seconds`, with its time."""
    from x11 import top_windows, window_image

    pictures, deadline = [], time.monotonic() + 30
    while time.monotonic() < deadline and (not pictures or time.monotonic() - pictures[0][0] < seconds):
        ids = [w for w, w_width, _ in top_windows("Dividavido Zavozaduzo") if w_width == width]
        try:
            pictures.append((time.monotonic(), window_image(ids[0])))
        except (IndexError, RuntimeError):
            pass  # not made or not mapped yet
        time.sleep(0.01)
    return pictures


def drawn_after(pictures, start=0):
    """Milliseconds from the first picture to the first one like the last."""
    if not pictures:
        return None
    settled = pictures[-1][1]
    area = (settled[0] - start) * settled[1]
    for at, (w, h, rows) in pictures:
        if (w, h) == settled[:2] and differing(rows, settled[2], start) <= area * 0.02:
            return (at - pictures[0][0]) * 1000
    return None


def prompt_showing(root, env):
    from harness import app_session, meeting_client, write_settings

    write_settings(root, {"general.firstRun": False, "recording.meetingDetectionEnabled": True})
    with app_session(home=(root, env)) as (s, _, _):
        s.wait_for("return !!document.querySelector('[data-page=home]')", timeout=30)
        with meeting_client(root):
            return drawn_after(pictures_of(PROMPT_WIDTH, 6))


def indicator_showing(root, env):
    from harness import DICTATION_KEYS, app_session, install_test_model, ready_settings, registered, wait
    from x11 import key_down, key_up

    ready_settings(root, install_test_model(root), {"dictation.enabled": True, "dictation.outputMode": "clipboard",
                                                    "dictation.activationMode": "push-to-talk"})
    with app_session(home=(root, env)) as (s, _, _):
        wait(lambda: registered(s, "Ctrl+Space"), 30, "the dictation shortcut")
        # The indicator's page is made once the main screen is idle: a user's first dictation
        # comes later than the shortcut's registration.
        time.sleep(4)
        key_down(*DICTATION_KEYS)
        try:
            return drawn_after(pictures_of(INDICATOR_WIDTH, 3), INDICATOR_WIDTH // 3)
        finally:
            key_up(*reversed(DICTATION_KEYS))


def first_showing(window, variant):
    from harness import private_home, use_session_pulse

    with private_home() as (root, env):
        use_session_pulse(env)
        if variant == "skia on GL":
            env["WEBKIT_SKIA_ENABLE_CPU_RENDERING"] = "0"
        return (prompt_showing if window == "prompt" else indicator_showing)(root, env)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    os.environ["DZ_E2E_BINARY"] = str(pathlib.Path(args.build).resolve() / "bin" / "dividavido-zavozaduzo")
    print(f"bench/ui small windows: load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}, {os.cpu_count()} cores")
    variants = ("as shipped", "skia on GL")
    rows = (("prompt", "meeting prompt, first showing: window on screen -> card drawn"),
            ("indicator", "dictation indicator, first dictation: window on screen -> label drawn"))
    got = {(w, v): [] for w, _ in rows for v in variants}
    for i in range(args.runs):
        for w, _ in rows:
            for v in variants if i % 2 == 0 else variants[::-1]:
                got[w, v].append(first_showing(w, v))
    for w, _ in rows:
        print(f"{w}, each run's ms: "
              f"{', '.join(f'{v} {[None if x is None else round(x) for x in got[w, v]]}' for v in variants)}")
    print("| figure | as shipped (pages drawn on the CPU where there is no GPU) | drawn by Skia on software GL | ratio |")
    print("|---|---|---|---|")
    for w, label in rows:
        done = [[x for x in got[w, v] if x is not None] for v in variants]
        if all(done):
            a, b = (statistics.median(x) for x in done)
            # Drawn on GL, the indicator is either at once (its first frame made while it was
            # shown at start) or seconds late: no ratio against nothing.
            print(f"| {label} | {a:.0f} ms | {b:.0f} ms | {f'{a / b:.2f} x' if b else '-'} |")
        else:
            print(f"| {label} | a run saw no settled picture |  |  |")


if __name__ == "__main__":
    main()
