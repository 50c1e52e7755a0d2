#!/usr/bin/env python3
"""Protocol tests of the transcription server: the real program over real HTTP, with generated
models (random weights) and espeak-ng speech. Assertions are on structure, never on words.

Run: test_server.py --server BIN [unittest arguments, e.g. a class name]
"""

import hashlib
import http.client
import http.server
import json
import os
import pathlib
import random
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "fixtures"))
import make_model  # noqa: E402

SERVER = None
WORK = None
FIX = {}


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="zrd-test-")
    FIX["model"] = os.path.join(WORK, "model.bin")
    make_model.write_whisper_model(FIX["model"], "tiny-test", seed=1)
    FIX["model_en"] = os.path.join(WORK, "model.en.bin")
    make_model.write_whisper_model(FIX["model_en"], "tiny-test", seed=2, english_only=True)
    FIX["vad"] = os.path.join(WORK, "vad.bin")
    make_model.write_vad_model(FIX["vad"], seed=1)
    raw = os.path.join(WORK, "raw.wav")
    subprocess.run(["espeak-ng", "-w", raw, "Hello, this is a short test of the transcription server. "
                    "It speaks a few sentences, then it stops."], check=True)
    FIX["speech"] = os.path.join(WORK, "speech.wav")
    subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", FIX["speech"]], check=True)
    FIX["speech_flac"] = os.path.join(WORK, "speech.flac")
    subprocess.run(["sox", FIX["speech"], FIX["speech_flac"]], check=True)
    FIX["speech_stereo"] = os.path.join(WORK, "stereo44.wav")
    subprocess.run(["sox", raw, "-r", "44100", "-c", "2", FIX["speech_stereo"]], check=True)
    # Long audio keeps a transcription busy for a while (busy and abort tests).
    FIX["long"] = os.path.join(WORK, "long.wav")
    subprocess.run(["sox", FIX["speech"], FIX["long"], "repeat", "24"], check=True)
    # Half a minute: decoding keeps it busy for seconds, while the spectrogram (made up front for
    # the whole file, and not abortable) stays short; on the long file it took seconds at load.
    FIX["half_minute"] = os.path.join(WORK, "half_minute.wav")
    subprocess.run(["sox", FIX["speech"], FIX["half_minute"], "repeat", "4"], check=True)
    FIX["noise"] = os.path.join(WORK, "noise.bin")
    with open(FIX["noise"], "wb") as f:
        f.write(random.Random(3).randbytes(20000))


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


def duration(path):
    out = subprocess.run(["soxi", "-D", path], capture_output=True, text=True, check=True)
    return float(out.stdout)


def next_event(r):
    """The next event of a stream, past the blank lines the server sends while nothing happens (a
    first event slower than 100 ms on a loaded machine comes after one)."""
    while (line := r.readline()) == b"\n":
        pass
    return json.loads(line)


