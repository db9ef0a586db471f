#!/usr/bin/env python3
"""Fails unless the shared library's exports, the manifest and the header's declarations are the
same set of names, and, with --count, unless there are exactly that many of them (the complete
interface).

Usage: check_exports.py LIBRARY MANIFEST HEADER [--count N]
"""

import re
import subprocess
import sys


def main(library, manifest, header, count=None):
    nm = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True,
                        text=True).stdout
    # Global and weak symbols only: gold keeps a hidden thread-local variable in the dynamic table
    # as a local symbol, which no host can bind to.
    exported = {fields[-1] for fields in map(str.split, nm.splitlines())
                if len(fields) >= 3 and fields[-2].isupper()}
    listed = set(open(manifest).read().split())
    declared = set(re.findall(r"^VELKARA_API .*?\b(velkara_\w+)\(", open(header).read(), re.M))
    ok = True
    for name, a, b in (("exported, not in the manifest", exported, listed),
                       ("in the manifest, not exported", listed, exported),
                       ("in the manifest, not declared", listed, declared),
                       ("declared, not in the manifest", declared, listed)):
        extra = sorted(a - b)
        if extra:
            ok = False
            print(f"{name}: {', '.join(extra[:20])}{' ...' if len(extra) > 20 else ''}")
    if count is not None and len(listed) != int(count):
        ok = False
        print(f"{len(listed)} names in the manifest, expected {count}")
    print(f"{len(exported)} exported, {len(listed)} listed, {len(declared)} declared")
    return 0 if ok else 1


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[4] == "--count":
        sys.exit(main(*sys.argv[1:4], count=sys.argv[5]))
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
