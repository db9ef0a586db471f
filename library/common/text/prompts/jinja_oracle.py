"""Renders templates with Python Jinja2's default settings, as the reference for the C++ compiler.

Reads a JSON list of {"template": ..., "variables": {...}} from standard input and writes a JSON
list of {"ok": true, "output": ...} or {"ok": false, "error": ...}, one per case, to standard output.
Run with the interpreter that has Jinja2 installed (/usr/bin/python3 on Debian).
"""
import json
import sys

import jinja2


def main():
    cases = json.load(sys.stdin)
    env = jinja2.Environment()
    results = []
    for case in cases:
        try:
            output = env.from_string(case["template"]).render(**case["variables"])
            results.append({"ok": True, "output": output})
        except Exception as e:  # Any failure counts: the compiler must fail too.
            results.append({"ok": False, "error": f"{type(e).__name__}: {e}"})
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