class Server:
    """One running server process."""

    def __init__(self, env=None, args=("serve", "--port", "0")):
        e = dict(os.environ)
        e.setdefault("DIVIDAVIDO_LOG", "warn")
        e.update(env or {})
        self.proc = subprocess.Popen([SERVER, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e)
        self.ready_line = self.proc.stdout.readline().decode()
        ready = json.loads(self.ready_line)
        self.port = ready["port"]
        self._stderr = []
        threading.Thread(target=lambda: self._stderr.extend(self.proc.stderr), daemon=True).start()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)

    def conn(self, timeout=60):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None):
        c = self.conn()
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, dict(r.getheaders()), data

    def post_json(self, path, obj):
        status, _, data = self.request("POST", path, json.dumps(obj), {"Content-Type": "application/json"})
        return status, json.loads(data) if data else None

    def health(self):
        return json.loads(self.request("GET", "/health")[2])

    def load(self, path):
        return self.post_json("/v1/models/load", {"path": path})

    def open_transcription(self, file_path, fields=None):
        """Sends a transcription request; answers (connection, response)."""
        boundary = "zrdboundary%d" % random.randrange(1 << 30)
        parts = []
        with open(file_path, "rb") as f:
            content = f.read()
        parts.append(b"--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                     b"Content-Type: application/octet-stream\r\n\r\n%s\r\n"
                     % (boundary.encode(), os.path.basename(file_path).encode(), content))
        for k, v in (fields or {}).items():
            parts.append(b"--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                         % (boundary.encode(), k.encode(), str(v).encode()))
        body = b"".join(parts) + b"--%s--\r\n" % boundary.encode()
        c = self.conn(timeout=120)
        c.request("POST", "/v1/audio/transcriptions", body=body,
                  headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
        return c, c.getresponse()

    def transcribe(self, file_path, fields=None):
        """Answers (status, events) for a streamed request, or (status, body) otherwise."""
        # English skips the language detection pass: half the work on random weights. One thread:
        # two meet at every decoder step, and on a loaded machine each meeting waits out a time
        # slice (a long prompt took 20-55 s with two threads at load 30, 1.5-3 s with one).
        fields = {"stream": "true", "temperature_inc": "0", "n_threads": "1", "language": "en", **(fields or {})}
        c, r = self.open_transcription(file_path, fields)
        if r.status != 200 or fields.get("stream") != "true":
            data = r.read()
            c.close()
            return r.status, json.loads(data)
        events = []
        for line in r:
            if line.strip():
                events.append(json.loads(line))
        c.close()
        return r.status, events


def segments_of(events):
    return [e for e in events if e["type"] == "segment"]


class ServerTest(unittest.TestCase):
    env = None

    @classmethod
    def setUpClass(cls):
        cls.server = Server(cls.env)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def assert_error(self, status, body, code, http_status=None):
        self.assertIn("error", body, body)
        self.assertEqual(body["error"]["code"], code, body)
        self.assertIsInstance(body["error"]["message"], str)
        if http_status:
            self.assertEqual(status, http_status)
        else:
            self.assertGreaterEqual(status, 400)

    def assert_well_formed(self, events, audio_seconds, words=False):
        """Stage first, result last, segments with clamped, ordered times."""
        self.assertEqual(events[0], {"type": "stage", "stage": "preparing"}, events[:3])
        # The application shows these stages and no others.
        for e in events:
            if e["type"] == "stage":
                self.assertIn(e["stage"], ("preparing", "speakers", "transcribing"))
        self.assertEqual(events[-1]["type"], "result", events[-3:])
        self.assertIsInstance(events[-1]["text"], str)
        segs = segments_of(events)
        self.assertGreaterEqual(len(segs), 1)
        last_start = 0.0
        for s in segs:
            self.assertLessEqual(0.0, s["start"])
            self.assertLessEqual(s["start"], s["end"])
            self.assertLessEqual(s["end"], audio_seconds + 0.011, s)
            self.assertGreaterEqual(s["start"], last_start)
            last_start = s["start"]
            s["text"].encode("utf-8")
            if words and "words" in s:
                for w in s["words"]:
                    self.assertLessEqual(s["start"], w["start"])
                    self.assertLessEqual(w["start"], w["end"])
                    self.assertLessEqual(w["end"], s["end"])
            if not words:
                self.assertNotIn("words", s)
        for e in events:
            if e["type"] == "progress":
                self.assertIsInstance(e["progress"], int)
        return segs


class TestProtocol(ServerTest):
    def test_1_ready_line_and_plain_routes(self):
        ready = json.loads(self.server.ready_line)
        self.assertEqual(ready["status"], "ready")
        self.assertTrue(0 < ready["port"] < 65536)
        h = self.server.health()
        self.assertEqual(h["status"], "ok")
        status, headers, skill = self.server.request("GET", "/skill")
        self.assertEqual(status, 200)
        self.assertIn("/v1/audio/transcriptions", skill.decode())
        status, headers, docs = self.server.request("GET", "/docs")
        self.assertEqual(status, 200)
        self.assertIn("text/html", headers["Content-Type"])

    def test_2_transcription_without_model(self):
        status, body = self.server.transcribe(FIX["speech"], {"stream": "false"})
        self.assert_error(status, body, "no_model")

    def test_3_metadata(self):
        for path, multilingual in ((FIX["model"], True), (FIX["model_en"], False)):
            status, meta = self.server.post_json("/v1/models/metadata", {"path": path})
            self.assertEqual(status, 200, meta)
            self.assertEqual(list(meta), ["format", "capabilities"])
            caps = meta["capabilities"]
            self.assertEqual(list(caps), ["engine", "requires_vad", "languages", "language_detection", "streaming",
                                          "translation", "timestamps", "text_prompts"])
            self.assertFalse(caps["requires_vad"])
            self.assertEqual(caps["language_detection"], multilingual)
            self.assertEqual(caps["translation"], multilingual)
            if multilingual:
                self.assertIn("de", caps["languages"])
            else:
                self.assertEqual(caps["languages"], ["en"])

    def test_4_stream_wav_with_words(self):
        status, body = self.server.load(FIX["model"])
        self.assertEqual(status, 200, body)
        status, events = self.server.transcribe(FIX["speech"], {"word_timestamps": "true"})
        self.assertEqual(status, 200)
        self.assert_well_formed(events, duration(FIX["speech"]), words=True)
        self.assertTrue(self.server.health()["loaded"])

    def test_5_media_through_ffmpeg(self):
        self.server.load(FIX["model"])
        for path in (FIX["speech_flac"], FIX["speech_stereo"]):
            status, events = self.server.transcribe(path)
            self.assertEqual(status, 200)
            self.assert_well_formed(events, duration(path))


class TestOptions(ServerTest):
    def test_option_table(self):
        self.server.load(FIX["model"])
        # (fields, expected: "ok", an HTTP error code, or a checker of the segments)
        cases = [
            ({"language": "xx"}, "invalid_request"),
            ({"language": "auto"}, "ok"),
            ({"language": "de", "translate": "true"}, "ok"),
            ({"n_threads": "two"}, "invalid_request"),
            ({"temperature": "0.2", "best_of": "2"}, "ok"),
            ({"sampling_strategy": "beam_search", "beam_size": "2"}, "ok"),
            ({"max_segment_len": "5", "prompt": "Hello."}, "ok"),
            ({"max_tokens": "4", "max_text_ctx": "16"}, "ok"),
            ({"vad_model": FIX["vad"]}, "ok"),
            ({"vad_model": FIX["model"]}, "invalid_model"),
            ({"vad_model": os.path.join(WORK, "missing.bin")}, "invalid_request"),
            ({"stable_timestamps": "true", "word_timestamps": "true"}, "ok"),
            ({"diarize_model": FIX["vad"]}, "speaker"),
            ({"diarize_model": os.path.join(WORK, "none")}, "invalid_request"),
        ]
        for fields, want in cases:
            with self.subTest(fields=fields):
                status, out = self.server.transcribe(FIX["speech"], fields)
                if want in ("ok", "speaker"):
                    self.assertEqual(status, 200, out)
                    segs = self.assert_well_formed(out, duration(FIX["speech"]),
                                                   words="word_timestamps" in fields)
                    if want == "speaker":
                        self.assertTrue(all(isinstance(s["speaker"], int) for s in segs))
                    else:
                        self.assertTrue(all("speaker" not in s for s in segs))
                else:
                    self.assert_error(status, out, want)

    def test_english_only_model_and_non_stream(self):
        self.server.load(FIX["model_en"])
        status, body = self.server.transcribe(FIX["speech"], {"stream": "false", "language": "de"})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["language"], "en")
        self.assertIsInstance(body["segments"], list)
        self.assertIsInstance(body["text"], str)


class TestInputs(ServerTest):
    def test_bad_audio_and_form(self):
        self.server.load(FIX["model"])
        status, events = self.server.transcribe(FIX["noise"])
        self.assertEqual(status, 200)
        self.assertEqual(events[-1]["type"], "error")
        self.assertEqual(events[-1]["code"], "invalid_audio")
        # The message names the client's file, never the server's temporary copy.
        named = os.path.join(WORK, "My recording.mp3")
        shutil.copy(FIX["noise"], named)
        for stream in ("true", "false"):
            status, out = self.server.transcribe(named, {"stream": stream})
            message = out[-1]["message"] if stream == "true" else out["error"]["message"]
            self.assertIn("My recording.mp3", message)
            self.assertNotIn("zovuredavo-upload", message)
        status, _, body = self.server.request("POST", "/v1/audio/transcriptions", b"{}",
                                              {"Content-Type": "application/json"})
        self.assert_error(status, json.loads(body), "invalid_request")
        status, body = self.server.post_json("/v1/models/load", {"gpu_device": 1})
        self.assert_error(status, body, "invalid_request")
        self.assertTrue(self.server.health()["loaded"])


class TestFixtures(unittest.TestCase):
    def test_generator_is_deterministic_per_seed(self):
        paths = [os.path.join(WORK, n) for n in ("a.bin", "b.bin", "c.bin")]
        for path, seed in zip(paths, (7, 7, 8)):
            make_model.write_whisper_model(path, "tiny-test", seed=seed)
        data = [open(p, "rb").read() for p in paths]
        self.assertEqual(data[0], data[1])
        self.assertNotEqual(data[0], data[2])
        vad = [os.path.join(WORK, n) for n in ("v1.bin", "v2.bin")]
        for path in vad:
            make_model.write_vad_model(path, seed=3)
        self.assertEqual(open(vad[0], "rb").read(), open(vad[1], "rb").read())


class TestEnvironment(unittest.TestCase):
    def test_ffmpeg_path_and_temp_folder(self):
        # A missing ffmpeg fails media that needs decoding, not 16 kHz WAV (read directly).
        s = Server({"VIRE_SERVER_FFMPEG_PATH": os.path.join(WORK, "no-such-ffmpeg")})
        try:
            s.load(FIX["model"])
            status, events = s.transcribe(FIX["speech_flac"])
            self.assertEqual(events[-1]["type"], "error")
            self.assertEqual(events[-1]["code"], "internal_error")
            self.assertIn("ffmpeg", events[-1]["message"])
            status, events = s.transcribe(FIX["speech"])
            self.assertEqual(events[-1]["type"], "result")
        finally:
            s.stop()
        # Uploads go to TEMP (then TMP).
        for env in ({"TEMP": os.path.join(WORK, "missing-temp")},
                    {"TEMP": "", "TMP": os.path.join(WORK, "missing-tmp")}):
            s = Server(env)
            try:
                s.load(FIX["model"])
                status, body = s.transcribe(FIX["speech"])
                self.assertEqual(status, 500)
                self.assertEqual(body["error"]["code"], "internal_error")
                self.assertIn(list(env.values())[-1], body["error"]["message"])
            finally:
                s.stop()

    def test_uploads_left_by_a_killed_server_are_removed_by_the_next(self):
        temp = tempfile.mkdtemp(prefix="uploads-", dir=WORK)
        env = {"TEMP": temp}
        s = Server(env)
        try:
            s.load(FIX["model"])
            c, r = s.open_transcription(FIX["long"], {"stream": "true", "language": "en", "n_threads": "1"})
            # Killed as the application kills it, while the upload is being transcribed.
            self.assertEqual(next_event(r), {"type": "stage", "stage": "preparing"})
            left = [n for n in os.listdir(temp) if n.startswith("zovuredavo-upload-")]
            self.assertEqual(len(left), 1, left)
            s.proc.kill()
            s.proc.wait(5)
            c.close()
        finally:
            s.stop()
        self.assertTrue(os.path.exists(os.path.join(temp, left[0])))
        hour_ago = time.time() - 3600

        def make(name, age=hour_ago):
            path = os.path.join(temp, name)
            with open(path, "wb") as f:
                f.write(b"RIFF")
            os.utime(path, (age, age))
            return path

        # name -> whether the next server's start keeps it
        cases = {
            left[0]: False,                                   # the killed server's upload, seconds old
            "zovuredavo-upload-old": False,                   # another old, unlocked one
            "zovuredavo-upload-fresh": False,                 # unlocked: no server holds it
            "zovuredavo-upload-held": True,                   # locked: a running server's upload
            "other-old-file": True,                           # not ours
        }
        make("zovuredavo-upload-old")
        make("zovuredavo-upload-fresh", age=time.time())
        held = open(make("zovuredavo-upload-held"), "rb")
        make("other-old-file")
        target = make("target-of-link")
        os.symlink(target, os.path.join(temp, "zovuredavo-upload-link"))
        cases["zovuredavo-upload-link"] = True                # links are not followed or removed
        cases["target-of-link"] = True
        import fcntl
        fcntl.flock(held, fcntl.LOCK_EX)
        try:
            s = Server(env)
            try:
                s.load(FIX["model"])  # answered after the sweep, which runs before the first request
                for name, kept in cases.items():
                    self.assertEqual(os.path.lexists(os.path.join(temp, name)), kept, name)
                status, events = s.transcribe(FIX["speech"])
                self.assertEqual(events[-1]["type"], "result")
                # The finished request removes its own upload, a moment after its last event.
                uploads = lambda: sorted(n for n in os.listdir(temp) if n.startswith("zovuredavo-upload-"))
                deadline = time.monotonic() + 30
                while uploads() != ["zovuredavo-upload-held", "zovuredavo-upload-link"] and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertEqual(uploads(), ["zovuredavo-upload-held", "zovuredavo-upload-link"])
            finally:
                s.stop()
        finally:
            held.close()


def corrupt_files():
    """(name, bytes) of model files the server must refuse without dying."""
    with open(FIX["model"], "rb") as f:
        good = f.read()
    with open(FIX["vad"], "rb") as f:
        vad = f.read()
    f32 = os.path.join(WORK, "f32.bin")
    make_model.write_whisper_model(f32, "tiny-test", seed=4, ftype="f32")
    with open(f32, "rb") as f:
        f32_bytes = f.read()
    hp = bytearray(good)
    hp[4:8] = (10).to_bytes(4, "little")  # n_vocab 10
    widths = bytearray(good)
    widths[28:32] = (32).to_bytes(4, "little")  # text width differs from audio width
    return [
        ("empty", b""),
        ("three bytes", b"lmg"),
        ("random", random.Random(5).randbytes(4096)),
        ("gguf", b"GGUF" + bytes(300000)),
        ("letters ggml", b"ggml" + good[4:]),
        ("vad as speech", vad),
        ("f32", f32_bytes),
        ("header only", good[:100]),
        ("truncated half", good[: len(good) // 2]),
        ("truncated one byte", good[:-1]),
        ("trailing junk", good + bytes(64)),
        ("tiny vocab", bytes(hp)),
        ("unequal widths", bytes(widths)),
    ]


class TestModelFiles(ServerTest):
    def test_corrupt_model_table(self):
        for name, data in corrupt_files():
            path = os.path.join(WORK, "bad-%s.bin" % name.replace(" ", "-"))
            with open(path, "wb") as f:
                f.write(data)
            with self.subTest(file=name):
                for route in ("/v1/models/load", "/v1/models/metadata"):
                    status, body = self.server.post_json(route, {"path": path})
                    self.assertEqual(status, 400, (route, body))
                    self.assertIn(body["error"]["code"], ("invalid_model", "invalid_request"))
                self.assertIsNone(self.server.proc.poll(), "the server died")
        status, body = self.server.post_json("/v1/models/load", {"path": os.path.join(WORK, "missing.bin")})
        self.assert_error(status, body, "invalid_request")
        status, body = self.server.post_json("/v1/models/load", {"path": WORK})
        self.assertGreaterEqual(status, 400)
        # Still serving, and a good model still loads and transcribes.
        self.assertEqual(self.server.load(FIX["model"])[0], 200)
        status, events = self.server.transcribe(FIX["speech"])
        self.assert_well_formed(events, duration(FIX["speech"]))


class TestConcurrency(ServerTest):
    # The default temperature fall-back makes random-weight decoding slow: good for a long run.
    slow = {"temperature_inc": "0.2", "best_of": "5", "n_threads": "1"}

    def test_busy_then_free(self):
        self.server.load(FIX["model"])
        c, r = self.server.open_transcription(FIX["long"], {"stream": "true", **self.slow})
        self.assertEqual(r.status, 200)
        first = next_event(r)
        self.assertEqual(first["type"], "stage")
        status, body = self.server.transcribe(FIX["speech"], {"stream": "false"})
        self.assert_error(status, body, "busy", 409)
        status, body = self.server.load(FIX["model"])
        self.assert_error(status, body, "busy", 409)
        c.close()
        deadline = time.time() + 10
        while self.server.health()["busy"] and time.time() < deadline:
            time.sleep(0.05)
        status, events = self.server.transcribe(FIX["speech"])
        self.assertEqual(status, 200)
        self.assert_well_formed(events, duration(FIX["speech"]))

    def test_client_that_leaves_frees_the_slot_at_once(self):
        """Also in whisper.cpp's mel pass, which has no abort hook, and in reading a WAV file: on
        half an hour of audio each takes seconds, and the next request must not wait for them."""
        half_hour = os.path.join(WORK, "half_hour.wav")
        if not os.path.exists(half_hour):
            subprocess.run(["sox", FIX["speech"], half_hour, "repeat", str(int(1800 / duration(FIX["speech"])))],
                           check=True)

        def stage(name):
            return lambda e: e == {"type": "stage", "stage": name}
        cases = [
            # (phase, audio, streamed, the event after which the client leaves)
            ("mel pass", half_hour, True, stage("transcribing")),
            ("preparing, whole answer", half_hour, False, None),
            ("decoding", FIX["long"], True, lambda e: e["type"] == "progress"),
        ]
        for phase, path, streamed, leave_after in cases:
            # A server each: the run left behind finishes its mel pass alone, taking the CPU.
            server = Server()
            try:
                with self.subTest(phase=phase):
                    self.assertEqual(server.load(FIX["model"])[0], 200)
                    if streamed:
                        c, r = server.open_transcription(path, {"stream": "true", **self.slow})
                        self.assertEqual(r.status, 200)
                        while True:
                            line = r.readline()
                            if line == b"\n":
                                continue
                            e = json.loads(line or b'{"type":"eof"}')
                            self.assertNotIn(e["type"], ("eof", "result", "error"), e)
                            if leave_after(e):
                                break
                        sock = c.sock
                    else:
                        with open(path, "rb") as f:
                            ct, body = raw_multipart({b"stream": b"false", b"n_threads": b"1", b"language": b"en"},
                                                     f.read(), "half_hour.wav")
                        sock = socket.create_connection(("127.0.0.1", server.port), timeout=60)
                        sock.sendall(b"POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                     b"Content-Type: %s\r\nContent-Length: %d\r\n\r\n"
                                     % (server.port, ct.encode(), len(body)) + body)
                        while not server.health()["busy"]:
                            time.sleep(0.01)
                        time.sleep(0.3)  # reading the WAV file, or the mel pass: neither stops at the flag
                    self.assertTrue(server.health()["busy"])
                    gone = time.time()
                    sock.shutdown(socket.SHUT_RDWR)
                    sock.close()
                    while server.health()["busy"]:
                        self.assertLess(time.time() - gone, 2.0, "the slot was held after the client left")
                        time.sleep(0.01)
                    status, events = server.transcribe(FIX["speech"])
                    self.assertEqual(status, 200, events)
                    self.assert_well_formed(events, duration(FIX["speech"]))
            finally:
                server.stop()

    def test_disconnect_aborts_at_once(self):
        self.server.load(FIX["model"])
        c, r = self.server.open_transcription(FIX["long"], {"stream": "true", **self.slow})
        while True:
            line = r.readline()
            if line == b"\n":
                continue  # blank keep-alive lines
            e = json.loads(line or b'{"type":"eof"}')
            # Progress comes once whisper.cpp decodes (its mel pass has no abort hook).
            if e["type"] in ("progress", "segment", "eof"):
                break
        self.assertTrue(self.server.health()["busy"])
        gone = time.time()
        c.sock.shutdown(socket.SHUT_RDWR)
        r.close()
        c.close()
        while self.server.health()["busy"]:
            self.assertLess(time.time() - gone, 3.0, "the transcription kept running after the client left")
            time.sleep(0.02)
        status, events = self.server.transcribe(FIX["speech"])
        self.assert_well_formed(events, duration(FIX["speech"]))


class TestUnload(ServerTest):
    env = {"VIRE_SERVER_UNLOAD_TIMEOUT": "1s"}

    def wait_unloaded(self):
        deadline = time.time() + 6
        while self.server.health()["loaded"] and time.time() < deadline:
            time.sleep(0.1)
        return self.server.health()

    def unloader_wakeups(self):
        """How often the engine's unload thread has been woken so far."""
        task = pathlib.Path(f"/proc/{self.server.proc.pid}/task")
        for t in task.iterdir():
            if (t / "comm").read_text().strip() == "unload":
                status = (t / "status").read_text()
                return int(re.search(r"^voluntary_ctxt_switches:\s*(\d+)", status, re.M).group(1))
        self.fail("no unload thread")

    def test_idle_model_is_unloaded_and_reloaded(self):
        self.assertEqual(self.server.load(FIX["model"])[0], 200)
        self.assertTrue(self.server.health()["loaded"])
        h = self.wait_unloaded()
        self.assertFalse(h["loaded"])
        self.assertEqual(h["model"], FIX["model"])
        # Nothing loaded, nothing to time: the unload thread sleeps until a load.
        before = self.unloader_wakeups()
        time.sleep(2.5)
        self.assertLessEqual(self.unloader_wakeups() - before, 1)
        status, events = self.server.transcribe(FIX["speech"])
        self.assertEqual([e["stage"] for e in events if e["type"] == "stage"], ["preparing", "transcribing"])
        self.assert_well_formed(events, duration(FIX["speech"]))
        self.assertTrue(self.server.health()["loaded"])
        # The reload by a transcription is timed like a load.
        self.assertFalse(self.wait_unloaded()["loaded"])


class TestSecurity(ServerTest):
    def test_host_and_origin_table(self):
        port = self.server.port
        cases = [
            # (headers, allowed)
            ({"Host": "127.0.0.1:%d" % port}, True),
            ({"Host": "localhost:%d" % port}, True),
            ({"Host": "evil.example:%d" % port}, False),
            ({"Host": "127.0.0.1:%d" % (port + 1 if port < 65535 else port - 1)}, False),
            ({"Host": "127.0.0.1"}, False),
            ({"Host": "127.0.0.1:%d" % port, "Origin": "http://127.0.0.1:5173"}, True),
            ({"Host": "127.0.0.1:%d" % port, "Origin": "http://localhost"}, True),
            ({"Host": "127.0.0.1:%d" % port, "Origin": "https://evil.example"}, False),
            ({"Host": "127.0.0.1:%d" % port, "Origin": "http://localhost.evil.example"}, False),
            ({"Host": "127.0.0.1:%d" % port, "Origin": "http://127.0.0.1.evil.example"}, False),
            ({"Host": "127.0.0.1:%d" % port, "Origin": "null"}, False),
        ]
        for headers, allowed in cases:
            for method, path, body in (("GET", "/health", None),
                                       ("POST", "/v1/models/metadata", json.dumps({"path": FIX["model"]})),
                                       ("OPTIONS", "/v1/models/load", None)):
                with self.subTest(headers=headers, method=method):
                    c = self.server.conn()
                    c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
                    for k, v in headers.items():
                        c.putheader(k, v)
                    if body:
                        c.putheader("Content-Type", "application/json")
                        c.putheader("Content-Length", str(len(body)))
                    c.endheaders(body.encode() if body else None)
                    r = c.getresponse()
                    data = r.read()
                    c.close()
                    acao = r.getheader("Access-Control-Allow-Origin")
                    self.assertNotEqual(acao, "*")
                    if allowed:
                        self.assertLess(r.status, 300, data)
                        if "Origin" in headers:
                            self.assertEqual(acao, headers["Origin"])
                    else:
                        self.assertEqual(r.status, 403, data)
                        self.assertEqual(json.loads(data)["error"]["code"], "forbidden")
                        self.assertIsNone(acao)


    def test_host_and_origin_as_raw_bytes(self):
        """Header values that a C-string reader would cut short, or that come twice."""
        host = b"Host: 127.0.0.1:%d" % self.server.port
        cases = [
            # (header lines, allowed)
            ([host], True),
            ([host + b"\x00.evil.example"], False),
            ([host + b"\x00"], False),
            ([b"Host: localhost\x00:%d" % self.server.port], False),
            ([host + b"\x01"], False),
            ([host + b"\x1f"], False),
            ([host + b"\x7f"], False),
            ([host, host], False),
            ([host, b"Origin: http://127.0.0.1\x00.evil.example"], False),
            ([host, b"Origin: http://localhost:5173\x00"], False),
            ([host, b"Origin: http://localhost\x0b"], False),
            ([host, b"Origin: http://localhost", b"Origin: http://localhost"], False),
            ([host, b"Origin: http://localhost:5173"], True),
        ]
        for lines, allowed in cases:
            for request in (b"GET /health HTTP/1.1", b"OPTIONS /v1/models/load HTTP/1.1"):
                with self.subTest(lines=lines, request=request):
                    raw = raw_exchange(self.server.port, request + b"\r\n" + b"\r\n".join(lines) +
                                       b"\r\nConnection: close\r\n\r\n")
                    status, body = final_response(raw)
                    head = raw.partition(b"\r\n\r\n")[0].lower()
                    if allowed:
                        self.assertLess(status, 300, raw[:300])
                    else:
                        self.assertEqual(status, 403, raw[:300])
                        self.assertEqual(json.loads(body)["error"]["code"], "forbidden")
                        self.assertNotIn(b"access-control-allow-origin", head)

    def test_docs_ranges(self):
        _, _, page = self.server.request("GET", "/docs")
        cases = [
            # (Range, status, body: bytes of the page, or an error code)
            ("bytes=0-9", 206, page[:10]),
            ("bytes=-5", 206, page[-5:]),
            ("bytes=%d-" % (len(page) - 3), 206, page[-3:]),
            ("bytes=%d-" % len(page), 416, "range_not_satisfiable"),
            ("bytes=999999-", 416, "range_not_satisfiable"),
            ("bytes=999999-1000000", 416, "range_not_satisfiable"),
            ("bytes=5-2", 416, "range_not_satisfiable"),
            ("bytes=x", 416, "range_not_satisfiable"),
        ]
        for value, want_status, want in cases:
            with self.subTest(range=value):
                status, headers, body = self.server.request("GET", "/docs", headers={"Range": value})
                self.assertEqual(status, want_status, body[:200])
                if isinstance(want, bytes):
                    self.assertEqual(body, want)
                else:
                    self.assertEqual(headers["Content-Type"], "application/json")
                    self.assertEqual(json.loads(body)["error"]["code"], want)
                    self.assertTrue(json.loads(body)["error"]["message"])


def open_at_once(port, count, timeout=30):
    """`count` connections to the port, all connecting at the same time; answers them non-blocking."""
    import selectors
    socks = []
    with selectors.DefaultSelector() as sel:
        for _ in range(count):
            k = socket.socket()
            k.setblocking(False)
            k.connect_ex(("127.0.0.1", port))
            socks.append(k)
            sel.register(k, selectors.EVENT_WRITE)
        deadline = time.time() + timeout
        pending = len(socks)
        while pending:
            ready = sel.select(max(0.0, deadline - time.time()))
            if not ready:
                raise TimeoutError("%d of %d connections still connecting" % (pending, count))
            for key, _ in ready:
                sel.unregister(key.fileobj)
                pending -= 1
    for k in socks:
        err = k.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if err:
            raise OSError(err, os.strerror(err))
    return socks


def raw_multipart(fields, file_bytes=b"RIFF", file_name="a.wav"):
    """A multipart body (bytes) with a file part and raw byte fields; answers (content type, body)."""
    boundary = b"zrdraw%d" % random.randrange(1 << 30)
    parts = [b"--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
             b"Content-Type: application/octet-stream\r\n\r\n%s\r\n" % (boundary, file_name.encode(), file_bytes)]
    for k, v in fields.items():
        parts.append(b"--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (boundary, k, v))
    return "multipart/form-data; boundary=" + boundary.decode(), b"".join(parts) + b"--%s--\r\n" % boundary


def raw_exchange(port, data, timeout=30, half_close=False):
    """Sends bytes on a fresh connection and answers everything the server writes back."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
        return out
    finally:
        s.close()


def final_response(raw):
    """(status, body) of the first final HTTP response in raw bytes, after any 1xx ones."""
    while raw.startswith(b"HTTP/1.1 1"):
        raw = raw[raw.index(b"\r\n\r\n") + 4:]
    head, _, body = raw.partition(b"\r\n\r\n")
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            body = body[:int(value)]
    return int(head.split(b" ")[1]), body


class TestHostile(ServerTest):
    """Inputs that crashed the server, hung it, or drew an answer without an error body."""

    def setUp(self):
        self.server.load(FIX["model"])

    def assert_alive(self):
        self.assertIsNone(self.server.proc.poll(), "the server died")
        self.assertEqual(self.server.health()["status"], "ok")

    def test_long_prompts(self):
        prompts = {
            "one word of 60,000 letters": "a" * 60000,
            "100,000 digits": "7" * 100000,
            "100,000 spaces": " " * 100000,
            "20,000 CJK characters": "\u6f22" * 20000,
            "many short words": "word " * 50000,
        }
        for name, prompt in prompts.items():
            for stream in ("true", "false"):
                with self.subTest(prompt=name, stream=stream):
                    status, out = self.server.transcribe(FIX["speech"], {"prompt": prompt, "stream": stream})
                    self.assertEqual(status, 200, out)
                    if stream == "true":
                        self.assertEqual(out[-1]["type"], "result", out[-2:])
                    else:
                        self.assertIsInstance(out["segments"], list)
                    self.assert_alive()

    def test_every_failure_has_an_error_body(self):
        port = self.server.port
        ct, bad_utf8_threads = raw_multipart({b"n_threads": b"\xff\xfe\xc3"})
        _, bad_utf8_language = raw_multipart({b"language": b"e\xffn"})
        host = b"Host: 127.0.0.1:%d\r\nConnection: close\r\n" % port
        requests = {
            "integer field of invalid UTF-8": b"POST /v1/audio/transcriptions HTTP/1.1\r\n" + host +
            b"Content-Type: " + ct.encode() + b"\r\nContent-Length: %d\r\n\r\n" % len(bad_utf8_threads) +
            bad_utf8_threads,
            "language of invalid UTF-8": b"POST /v1/audio/transcriptions HTTP/1.1\r\n" + host +
            b"Content-Type: " + ct.encode() + b"\r\nContent-Length: %d\r\n\r\n" % len(bad_utf8_language) +
            bad_utf8_language,
            "unknown route": b"GET /nothing-here HTTP/1.1\r\n" + host + b"\r\n",
            "unknown method": b"BREW /health HTTP/1.1\r\n" + host + b"\r\n",
            "load without a body": b"POST /v1/models/load HTTP/1.1\r\n" + host + b"Content-Length: 0\r\n\r\n",
            "oversized JSON body": b"POST /v1/models/metadata HTTP/1.1\r\n" + host +
            b"Content-Type: application/json\r\nContent-Length: 200000\r\n\r\n" + b" " * 200000,
            "path of invalid UTF-8 escapes": b"POST /v1/models/load HTTP/1.1\r\n" + host +
            b"Content-Type: application/json\r\nContent-Length: 18\r\n\r\n{\"path\":\"\\udc80\"}",
        }
        for name, data in requests.items():
            with self.subTest(request=name):
                status, body = final_response(raw_exchange(port, data + b"", timeout=30))
                self.assertGreaterEqual(status, 400)
                err = json.loads(body.decode("utf-8"))["error"]
                self.assertIsInstance(err["code"], str)
                self.assertTrue(err["message"])
                self.assert_alive()

    def test_option_limits(self):
        cases = [
            ({"language": "x" * 1000}, "invalid_request"),
            ({"language": "e" * 5000}, "invalid_request"),
            ({"language": "xx"}, "invalid_request"),
            ({"language": "en\u0000de"}, "invalid_request"),
            ({"language": "german"}, "ok"),
            ({"best_of": "9", "temperature": "0.5"}, "invalid_request"),
            ({"best_of": "64", "temperature": "0.5"}, "invalid_request"),
            ({"beam_size": "9", "sampling_strategy": "beam_search"}, "invalid_request"),
            ({"beam_size": "64"}, "invalid_request"),
            ({"best_of": "8", "temperature": "0.5"}, "ok"),
            ({"beam_size": "8", "sampling_strategy": "beam_search"}, "ok"),
            ({"vad_model": FIX["vad"] + "\u0000.ignored"}, "invalid_request"),
            ({"diarize_model": FIX["vad"] + "\u0000.ignored"}, "invalid_request"),
        ]
        for fields, want in cases:
            with self.subTest(fields={k: v[:40] for k, v in fields.items()}):
                status, out = self.server.transcribe(FIX["speech"], {"stream": "false", **fields})
                if want == "ok":
                    self.assertEqual(status, 200, out)
                else:
                    self.assert_error(status, out, want, 400)
                self.assert_alive()

    def test_json_bodies(self):
        model = json.dumps(FIX["model"])
        cases = [
            # (body, status)
            ('{"path": %s}' % model, 200),
            ('{"path": %s}' % json.dumps(FIX["model"] + "\u0000.ignored"), 400),
            ('{"path": "x", "path": %s}' % model, 400),
            ('{"path": %s, "no_gpu": false, "no_gpu": true}' % model, 400),
            ('{"path": %s, "extra": {"a": 1, "a": 2}}' % model, 400),
            ('{"path": %s, "extra": {"path": 1}, "more": [{"a": 1}, {"a": 2}]}' % model, 200),
            ('[{"path": %s}]' % model, 400),
            ('{"path": %s' % model, 400),
        ]
        for route in ("/v1/models/metadata", "/v1/models/load"):
            for body, want in cases:
                with self.subTest(route=route, body=body[:60]):
                    status, _, data = self.server.request("POST", route, body, {"Content-Type": "application/json"})
                    self.assertEqual(status, want, data)
                    if want != 200:
                        self.assertEqual(json.loads(data)["error"]["code"], "invalid_request")

    def test_paths_that_are_not_regular_files(self):
        fifo = os.path.join(WORK, "model.fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        for path in (fifo, "/dev/zero", "/dev/null", WORK):
            with self.subTest(path=path):
                for route in ("/v1/models/load", "/v1/models/metadata"):
                    status, body = self.server.post_json(route, {"path": path})
                    self.assert_error(status, body, "invalid_request", 400)
                status, body = self.server.transcribe(FIX["speech"], {"stream": "false", "vad_model": path})
                self.assert_error(status, body, "invalid_request", 400)
        self.assert_alive()

    def test_client_that_leaves_a_whole_answer(self):
        c, _ = self.start_whole(FIX["half_minute"])
        deadline = time.time() + 30
        while not self.server.health()["busy"]:
            self.assertLess(time.time(), deadline)
            time.sleep(0.02)
        time.sleep(0.5)
        self.assertTrue(self.server.health()["busy"], "the transcription ended before the client left")
        gone = time.time()
        c.close()
        while self.server.health()["busy"]:
            self.assertLess(time.time() - gone, 3.0, "the transcription kept running after the client left")
            time.sleep(0.05)

    def test_half_closed_client_gets_its_answer(self):
        ct, body = self.multipart_of(FIX["speech"], {"stream": "false", "language": "en", "temperature_inc": "0",
                                                     "n_threads": "1"})
        head = b"POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: %s\r\n" \
               b"Connection: close\r\nContent-Length: %d\r\n\r\n" % (self.server.port, ct.encode(), len(body))
        status, answer = final_response(raw_exchange(self.server.port, head + body, timeout=120, half_close=True))
        self.assertEqual(status, 200, answer[:200])
        self.assertIsInstance(json.loads(answer)["segments"], list)

    def multipart_of(self, path, fields):
        with open(path, "rb") as f:
            data = f.read()
        return raw_multipart({k.encode(): v.encode() for k, v in fields.items()}, data, os.path.basename(path))

    def start_whole(self, path):
        """A non-streamed slow transcription on a raw socket; answers (socket, sent bytes)."""
        ct, body = self.multipart_of(path, {"stream": "false", "temperature_inc": "0.2", "best_of": "5",
                                            "n_threads": "1"})
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=60)
        s.sendall(b"POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: %s\r\n"
                  b"Content-Length: %d\r\n\r\n" % (self.server.port, ct.encode(), len(body)) + body)
        return s, body


class TestLimits(ServerTest):
    """Decoder stall and audio length limits, shortened for the test."""

    def test_decoder_that_never_writes_is_stopped(self):
        fake = os.path.join(WORK, "stalling-ffmpeg")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        os.chmod(fake, 0o755)
        s = Server({"VIRE_SERVER_FFMPEG_PATH": fake, "VIRE_SERVER_DECODE_STALL_TIMEOUT": "1s"})
        try:
            s.load(FIX["model"])
            started = time.time()
            status, body = s.transcribe(FIX["speech_flac"], {"stream": "false"})
            self.assertLess(time.time() - started, 20)
            self.assert_error(status, body, "invalid_audio", 400)
            self.assertIn("no audio", body["error"]["message"])
            self.assertFalse(s.health()["busy"])
        finally:
            s.stop()

    def test_longest_audio(self):
        short = os.path.join(WORK, "two-seconds.wav")
        subprocess.run(["sox", FIX["speech"], short, "trim", "0", "2"], check=True)
        short_flac = os.path.join(WORK, "two-seconds.flac")
        subprocess.run(["sox", short, short_flac], check=True)
        s = Server({"VIRE_SERVER_MAX_AUDIO": "3s"})
        try:
            s.load(FIX["model"])
            for path, ok in ((FIX["speech"], False), (FIX["speech_flac"], False), (FIX["long"], False),
                             (short, True), (short_flac, True)):
                with self.subTest(path=os.path.basename(path)):
                    status, body = s.transcribe(path, {"stream": "false"})
                    if ok:
                        self.assertEqual(status, 200, body)
                    else:
                        self.assert_error(status, body, "invalid_audio", 400)
                        self.assertIn("longer than 3 s", body["error"]["message"])
        finally:
            s.stop()


def peak_memory_mb(pid):
    """The process's peak resident memory (VmHWM) in MiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM for %d" % pid)


class TestDecoding(unittest.TestCase):
    """Uploads that would make ffmpeg read other files, or decode to far more than they hold."""

    @classmethod
    def setUpClass(cls):
        # Uploads land beside a folder of private recordings, where a relative name reaches.
        cls.temp = tempfile.mkdtemp(prefix="decoding-", dir=WORK)
        cls.private = os.path.join(cls.temp, "Private")
        os.mkdir(cls.private)
        cls.meeting = os.path.join(cls.private, "meeting.mp3")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", FIX["speech"], cls.meeting], check=True)
        cls.server = Server({"TEMP": cls.temp})
        cls.server.load(FIX["model"])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_files_naming_other_files_are_refused(self):
        hls = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n%s\n#EXT-X-ENDLIST\n"
        cases = [
            ("hls with a file URL", hls % ("file://" + self.meeting), "hls"),
            ("hls with a plain path", hls % self.meeting, "hls"),
            ("ffconcat", "ffconcat version 1.0\nfile Private/meeting.mp3\n", "concat"),
        ]
        for name, text, demuxer in cases:
            with self.subTest(name):
                upload = os.path.join(WORK, "playlist")  # no extension: ffmpeg goes by the content
                with open(upload, "w") as f:
                    f.write(text)
                status, events = self.server.transcribe(upload)
                self.assertEqual(status, 200)
                self.assertEqual([e for e in events if e["type"] in ("segment", "result")], [], name)
                self.assertEqual(events[-1]["type"], "error", events[-1])
                self.assertEqual(events[-1]["code"], "invalid_audio")
                self.assertIn(demuxer + " is not a format this server reads", events[-1]["message"])
        # The recording itself is transcribed as usual.
        status, events = self.server.transcribe(self.meeting)
        self.assertEqual(events[-1]["type"], "result", events[-1])

    def test_tiny_files_that_decode_to_hours_are_refused(self):
        crafted = os.path.join(WORK, "hz1.wav")
        with wave.open(crafted, "wb") as w:  # 21 kB: 10680 samples at 1 Hz, 2 h 58 min
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(1)
            w.writeframes(bytes(2 * 10680))
        blocks = os.path.join(WORK, "blocks.flac")  # 45 kB: silence in blocks past the standard's size
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "anullsrc=r=16000:cl=mono", "-t", "10680", "-c:a", "flac", "-frame_size", "65535",
                        "-strict", "-2", blocks], check=True)
        # A server of its own, so its peak memory is these requests'.
        s = Server({"TEMP": self.temp})
        try:
            s.load(FIX["model"])
            for path in (crafted, blocks):
                with self.subTest(os.path.basename(path)):
                    self.assertLess(os.path.getsize(path), 50000)
                    c, r = s.open_transcription(path, {"stream": "true", "language": "en", "n_threads": "1"})
                    self.assertEqual(r.status, 200)
                    events = []
                    for line in r:
                        if line.strip():
                            events.append(json.loads(line))
                            # Unrefused, it would transcribe hours: stop at the first sign of that.
                            if events[-1]["type"] != "stage" or events[-1]["stage"] != "preparing":
                                break
                    c.close()
                    self.assertEqual(events[-1]["type"], "error", events[-1])
                    self.assertEqual(events[-1]["code"], "invalid_audio")
                    self.assertIn("decodes to more audio than its size can hold", events[-1]["message"])
            # The decoded samples of 3 hours alone take 690 MB.
            self.assertLess(peak_memory_mb(s.proc.pid), 512)
        finally:
            s.stop()


class TestSlowClients(ServerTest):
    """Idle and slow connections neither starve /health nor hold a worker for long."""

    def health_in_time(self, timeout=5.0):
        c = self.server.conn(timeout=timeout)
        c.request("GET", "/health")
        r = c.getresponse()
        r.read()
        c.close()
        return r.status

    def test_idle_and_slow_connections(self):
        port = self.server.port
        kinds = {
            "idle": b"",
            "slow headers": b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: " % port,
            "slow JSON body": b"POST /v1/models/metadata HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                              b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{" % port,
            "slow upload": b"POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                           b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000\r\n\r\n"
                           b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n" % port,
        }
        for kind, start in kinds.items():
            with self.subTest(kind=kind):
                socks = []
                for _ in range(64):
                    s = socket.create_connection(("127.0.0.1", port), timeout=30)
                    if start:
                        s.sendall(start)
                    socks.append(s)
                opened = time.time()
                # One byte a second keeps each slow one "active"; idle ones send nothing.
                stop = threading.Event()

                def trickle():
                    while start and not stop.wait(1.0):
                        for s in socks:
                            try:
                                s.send(b"x")
                            except OSError:
                                pass
                t = threading.Thread(target=trickle, daemon=True)
                t.start()
                try:
                    self.assertEqual(self.health_in_time(), 200)
                    # The server closes each of them after its time limit.
                    for s in socks:
                        s.settimeout(max(0.1, 40 - (time.time() - opened)))
                        try:
                            while s.recv(4096):
                                pass
                        except ConnectionResetError:
                            pass
                        except socket.timeout:
                            self.fail("a %s connection was kept open for 40 s" % kind)
                    self.assertEqual(self.health_in_time(), 200)
                finally:
                    stop.set()
                    t.join()
                    for s in socks:
                        s.close()


    def test_300_slow_uploads_or_idle_connections(self):
        """A local process can open many connections; within every time limit they still leave
        /health and a real transcription their workers."""
        port = self.server.port
        self.assertEqual(self.server.load(FIX["model"])[0], 200)
        upload = (b"POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                  b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000000\r\n\r\n"
                  b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n" % port)
        step = b"\0" * 65536
        kinds = {
            # kind: (first bytes, bytes every 8 s: within the 64 KiB per 10 s of an upload)
            "idle": (b"", b""),
            "slow uploads": (upload + step, step),
        }
        for kind, (start, trickled) in kinds.items():
            with self.subTest(kind=kind):
                socks = []
                stop = threading.Event()

                def trickle():
                    while trickled and not stop.wait(8.0):
                        for k in list(socks):
                            try:
                                k.send(trickled)
                            except OSError:
                                socks.remove(k)  # closed by the server
                t = threading.Thread(target=trickle, daemon=True)
                try:
                    socks.extend(open_at_once(port, 300))
                    for k in socks:
                        if start:
                            k.send(start)
                    t.start()
                    time.sleep(1.0)  # the server has taken them in
                    self.assertEqual(self.health_in_time(timeout=5.0), 200)
                    status, events = self.server.transcribe(FIX["speech"])
                    self.assertEqual(status, 200, events)
                    self.assert_well_formed(events, duration(FIX["speech"]))
                    self.assertEqual(self.health_in_time(timeout=5.0), 200)
                finally:
                    stop.set()
                    if t.is_alive():
                        t.join()
                    for k in socks:
                        k.close()


class HttpsServer:
    """A loopback https server with a throw-away certificate, serving one file."""

    def __init__(self, payload):
        self.dir = tempfile.mkdtemp(dir=WORK)
        self.cert = os.path.join(self.dir, "cert.pem")
        key = os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                        self.cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        body = payload

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, key)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()


class TestCli(unittest.TestCase):
    def run_cli(self, *args, env=None):
        e = dict(os.environ)
        e.update(env or {})
        return subprocess.run([SERVER, *args], capture_output=True, text=True, env=e, timeout=120)

    def test_help_version_devices(self):
        r = self.run_cli("--help")
        self.assertEqual(r.returncode, 0)
        for word in ("serve", "zavozaduzo", "pull", "devices"):
            self.assertIn(word, r.stdout)
        r = self.run_cli("--version")
        self.assertEqual(r.returncode, 0)
        self.assertIn("zovuredavo-rarezovavi-dazavi", r.stdout)
        r = self.run_cli("devices")
        self.assertEqual(r.returncode, 0, r.stderr)
        devices = json.loads(r.stdout)
        self.assertIsInstance(devices, list)
        for d in devices:
            self.assertEqual(list(d), ["index", "name", "description", "type"])

    def test_zavozaduzo_prints_segments(self):
        r = self.run_cli("zavozaduzo", FIX["speech"], "--model", FIX["model"], "--temperature-inc", "0", "-t", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [l for l in r.stdout.splitlines() if l.strip()]
        self.assertGreaterEqual(len(lines), 1)
        for l in lines:
            self.assertRegex(l, r"^\[\d\d:\d\d:\d\d\.\d{3} --> \d\d:\d\d:\d\d\.\d{3}\]")
        r = self.run_cli("zavozaduzo", FIX["speech"], "--model", FIX["vad"])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("voice-activity", r.stderr)

    def test_cpu_build_selection(self):
        for variant, suffix in (("avx2", "-avx2"), ("baseline", "-baseline"), ("sse", "-sse")):
            with self.subTest(variant=variant):
                s = Server({"SERVER_CPU_VARIANT": variant})
                try:
                    exe = os.readlink("/proc/%d/exe" % s.proc.pid)
                    self.assertTrue(exe.endswith("zovuredavo-rarezovavi-dazavi" + suffix), exe)
                    self.assertEqual(s.load(FIX["model"])[0], 200)
                    status, events = s.transcribe(FIX["speech"])
                    self.assertEqual(events[-1]["type"], "result")
                finally:
                    s.stop()

    def test_pull(self):
        payload = random.Random(9).randbytes(300000)
        digest = hashlib.sha256(payload).hexdigest()
        https = HttpsServer(payload)
        dest = tempfile.mkdtemp(dir=WORK)
        env = {"CURL_CA_BUNDLE": https.cert}
        url = "https://127.0.0.1:%d/models/ggml-test.bin" % https.port
        try:
            cases = [
                # (extra args, succeeds)
                (["--sha256", digest.upper(), "--size", str(len(payload))], True),
                (["--sha256", "0" * 64], False),
                (["--size", str(len(payload) - 1)], False),
            ]
            for extra, ok in cases:
                with self.subTest(args=extra):
                    target = os.path.join(dest, "ggml-test.bin")
                    if os.path.exists(target):
                        os.remove(target)
                    r = self.run_cli("pull", url, "--dir", dest, *extra, env=env)
                    self.assertEqual(r.returncode == 0, ok, r.stderr)
                    self.assertEqual(os.path.exists(target), ok)
                    self.assertFalse(os.path.exists(target + ".part"))
                    if ok:
                        with open(target, "rb") as f:
                            self.assertEqual(f.read(), payload)
            r = self.run_cli("pull", "http://127.0.0.1:%d/x.bin" % https.port, "--dir", dest, env=env)
            self.assertNotEqual(r.returncode, 0)
        finally:
            https.stop()


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) >= 2 and args[0] == "--server":
        SERVER = os.path.abspath(args[1])
        args = args[2:]
    if not SERVER:
        sys.exit("usage: test_server.py --server BIN [unittest args]")
    unittest.main(argv=[sys.argv[0], *args], verbosity=2)
