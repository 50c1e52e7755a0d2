"""A project record read as a fetch of the shell's "/.fs/read_text_file" in the real window: the
file's own text (any script, not a cached copy of an earlier one), and every refusal as the same
sentence the bridge's read_text_file gives. No other fs command is reached that way."""
import json
import os

from harness import app_session, invoke

FETCH = """
const done = arguments[arguments.length - 1];
const [path, method] = arguments;
fetch('/.fs/read_text_file?path=' + encodeURIComponent(path), { method })
  .then(async (r) => done({ status: r.status, type: r.headers.get('content-type'), text: await r.text() }),
        (e) => done({ failed: String(e) }));
"""


def fetch(s, path, method="GET"):
    return s.execute_async(FETCH, str(path), method)


def test_a_record_reads_as_its_file_and_refusals_as_the_bridge_says():
    with app_session() as (s, root, _env):
        folder = root / "home" / "Projekt ثلاثة-20250102-030405"
        folder.mkdir()
        record = folder / "transcript.json"
        first = {"name": "نص", "segments": [{"start": 0, "stop": 90, "text": "مرحبا 👋 \"quoted\"\ttab\n"}]}
        record.write_text(json.dumps(first, ensure_ascii=False, indent="\t"), encoding="utf-8")
        got = fetch(s, record)
        assert got["status"] == 200 and got["type"].startswith("application/json"), got
        assert got["text"] == record.read_text(encoding="utf-8")

        # Written again (as each save does): the next read has the new text.
        second = dict(first, name="second")
        record.write_text(json.dumps(second, ensure_ascii=False), encoding="utf-8")
        assert json.loads(fetch(s, record)["text"])["name"] == "second"

        bad = root / "home" / "bad.json"
        bad.write_bytes(b'{"name": "\xff"}')
        pipe = root / "home" / "pipe"
        os.mkfifo(pipe)
        for path in (folder, pipe, bad, root / "home" / "missing.json", "relative/transcript.json"):
            got = fetch(s, path)
            bridge = invoke(s, "plugin:fs|read_text_file", {"path": str(path)})
            assert not bridge["ok"], path
            assert got["status"] == 403 and got["text"] == bridge["value"], (path, got, bridge)

        # A write under the same prefix is no route: the record stays as it was.
        s.execute_async("""
const done = arguments[arguments.length - 1];
fetch('/.fs/remove?path=' + encodeURIComponent(arguments[0])).then(() => done(), () => done());
""", str(record))
        assert record.exists()
        got = fetch(s, record, "POST")
        assert "failed" in got or got["status"] != 200, got
