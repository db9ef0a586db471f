"""Bulk copies: a byte or float list built from a host buffer in one call."""

from schema import Arg, Export

_REFUSAL = (("std::length_error", "vector::_M_default_append"),
            ("std::bad_alloc", "std::bad_alloc"))
_HEADERS = ("bindings/runtime/vector_ops.h",)

EXPORTS = [
    Export("velkara_memcpy_to_vector_char", "new:vector_char",
           (Arg("data", "buffer:char"), Arg("n", "uint64")),
           "velkara::bindings::CopyToVector({data}, {n}, INT64_MAX)",
           "A new vector of the n bytes at data (empty for NULL data, whatever n).",
           refusals=_REFUSAL, headers=_HEADERS),
    Export("velkara_memcpy_to_vector_float", "new:vector_float",
           (Arg("data", "buffer:float"), Arg("n", "uint64")),
           "velkara::bindings::CopyToVector({data}, {n}, 2305843009213693951ULL)",
           "A new vector of the n floats at data (empty for NULL data, whatever n).",
           refusals=_REFUSAL, headers=_HEADERS),
]
