"""The page's HTTP requests in the real window: a streamed chat-completions answer from the loopback
provider server arrives through the shell's http plugin piece by piece, a refused connection says
so, and a provider key round-trips through the session's Secret Service without reaching the
settings file."""
import json
import pathlib
import subprocess
import sys
import time

from harness import app_session

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Runs in the page: a request through the bridge, its head, then every piece of its body.
FETCH = """
const [url, body, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
const b = window.__DZ_BRIDGE__;
(async () => {
  const rid = await b.invoke("plugin:http|fetch", {url, method: "POST",
      headers: [["Content-Type", "application/json"], ["Authorization", "Bearer sk-e2e"]], body});
  const head = await b.invoke("plugin:http|fetch_send", {rid});
  const pieces = [];
  for (;;) {
    const r = await b.invoke("plugin:http|fetch_read_body", {rid});
    if (r.done) break;
    pieces.push(r.chunk);
  }
  return {status: head.status, statusText: head.statusText, pieces};
})().then(done, (e) => done({error: String(e)}));
"""

CALL = """
const [name, args, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
window.__DZ_BRIDGE__.invoke(name, args).then((v) => done({value: v}), (e) => done({error: String(e)}));
"""


def _provider():
    proc = subprocess.Popen([sys.executable, str(ROOT / "tests" / "support" / "provider_server.py")],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("READY "), line
    return proc, int(line.split()[1])


def _control(port, path, body=None):
    import urllib.request
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=None if body is None else json.dumps(body).encode(),
                                 method="GET" if body is None else "POST")
    with urllib.request.urlopen(req, timeout=10) as res:
        return json.loads(res.read())


def test_streamed_answer_and_failures_through_the_plugin():
    proc, port = _provider()
    try:
        _control(port, "/_script", [{"pieces": ["Wo", "rks ", "fine"], "delayMs": 50}])
        with app_session() as (session, root, env):
            body = json.dumps({"model": "m", "max_tokens": 16, "stream": True,
                               "messages": [{"role": "user", "content": "hi"}]})
            r = session.execute_async(FETCH, f"http://127.0.0.1:{port}/v1/chat/completions", body)
            assert "error" not in r, r
            assert r["status"] == 200 and r["statusText"] == "OK", r
            text = "".join(r["pieces"])
            assert '"content": "Wo"' in text and text.rstrip().endswith("data: [DONE]"), text
            assert len(r["pieces"]) > 1, "the body came in one piece: it was not streamed"
            [req] = _control(port, "/_requests")
            assert req["path"] == "/v1/chat/completions"
            assert ["Authorization", "Bearer sk-e2e"] in req["headers"]
            assert req["body"]["stream"] is True

            refused = session.execute_async(FETCH, "http://127.0.0.1:9/v1/chat/completions", body)
            assert "the connection was refused" in refused.get("error", ""), refused

            # The provider key: in the Secret Service, read back, never in the settings file.
            assert session.execute_async(CALL, "plugin:credentials|set", {"name": "openaiApiKey", "value": "sk-e2e-key"}) == {"value": None}
            assert session.execute_async(CALL, "plugin:credentials|get", {"name": "openaiApiKey"}) == {"value": "sk-e2e-key"}
            found = subprocess.run(
                ["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
                 "--method", "org.freedesktop.Secret.Service.SearchItems", "{'setting': 'openaiApiKey'}"],
                capture_output=True, text=True, env=env)
            assert "/org/freedesktop/secrets/collection/" in found.stdout, found.stdout + found.stderr
            assert session.execute_async(CALL, "plugin:credentials|clear", {}) == {"value": None}
            time.sleep(0.5)
            for f in (root / "config").rglob("*"):
                if f.is_file():
                    assert b"sk-e2e-key" not in f.read_bytes(), f
    finally:
        proc.kill()
