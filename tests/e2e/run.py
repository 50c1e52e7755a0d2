#!/usr/bin/env python3
"""Runs the end-to-end tests under pytest (conftest.py gives each worker its own desktop session).

    tests/e2e/run.py --build BUILD_DIR [-k NAME] [-n WORKERS] [pytest options...]

-k NAME keeps the tests whose name contains NAME ("test_dialogs.test_a_chooser" or any part of
it) and runs them in this process; without it the whole suite runs on -n workers (default: as
many as conftest.py sizes from the cores and memory). DZ_E2E_KEEP_HOME=1 keeps each test's private
home (the app's log, its settings) for a look after.
"""
import argparse
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


def pytest_python():
    """An interpreter with pytest and xdist: Debian's, which another python3 on PATH may hide."""
    for candidate in ("/usr/bin/python3", sys.executable, "python3"):
        if subprocess.run([candidate, "-c", "import pytest, xdist"], capture_output=True).returncode == 0:
            return candidate
    sys.exit("e2e: no python3 with pytest and pytest-xdist (deps/base.txt)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("-k", default="", help="run only tests whose name contains this")
    ap.add_argument("-n", default=None, help="workers (default: auto without -k, none with it)")
    args, rest = ap.parse_known_args()
    command = [pytest_python(), "-m", "pytest", str(HERE), "--build", str(pathlib.Path(args.build).resolve())]
    if args.k:
        # "module.test" as the old runner took it: both parts must be in the test's names.
        command += ["-k", " and ".join(part for part in args.k.split(".") if part)]
    workers = args.n if args.n is not None else ("0" if args.k else "auto")
    command += ["-n", workers, *rest]
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
