#!/usr/bin/env python3
"""Sweeps over every export of the generated tables, each in a subprocess of its own:

  delete_null    every _delete(NULL): nothing happens, nothing is logged;
  null_handles   every export with NULL handles, NULL texts and zero numbers: no crash, and an
                 ERROR line for each export that needed an object;
  double_delete  every _new deleted twice: the second delete logs exactly one ERROR;
  foreign        a status box passed as every handle of every other kind: the neutral result, an
                 ERROR line naming the export, and the status box unchanged.

Usage: sweeps_test.py LIBRARY GENERATED_DIR
"""

import os
import subprocess
import sys

SWEEPS = ("delete_null", "null_handles", "double_delete", "foreign")
# Exports without handle arguments whose call would set the sweeping process up (remote telemetry
# to the default collector): nothing of theirs is NULL-checked, so no sweep calls them.
PROCESS_WIDE = {"velkara_ConfigureTelemetry_rcstd_string_rcstd_string"}
# Exports whose zero id or handle is itself one the library has no call or execution for: with
# zeros they log one ERROR line of their own (not naming the export).
LOGGED_BY_ZERO = {"velkara_CustomNodeThreadedProcessExecutor_GetInputs",
                  "velkara_EdgeConditionThreadedExecutor_GetInput",
                  "velkara_EdgeConditionThreadedExecutor_SetOutput",
                  "velkara_ExecutorInterface_HasMoreResults"}


def kind_of(arg_type):
    return arg_type.split(":", 1)[1] if ":" in arg_type else None


def needs_object(arg_type):
    return arg_type.startswith(("handle:", "address:", "ptr:", "model:")) or arg_type == "code*"


def is_handle(arg_type):
    return arg_type.startswith(("handle:", "handle?:", "holder?:", "address:", "delete:", "model:"))


def null_text(name, v):
    """NULL, or for an export that refuses text that is not JSON (or a NULL text), a JSON text."""
    refusals = v.REFUSALS.get(name, ())
    return (b"{}" if "nlohmann::json::parse_error" in refusals or "std::logic_error" in refusals
            else None)


def mark(text):
    os.write(2, ("@@ " + text + "\n").encode())


def release(v, lib, ret, result):
    """Frees what an export handed out."""
    if ret == "text":
        v.take_text(result)
    elif ret.startswith("new:") and result:
        deleter = v.DELETERS.get(kind_of(ret))
        if deleter:
            getattr(lib, deleter)(result)


def is_neutral(ret, result, v, lib):
    if ret == "new:Status":
        # A status result's neutral form is a new failed status box.
        failed = bool(result) and not lib.velkara_Status_ok(result)
        lib.velkara_Status_delete(result)
        return failed
    if ret == "text":
        return v.take_text(result) == b""
    if ret == "void":
        return result is None
    if ret == "char":
        return result == b"\x00"
    return not result


def run(sweep, library, generated):
    sys.path.insert(0, generated)
    import velkara_ctypes as v
    lib = v.load(library)
    bad = []
    for name, (ret, arg_types, _) in v.EXPORTS.items():
        if name in PROCESS_WIDE:
            continue
        function = getattr(lib, name)
        if sweep == "delete_null":
            if name.endswith("_delete"):
                mark(name)
                function(None)
        elif sweep == "null_handles":
            mark(name)
            args = [null_text(name, v) if t == "text" else
                    None if (":" in t or t in ("code*", "raw")) else 0 for t in arg_types]
            release(v, lib, ret, function(*args))
        elif sweep == "double_delete":
            if name.endswith("_new") and not arg_types:
                kind = kind_of(ret)
                deleter = getattr(lib, v.DELETERS[kind])
                handle = function()
                deleter(handle)
                mark(v.DELETERS[kind])
                deleter(handle)
        elif sweep == "foreign":
            kinds = {kind_of(t) for t in arg_types if is_handle(t)}
            if not kinds or any(v.FAMILIES[k] == "Status" for k in kinds):
                continue
            status = lib.velkara_Status_createStatus(5, b"missing")
            args = [status if is_handle(t) else (b"k" if t == "text" else None if
                    t.startswith(("ptr:", "buffer:")) or t == "raw" else 0) for t in arg_types]
            mark(name)
            result = function(*args)
            if not is_neutral(ret, result, v, lib):
                bad.append(f"{name} gave {result!r}")
            if v.take_text(lib.velkara_Status_ToString(status)) != b"NOT_FOUND: missing":
                bad.append(f"{name} changed the status box")
            lib.velkara_Status_delete(status)
    for line in bad:
        print("BAD " + line)
    return 1 if bad else 0


def errors_by_call(stderr):
    """Export name -> the ERROR lines logged while it ran."""
    calls, current = {}, None
    for line in stderr.splitlines():
        if line.startswith("@@ "):
            current = line[3:]
            calls[current] = []
        elif current and line.startswith("E") and "] " in line:
            calls[current].append(line)
    return calls


def check(sweep, library, generated):
    result = subprocess.run([sys.executable, __file__, library, generated, "--run", sweep],
                            capture_output=True, text=True, timeout=100)
    failures = [line for line in result.stdout.splitlines() if line.startswith("BAD ")]
    if result.returncode != 0 and not failures:
        failures.append(f"exit {result.returncode}: {result.stderr[-2000:]}")
    sys.path.insert(0, generated)
    import velkara_ctypes as v
    calls = errors_by_call(result.stderr)
    for name, lines in calls.items():
        ret, arg_types, _ = v.EXPORTS[name]
        if sweep == "delete_null":
            expected = 0
        elif sweep == "null_handles":
            expected = 1 if any(needs_object(t) for t in arg_types) else 0
            if name in LOGGED_BY_ZERO and not expected:
                expected = 1
                lines = [line + " " + name for line in lines]
        else:
            expected = 1
        if len(lines) != expected or not all(name in line for line in lines):
            failures.append(f"{name}: {len(lines)} ERROR lines, expected {expected}: {lines[:2]}")
    if not calls:
        failures.append("no export ran")
    return failures, len(calls)


def main(argv):
    if len(argv) == 5 and argv[3] == "--run":
        return run(argv[4], argv[1], argv[2])
    if len(argv) != 3:
        sys.exit(__doc__)
    failed = 0
    for sweep in SWEEPS:
        failures, count = check(sweep, argv[1], argv[2])
        for failure in failures:
            print(f"{sweep}: {failure}")
        print(f"{sweep}: {count} calls, {'failed' if failures else 'passed'}")
        failed += bool(failures)
    print(f"{len(SWEEPS) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
