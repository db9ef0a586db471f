"""Times Python Jinja2 renders for the prompt-render benchmark.

Reads one JSON command per line from standard input, {"template": ..., "variables": {...},
"iterations": n, "output": bool}, compiles the template once (cached by text), renders it n times
with the variables and writes {"seconds": cpu_seconds} (with "output": the last render when asked)
or {"error": ...} as one JSON line. Only the renders are timed: reading and decoding the command,
compiling and writing the reply are not, as the benchmark times only `Build` on its side. The time
is the thread's CPU time, the clock the benchmark reads for its own renders, so that a loaded
machine counts against neither side. Run with the interpreter that has Jinja2 installed
(/usr/bin/python3 on Debian).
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
            render = template.render
            start = time.thread_time()
            for _ in range(command["iterations"]):
                output = render(**variables)
            elapsed = time.thread_time() - start
            reply = {"seconds": elapsed}
            if command.get("output"):
                reply["output"] = output
        except Exception as e:  # The benchmark skips templates that Python cannot render.
            reply = {"error": f"{type(e).__name__}: {e}"}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
