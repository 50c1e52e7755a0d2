#!/usr/bin/env python3
"""The phone's view of one recording through the real program: from its send (connected) to
"accepted", the upload's end (every byte acknowledged), "loading_model", "transcribing", the first
"segment" and "done", with the real transcription server and a generated model.

    scripts/with-desktop.sh python3 bench/handoff/phone_timeline.py --build build/main [--runs 5]
        [--seconds 60] [--model tiny-test|tiny]

The first run loads the model (cold); the later ones find it loaded. The goal: "transcribing"
within upload end + model load + 0.5 s, the model load being "transcribing" − "loading_model" of
the cold run.
"""
import argparse
import os
import pathlib
import statistics
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))

import make_model  # noqa: E402
from harness import APP_ID, private_home, ready_settings, write_tone_wav  # noqa: E402
from phone import assert_done, free_udp_port, handoff_desktop  # noqa: E402

MARKS = ["accepted", "upload end", "loading_model", "transcribing", "first segment", "done"]


def timeline(run):
    t0 = run.step("connected")["t"]
    out = {}
    for line in run.lines:
        ev = line.get("event") or {}
        name = None
        if ev.get("type") == "accepted":
            name = "accepted"
        elif ev.get("type") == "status":
            name = ev["phase"]
        elif ev.get("type") == "segment":
            name = "first segment"
        elif ev.get("type") == "done":
            name = "done"
        elif line.get("phone") == "upload_acked":
            name = "upload end"
        elif line.get("phone") == "request_sent":
            name = "sent"
        if name and name not in out:
            out[name] = line["t"] - t0
    # The phone reports no acknowledgement when its wait for it fails; then the upload's end is
    # taken when its last bytes and end were handed to the transport, which is earlier: the
    # slack below comes out larger, never smaller.
    if "upload end" not in out and "sent" in out:
        out["upload end"] = out["sent"]
        out["upload end from"] = "sent"
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--model", default="tiny-test", choices=["tiny-test", "tiny"])
    args = ap.parse_args()
    os.environ["DZ_E2E_BINARY"] = str(pathlib.Path(args.build).resolve() / "bin" / "dividavido-zavozaduzo")
    with private_home() as (root, env):
        folder = root / "data" / APP_ID
        folder.mkdir(parents=True, exist_ok=True)
        model = folder / "ggml-tiny.bin"
        make_model.write_whisper_model(str(model), args.model, 1, False, "f16")
        ready_settings(root, model, {"model.unloadTimeoutMinutes": 30})
        audio = root / "talk.wav"
        write_tone_wav(audio, args.seconds)
        listen = [f"127.0.0.1:{free_udp_port()}"]
        with handoff_desktop(root, env, listen) as desk:
            desk.start()
            token = desk.pair()
            rows = []
            for i in range(args.runs):
                run = desk.send(token, audio)
                assert_done(run)
                rows.append(timeline(run))
        load = os.getloadavg()
        print(f"phone send → events, ms from the connection; {args.seconds:g} s WAV ({audio.stat().st_size} bytes), "
              f"model {args.model}; load {load[0]:.1f}")
        print("run    " + "".join(f"{m:>15}" for m in MARKS))
        for i, r in enumerate(rows):
            label = "cold" if i == 0 else f"warm{i}"
            print(f"{label:<7}" + "".join(f"{r.get(m, float('nan')):>15.1f}" for m in MARKS))
        warm = rows[1:] or rows
        print("median " + "".join(f"{statistics.median(r.get(m, float('nan')) for r in warm):>15.1f}" for m in MARKS)
              + "   (warm runs)")
        cold = rows[0]
        model_load = cold["transcribing"] - cold["loading_model"]
        slack = cold["transcribing"] - cold["upload end"] - model_load
        print(f"cold: transcribing − upload end − model load = {slack:.1f} ms (goal ≤ 500)")
        if any(r.get("upload end from") == "sent" for r in rows):
            print("upload end: the phone saw no acknowledgement of its upload; taken when its last bytes were sent")
        for i, r in enumerate(warm, 1):
            print(f"warm{i}: transcribing − upload end = {r['transcribing'] - r['upload end']:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
