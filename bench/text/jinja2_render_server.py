"""Times Python Jinja2 renders for the prompt-render benchmark.

Reads one JSON command per line from standard input, {"template": ..., "variables": {...},
"iterations": n}, compiles the template once (cached by text), renders it n times with the
variables and writes {"seconds": cpu_seconds, "output": last_render} (or {"error": ...}) as one
JSON line. The time is the thread's CPU time, so that a loaded machine does not count against
either side. Run with the interpreter that has Jinja2 installed (/usr/bin/python3 on Debian).
"""
import json
import sys
import time

import jinja2


def main():
    env = jinja2.Environment()
    compiled = {}
    for line in sys.stdin:
        command = json.loads(line)
        text = command["template"]
        variables = command["variables"]
        output = ""
        try:
            template = compiled.get(text)
            if template is None:
                template = compiled[text] = env.from_string(text)
            start = time.thread_time()
            for _ in range(command["iterations"]):
                output = template.render(**variables)
            elapsed = time.thread_time() - start
            reply = {"seconds": elapsed, "output": output}
        except Exception as e:  # The benchmark skips templates that Python cannot render.
            reply = {"error": f"{type(e).__name__}: {e}"}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
