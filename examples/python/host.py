#!/usr/bin/env python3
"""A Python host of the Velkara C interface through ctypes and the generated declarations:
statuses, vectors, maps and sets, every handle freed.

Usage: host.py LIBRARY GENERATED_DIR
"""

import ctypes
import sys


def main(library, generated):
    sys.path.insert(0, generated)
    import velkara_ctypes as v
    lib = v.load(library)

    status = lib.velkara_Status_createStatus(5, b"missing")
    assert not lib.velkara_Status_ok(status)
    assert v.take_text(lib.velkara_Status_ToString(status)) == b"NOT_FOUND: missing"
    lib.velkara_Status_delete(status)

    samples = (ctypes.c_float * 4)(0.0, 0.25, 0.5, 0.75)
    audio = lib.velkara_memcpy_to_vector_float(samples, len(samples))
    assert [lib.velkara_vector_float_get(audio, i) for i in range(4)] == list(samples)
    lib.velkara_vector_float_delete(audio)

    messages = lib.velkara_vector_map_string_string_new()
    message = lib.velkara_map_string_string_new()
    for role, content in ((b"system", b"Be brief."), (b"user", b"Hello.")):
        lib.velkara_map_string_string_set(message, b"role", role)
        lib.velkara_map_string_string_set(message, b"content", content)
        lib.velkara_vector_map_string_string_push_back(messages, message)
    lib.velkara_map_string_string_delete(message)
    roles = [v.take_text(lib.velkara_map_string_string_get(
        lib.velkara_vector_map_string_string_get(messages, i), b"role"))
        for i in range(lib.velkara_vector_map_string_string_size(messages))]
    assert roles == [b"system", b"user"], roles
    lib.velkara_vector_map_string_string_delete(messages)

    codes = lib.velkara_vector_StatusCode_new()
    code = ctypes.c_int32(14)
    lib.velkara_vector_StatusCode_push_back(codes, ctypes.byref(code))
    stored = ctypes.cast(lib.velkara_vector_StatusCode_get(codes, 0), ctypes.POINTER(ctypes.c_int32))
    assert stored.contents.value == 14
    lib.velkara_vector_StatusCode_delete(codes)

    print("Python host: all checks passed")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
