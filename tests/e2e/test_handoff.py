"""Phone handoff through the real program: the test phone (a child process) reaches the endpoint on
loopback paths (direct, and by id alone through dz-rendezvous and a coturn relay), and hostile phones
get their error while nothing of the desktop's is lost."""
import hashlib
import json
import pathlib
import secrets
import time

import pytest

from harness import install_test_model, private_home, ready_settings, write_tone_wav
from phone import (NothingLost, UNAUTHORIZED, assert_done, dead_url, finish_phone, free_udp_port, handoff_desktop,
                   new_credential, relay_servers, run_phone, speech_wav, start_phone)


def _sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def _prepare(root, seconds=3):
    model = install_test_model(root)
    ready_settings(root, model)
    audio = root / "memo.wav"
    write_tone_wav(audio, seconds)
    return audio


@pytest.mark.long(200)
def test_handoff_paths():
    with private_home() as (root, env):
        audio = _prepare(root)
        listen = [f"127.0.0.1:{free_udp_port()}", f"[::1]:{free_udp_port('::1')}"]
        # The upload is paced in small writes so that the move lands in its middle.
        slow = ["--chunk", "4096", "--pace-ms", "3"]
        rows = [
            ("127.0.0.1", 4, []),
            ("[::1]", 6, []),
            ("phone migrates from 127.0.0.2 to 127.0.0.3 mid-upload", 4,
             ["--local", "127.0.0.2:0", "--migrate-after", "40000", "--move-to", "127.0.0.3:0", *slow]),
            ("phone's address changes under it (NAT rebinding) mid-upload", 4,
             ["--local", "127.0.0.2:0", "--rebind-after", "40000", "--move-to", "127.0.0.3:0", *slow]),
        ]
        with handoff_desktop(root, env, listen) as desk:
            desk.start()
            endpoint_id = desk.endpoint_id
            token = desk.pair(family=4)
            for name, family, extra in rows:
                run = desk.send(token, audio, *extra, family=family)
                done = assert_done(run)
                assert _sha256(pathlib.Path(done["savedPath"])) == _sha256(audio), name
                moved = run.step("migrated") or run.step("rebound")
                if extra:
                    assert moved and moved["ok"], (name, run)
            dones = desk.wait_activity("done", len(rows))
            assert len(dones) == len(rows)

        # The same key file at the next start: the same id, restored by itself, and the paired
        # phone's credential still works.
        with handoff_desktop(root, env, listen) as desk:
            deadline = time.monotonic() + 20
            while True:
                status = desk.invoke("handoff_status")["value"]
                if status["enabled"] or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            assert status["enabled"] and status["endpointId"] == endpoint_id, status
            desk.status = status
            assert_done(desk.send(token, audio))


def _relayed(run):
    """The phone found the desktop through the rendezvous and its side of the pair was relayed."""
    connected = run.step("connected")
    assert connected and connected["via"] == "rendezvous" and connected["relayed"], run
    assert connected["local_type"] == "relayed", run
    return connected


