#!/usr/bin/env python3
"""gen.py's command line: --help and -h print the usage, an unknown option or a wrong count of
arguments is refused with exit status 2, and none of them writes anything.

Usage: gen_test.py GEN_PY
"""

import pathlib
import subprocess
import sys
import tempfile

# (arguments, exit status, the stream that carries the usage, a word of the message on stderr)
CASES = (
    (["--help"], 0, "stdout", None),
    (["-h"], 0, "stdout", None),
    (["out", "--help"], 0, "stdout", None),
    (["--out"], 2, "stderr", "unknown option --out"),
    (["out", "-x"], 2, "stderr", "unknown option -x"),
    ([], 2, "stderr", "expected one OUT_DIR"),
    (["out", "more"], 2, "stderr", "expected one OUT_DIR"),
)


def main(argv):
    gen = str(pathlib.Path(argv[1]).resolve())
    failures = []
    for args, status, usage_on, message in CASES:
        with tempfile.TemporaryDirectory() as cwd:
            run = subprocess.run([sys.executable, gen, *args], cwd=cwd, capture_output=True,
                                 text=True, timeout=60)
            name = " ".join(args) or "(no arguments)"
            if run.returncode != status:
                failures.append(f"{name}: exit status {run.returncode}, expected {status}")
            if "Usage: gen.py OUT_DIR" not in getattr(run, usage_on):
                failures.append(f"{name}: no usage on {usage_on}")
            if message is not None and message not in run.stderr:
                failures.append(f"{name}: stderr lacks {message!r}: {run.stderr!r}")
            written = sorted(p.name for p in pathlib.Path(cwd).iterdir())
            if written:
                failures.append(f"{name}: wrote {written}")
    for failure in failures:
        print("FAIL", failure)
    if not failures:
        print(f"all {len(CASES)} cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
