#!/usr/bin/env python3
"""How fast a desktop binding's `dividavido-zavozaduzo --dictation start|stop` answers: the real
program running in a Wayland-type session (no GlobalShortcuts portal, as on GNOME), a later launch
handing the action over and ending. Side by side, alternated in pairs, the yardstick: `gdbus call`
(GLib's own client, as Debian ships it) to the portal stand-in on the same session bus, the other
way a desktop command reaches a running program. Also the time from the launch to the indicator's
"recording" state, stamped by the indicator page as it receives it.

    scripts/with-desktop.sh python3 bench/dictation/command_line_action.py --build build/main [--pairs N]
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
window.__DZ_BRIDGE__.listen("dictation-indicator-state", (e) => {
  if (window.__dzStamp === null && e.payload?.status === "recording") window.__dzStamp = Date.now();
});
"""


def timed(argv, env):
    t0 = time.monotonic()
    subprocess.run(argv, env=env, check=True, capture_output=True, timeout=20)
    return (time.monotonic() - t0) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--pairs", type=int, default=10)
    args = ap.parse_args()
    program = str(pathlib.Path(args.build).resolve() / "bin" / "dividavido-zavozaduzo")
    os.environ["DZ_E2E_BINARY"] = program
    import test_dictation as d  # noqa: E402
    import test_wayland as w  # noqa: E402
    from harness import app_session, install_test_model, private_home, ready_settings

    ours, yardstick, to_listening = [], [], []
    with private_home() as (root, env):
        w.wayland_env(env)
        d._with_pulse(env)
        model = install_test_model(root)
        ready_settings(root, model, {"dictation.enabled": True, "dictation.outputMode": "clipboard"})
        portals = w.Portals(env, "--interfaces", "remote-desktop")
        try:
            with app_session(home=(root, env)) as (s, _, _):
                main_handle = s.command("GET", "/window")
                w.open_section(s, "dictation")
                s.wait_for(f"return {w.COMMAND_TEXT.removeprefix('return ')} !== null", timeout=20)
                w.close_settings(s)
                indicator = d._indicator_handle(s, main_handle)
                gdbus = ["gdbus", "call", "--session", "-d", "org.freedesktop.portal.Desktop", "-o",
                         "/org/freedesktop/portal/desktop", "-m", "org.dividavido.PortalStandIn.Calls"]
                for i in range(args.pairs):
                    s.command("POST", "/window", {"handle": indicator})
                    s.execute(STAMP)
                    # Pairs alternate which goes first, so neither always meets a warmer cache.
                    first_ours = i % 2 == 0
                    if not first_ours:
                        yardstick.append(timed(gdbus, env))
                    wall = time.time() * 1000
                    ours.append(timed([program, "--dictation", "start"], env))
                    if first_ours:
                        yardstick.append(timed(gdbus, env))
                    try:
                        d._wait(lambda: s.execute("return window.__dzStamp"), 20, "Listening…", 0.02)
                    except AssertionError:
                        raise AssertionError(f"pair {i}: the indicator says {d._label(s)!r}") from None
                    to_listening.append(s.execute("return window.__dzStamp") - wall)
                    timed([program, "--dictation", "stop"], env)
                    d._wait(lambda: d._label(s) not in ("Listening…", "Transcribing…"), 120, "the dictation's end", 0.05)
                    s.command("POST", "/window", {"handle": main_handle})
        finally:
            portals.close()

    def line(name, xs):
        xs = sorted(xs)
        return f"{name:<44} median {statistics.median(xs):6.1f} ms   max {xs[-1]:6.1f} ms   (n={len(xs)})"

    print(line("--dictation start, hand-over and exit", ours))
    print(line("yardstick: gdbus call on the same bus", yardstick))
    print(line("launch to the indicator's recording state", to_listening))
    print(f"ratio of the medians (ours / yardstick): {statistics.median(ours) / statistics.median(yardstick):.2f}")


if __name__ == "__main__":
    main()