@pytest.mark.long(120)
def test_handoff_relay():
    """A phone that knows only the endpoint id finds the desktop through dz-rendezvous and is relayed
    by coturn for every request; an unknown id or a forged record gets no connection and costs the
    desktop nothing."""
    with private_home() as (root, env), relay_servers(liar=True) as relay:
        model = install_test_model(root)
        ready_settings(root, model)
        speech = speech_wav(root / "speech.wav", 10)
        listen = [f"127.0.0.1:{free_udp_port()}"]
        via = ("rendezvous", relay["rendezvous"])
        with handoff_desktop(root, env, listen, rendezvous_url=relay["rendezvous"]) as desk:
            desk.start()
            desk.wait_log(f"handoff relay: published at {relay['rendezvous']}")
            token = desk.pair(via=via)
            _relayed(desk.last_run)
            caps = run_phone(via, desk.endpoint_id, "capabilities", "--token", token)
            assert caps.last_event()["type"] == "capabilities", caps
            _relayed(caps)

            run = desk.send(token, speech, via=via)
            done = assert_done(run)
            _relayed(run)
            assert run.events("segment"), run
            assert _sha256(pathlib.Path(done["savedPath"])) == _sha256(speech)
            desk.wait_activity("done")

            lost = NothingLost(desk, token, speech)
            failures = []

            def refused(name, where, endpoint_id, expected):
                run = run_phone(where, endpoint_id, "capabilities", "--token", token)
                failed = run.step("connect_failed")
                try:
                    assert run.status == 1 and failed and not run.step("connected"), run
                    assert expected in failed["error"], run
                    assert lost.new_activity(timeout=1) == [], name
                    lost.check(name, transcribe=(name == "forged record"))
                except AssertionError as e:
                    failures.append(f"{name}: {e}")
                    lost.mark()

            stranger = secrets.token_hex(32)
            refused("unknown id", via, stranger, f"relay failed: the rendezvous knows no endpoint {stranger}")
            # The lying rendezvous answers a record of the desktop's id signed by another key.
            refused("forged record", ("rendezvous", relay["liar"]), desk.endpoint_id,
                    "relay failed: the rendezvous sent a forged record: ")
            assert not failures, "\n".join(failures)

            # The relay stops with the endpoint: an offer left after the stop is never answered.
            assert desk.invoke("handoff_stop") == {"ok": True, "value": None}
            late = run_phone(("rendezvous", relay["rendezvous"], True, 3000), desk.endpoint_id, "capabilities",
                             "--token", token)
            assert late.status == 1 and late.step("connect_failed") and not late.step("connected"), late
            assert late.step("connect_failed")["error"].startswith("relay failed: "), late


def test_handoff_rendezvous_down():
    """The rendezvous is down: the phone's relay attempt fails with a clear text, the desktop keeps
    trying in the background and serves a direct phone."""
    with private_home() as (root, env):
        audio = _prepare(root)
        url = dead_url()
        listen = [f"127.0.0.1:{free_udp_port()}"]
        with handoff_desktop(root, env, listen, rendezvous_url=url) as desk:
            desk.start()
            desk.wait_log(f"handoff relay: relay unavailable: rendezvous unreachable at {url}")
            token = desk.pair()
            run = run_phone(("rendezvous", url, False), desk.endpoint_id, "capabilities", "--token", token)
            failed = run.step("connect_failed")
            assert run.status == 1 and failed, run
            assert failed["error"].startswith(f"relay failed: rendezvous unreachable at {url}"), run
            direct = desk.send(token, audio)
            assert_done(direct)
            assert direct.step("connected")["via"] == "direct", direct
            assert desk.invoke("handoff_status")["value"]["enabled"]


def _error_rows(token):
    malformed = "malformed header: "
    return [
        # name, phone arguments, expected code, message (a trailing "…" means a prefix)
        ("header length 0", ["raw", "--header", "{}", "--length", "0"], "invalid_request", "header length 0 out of range"),
        ("header length 8193", ["raw", "--header", "{}", "--length", "8193"], "invalid_request",
         "header length 8193 out of range"),
        ("header length 0xFFFFFFFF", ["raw", "--header", "{}", "--length", "4294967295"], "invalid_request",
         "header length 4294967295 out of range"),
        ("2 bytes then FIN", ["raw", "--bytes-hex", "0000"], "invalid_request", "failed to read header length: …"),
        ("header shorter than declared", ["raw", "--header", json.dumps({"token": token}), "--length", "200"],
         "invalid_request", "failed to read header: …"),
        ("invalid UTF-8", ["raw", "--header-hex", (b'{"token":"\xff\xfe"}').hex()], "invalid_request", malformed + "…"),
        ("duplicate key", ["raw", "--header", f'{{"token":"{token}","token":"{token}"}}'], "invalid_request",
         malformed + "…"),
        ("trailing bytes", ["raw", "--header", json.dumps({"token": token}) + " {}"], "invalid_request", malformed + "…"),
        ("numeric token", ["raw", "--header", '{"op":"capabilities","token":12345}'], "invalid_request",
         malformed + "…"),
        ("unknown token", ["capabilities", "--token", new_credential()], "unauthorized", UNAUTHORIZED),
        ('op "Pair" with a valid credential', ["raw", "--header", json.dumps({"op": "Pair", "token": token})],
         "invalid_request", "Unknown op 'Pair'"),
    ]


def _matches(text, expected):
    return text.startswith(expected[:-1]) if expected.endswith("…") else text == expected


