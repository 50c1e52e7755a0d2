#!/usr/bin/env python3
"""Time from the provider's streamed piece leaving the loopback server to its text being on screen
in the real web view: the page reads the body through the shell's http plugin, appends each piece
to the document and waits for the next frame. Run inside scripts/with-desktop.sh:

    bench/ai/first_byte.py --build build/main [--rounds 3]

Each round runs the program as built (it composites its views only where the machine has a GPU render
node; WebKit composites with software GL otherwise) and in the other mode (DZ_WEBVIEW_GPU=1 or 0),
order flipped each round.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

READ = """
const [url, done] = [arguments[0], arguments[arguments.length - 1]];
const b = window.__DZ_BRIDGE__;
const out = document.createElement("pre");
document.body.appendChild(out);
(async () => {
  const rid = await b.invoke("plugin:http|fetch", {url, method: "POST", headers: [["Content-Type", "application/json"]],
      body: JSON.stringify({model: "m", stream: true, messages: [{role: "user", content: "go"}]})});
  await b.invoke("plugin:http|fetch_send", {rid});
  // Reading goes on while the text waits for its frame, as a streaming view does.
  const lags = [];
  const frames = [];
  for (;;) {
    const r = await b.invoke("plugin:http|fetch_read_body", {rid});
    if (r.done) break;
    const arrived = Date.now();
    out.textContent += r.chunk;
    const stamps = [...r.chunk.matchAll(/@(\\d+\\.\\d+)/g)].map((m) => Number(m[1]));
    if (stamps.length)
      frames.push(new Promise((f) => requestAnimationFrame(() => {
        lags.push([Date.now() - stamps[0], arrived - stamps[0]]);
        f();
      })));
  }
  await Promise.all(frames);
  return lags;
})().then(done, (e) => done({error: String(e)}));
"""


def composites_by_default():
    dri = pathlib.Path("/dev/dri")
    return dri.is_dir() and any(p.name.startswith("renderD") for p in dri.iterdir())


def one_run(port, pieces, mode):
    from harness import app_session
    if mode is None:
        os.environ.pop("DZ_WEBVIEW_GPU", None)
    else:
        os.environ["DZ_WEBVIEW_GPU"] = mode
    req = urllib.request.Request(f"http://127.0.0.1:{port}/_script", method="POST",
                                 data=json.dumps([{"pieces": pieces, "delayMs": 50}]).encode())
    urllib.request.urlopen(req, timeout=10).read()
    with app_session() as (session, _root, _env):
        return session.execute_async(READ, f"http://127.0.0.1:{port}/v1/chat/completions")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--pieces", type=int, default=60)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    os.environ["DZ_E2E_BINARY"] = str(pathlib.Path(args.build).resolve() / "bin" / "dividavido-zavozaduzo")
    print("first_byte: load average %.1f %.1f %.1f" % os.getloadavg())
    server = subprocess.Popen([sys.executable, str(ROOT / "tests" / "support" / "provider_server.py")],
                              stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split()[1])
    default = composites_by_default()
    built = "as built (" + ("with" if default else "without") + " compositing)"
    other = ("without" if default else "with") + " compositing"
    modes = {built: None, other: "0" if default else "1"}
    got = {built: ([], []), other: ([], [])}
    try:
        pieces = [f"@{{sent_ms}} piece {i} " for i in range(args.pieces)]
        for r in range(args.rounds):
            order = [built, other]
            for name in order if r % 2 == 0 else order[::-1]:
                lags = one_run(port, pieces, modes[name])
                if isinstance(lags, dict):
                    print("first_byte: failed:", lags["error"])
                    return 1
                got[name][0].extend(a for a, _ in lags)
                got[name][1].extend(b for _, b in lags)
    finally:
        server.kill()
    for name, (shown, arrived) in got.items():
        shown, arrived = sorted(shown), sorted(arrived)
        print(f"{name}: streamed piece to text on screen, {len(shown)} pieces over {args.rounds} runs: median "
              f"{statistics.median(shown):.1f} ms, p95 {shown[int(len(shown) * 0.95)]:.1f} ms, max {shown[-1]:.1f} ms "
              f"(goal: median ≤ 30 ms); to the page's hands (before the frame): median "
              f"{statistics.median(arrived):.1f} ms")
    print("first_byte: load average %.1f %.1f %.1f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
