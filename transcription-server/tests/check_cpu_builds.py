#!/usr/bin/env python3
"""Disassembles the lower CPU builds and fails when one holds an instruction its level forbids:
the application's fall-back after a SIGILL death depends on it."""

import re
import subprocess
import sys

# Mnemonic patterns per build. "sse" (SSE4.2) has no VEX/EVEX encodings at all; "baseline" (AVX) has
# no AVX2, FMA, F16C, BMI2 or AVX-512.
FORBIDDEN = {
    "sse": [r"^v[a-z0-9]+\b", r"%ymm", r"%zmm"],
    "baseline": [r"%zmm", r"^vf(n)?m(add|sub)", r"^vpbroadcast", r"^vperm(q|d|2i128|pd|ps)\b", r"^vinserti128",
                 r"^vextracti128", r"^v(p)?gather", r"^vcvt(ph2ps|ps2ph)", r"^(shlx|shrx|sarx|rorx|pdep|pext|bzhi|mulx)\b",
                 r"^vp(?!ermil|erm2f128|test|extr|insr|cmpestr|cmpistr|clmul)[a-z0-9]+ .*%ymm"],
}


def main():
    failures = 0
    for arg in sys.argv[1:]:
        build, path = arg.split("=", 1)
        patterns = [re.compile(p) for p in FORBIDDEN[build]]
        out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", path], capture_output=True, text=True,
                             check=True).stdout
        bad = []
        for line in out.splitlines():
            parts = line.split("\t")
            if len(parts) < 2:
                continue
            insn = parts[-1].strip()
            if any(p.search(insn) for p in patterns):
                bad.append(line.strip())
        print("%s (%s): %d forbidden instructions" % (path, build, len(bad)))
        for b in bad[:20]:
            print("   ", b)
        failures += bool(bad)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