@pytest.mark.long(180)
def test_handoff_hostile_peers():
    with private_home() as (root, env):
        audio = _prepare(root, seconds=2)
        listen = [f"127.0.0.1:{free_udp_port()}"]
        with handoff_desktop(root, env, listen) as desk:
            desk.start()
            token = desk.pair()
            at = desk.address()
            lost = NothingLost(desk, token, audio)
            failures = []

            def row(name, body, **check):
                """One row and its nothing-lost check; a failing row is reported with the others."""
                try:
                    body()
                except AssertionError as e:
                    failures.append(f"{name}: {e}")
                try:
                    lost.check(name, **check)
                except AssertionError as e:
                    failures.append(f"{name} (nothing lost): {e}")
                    lost.mark()

            def refused(args, code, message):
                run = run_phone(at, desk.endpoint_id, *args)
                last = run.last_event()
                assert last and last["type"] == "error" and last["code"] == code, run
                assert _matches(last["message"], message), run
                assert run.step("stream_end"), run
                errors = lost.new_activity(until=len)
                assert errors == [{"state": "error", "message": last["message"]}], errors

            for name, args, code, message in _error_rows(token):
                row(name, lambda: refused(args, code, message))

            # Refused in the handshake: no request, no activity.
            def handshake_fails(pinned, extra):
                run = run_phone(at, pinned, *extra, "capabilities", "--token", token)
                assert run.status == 1 and run.step("connect_failed") and not run.step("connected"), run
                assert lost.new_activity(timeout=1) == []

            row("phone pins another id", lambda: handshake_fails(secrets.token_hex(32), []))
            row("foreign ALPN", lambda: handshake_fails(desk.endpoint_id, ["--alpn", "h3"]))

            # A second stream on the connection is refused; the first one is answered.
            def second_stream():
                run = run_phone(at, desk.endpoint_id, "capabilities", "--token", token, "--second-stream")
                assert run.step("second_stream")["opened"] is False, run
                assert run.last_event()["type"] == "capabilities", run

            row("second stream", second_stream)

            # The audio stops with a reset: an error, no transcription; the partial recording stays.
            def reset_mid_audio():
                run = desk.send(token, audio, "--reset-after", "30000", "--answer-timeout-ms", "3000")
                assert run.step("reset"), run
                assert not run.events("status"), run
                # Only the phone's sending half was reset: the desktop's error still reaches it.
                last = run.last_event()
                assert last and last["type"] == "error" and last["message"].startswith("failed to read audio: "), run
                seen = lost.new_activity(until=lambda got: any(a["state"] == "error" for a in got))
                assert [a["state"] for a in seen] == ["receiving", "error"], seen
                assert seen[-1]["message"].startswith("failed to read audio: "), seen

            row("reset mid-audio", reset_mid_audio, kept_files=1)

            # Every datagram of the phone arrives twice and is replayed at the end: one request.
            def replayed():
                run = desk.send(token, audio, "--replay")
                assert_done(run)
                assert run.step("replayed")["datagrams"] > 0, run
                time.sleep(1.0)
                states = [a["state"] for a in lost.new_activity(until=lambda got: len(got) >= 4)]
                assert states == ["receiving", "loading_model", "transcribing", "done"], states

            row("replayed datagrams", replayed, kept_files=1)

            # A slow header, then 100 idle connections: the endpoint caps them, closes the idle ones
            # at the setup deadline, answers the slow one, and a good phone gets through.
            def crowded():
                slow = start_phone(at, desk.endpoint_id, "capabilities", "--token", token, "--byte-delay-ms", "40")
                time.sleep(0.5)
                idle = start_phone(at, desk.endpoint_id, "hold", "100", "--hold-ms", "12000")
                time.sleep(2.0)
                good = run_phone(at, desk.endpoint_id, "--retry-ms", "30000", "capabilities", "--token", token)
                slow, idle = finish_phone(slow), finish_phone(idle)
                assert good.last_event()["type"] == "capabilities", good
                assert slow.last_event()["type"] == "capabilities", slow
                held = idle.step("held")
                assert held["connected"] <= 15 and held["refused"] >= 85, idle
                assert idle.step("released")["closed_by_desktop"] == held["connected"], idle

            row("100 idle connections and a slow header", crowded, transcribe=True)
            assert not failures, "\n".join(failures)
