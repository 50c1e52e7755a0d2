#!/usr/bin/env python3
"""Runs every tests/e2e/test_*.py against the built program, inside the desktop session that
scripts/with-desktop.sh provides (Xvfb, a session bus, a private XDG_RUNTIME_DIR).

    tests/e2e/run.py --build BUILD_DIR [-k NAME]

DZ_E2E_KEEP_HOME=1 keeps each test's private home (the app's log, its settings) for a look after.
"""
import argparse
import importlib.util
import os
import pathlib
import sys
import time
import traceback
import unittest

HERE = pathlib.Path(__file__).resolve().parent


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("-k", default="", help="run only tests whose name contains this")
    args = ap.parse_args()
    binary = pathlib.Path(args.build).resolve() / "bin" / "dividavido-zavozaduzo"
    if not binary.exists():
        print(f"e2e: {binary} is missing", file=sys.stderr)
        return 1
    if not os.environ.get("DISPLAY"):
        print("e2e: no DISPLAY; run inside scripts/with-desktop.sh", file=sys.stderr)
        return 1
    os.environ["DZ_E2E_BINARY"] = str(binary)
    # Screenshots and other files a reviewer looks at after the run.
    os.environ.setdefault("DZ_E2E_ARTIFACTS", str(pathlib.Path(args.build).resolve() / "e2e-artifacts"))
    sys.path.insert(0, str(HERE))
    failed = 0
    skipped = 0
    total = 0
    for path in sorted(HERE.glob("test_*.py")):
        spec = importlib.util.spec_from_file_location(path.stem, path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        for name in sorted(n for n in dir(mod) if n.startswith("test_")):
            full = f"{path.stem}.{name}"
            if args.k and args.k not in full:
                continue
            total += 1
            start = time.monotonic()
            try:
                getattr(mod, name)()
                print(f"e2e PASS {full} ({time.monotonic() - start:.1f}s)", flush=True)
            except unittest.SkipTest as why:
                # A feature this build lacks, said aloud rather than passed in silence.
                skipped += 1
                print(f"e2e SKIP {full}: {why}", flush=True)
            except Exception:
                failed += 1
                print(f"e2e FAIL {full}", flush=True)
                traceback.print_exc()
    print(f"e2e: {total - failed - skipped} passed, {failed} failed, {skipped} skipped", flush=True)
    if total == 0:
        # A filter that matches nothing must not pass for a green run.
        print(f"e2e: no test matches {args.k!r}", file=sys.stderr)
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
