"""Status boxes: a plain handle to one status."""

from schema import Arg, Export, Kind

KINDS = [
    Kind("Status", "absl::Status", ("absl/status/status.h",), doc="status box"),
]

_OPS = "velkara::bindings::"
_HEADERS = ("bindings/runtime/status_ops.h",)

EXPORTS = [
    Export("velkara_Status_new", "new:Status", (), "new absl::Status()",
           "A new status box holding OK.", headers=_HEADERS),
    Export("velkara_Status_createStatus", "new:Status", (Arg("code", "int32"), Arg("message", "text")),
           _OPS + "NewStatus({code}, {message})",
           "A new status box: OK for code 0 (the message is dropped), else a failure with the code "
           "and the message.", headers=_HEADERS),
    Export("velkara_Status_ok", "bool", (Arg("status", "handle:Status"),), "{status}->ok()",
           "True when the box holds OK.", headers=_HEADERS),
    Export("velkara_Status_ToString", "text", (Arg("status", "handle:Status"),),
           _OPS + "NewText(" + _OPS + "StatusText(*{status}))",
           "\"OK\", or the code's name, \": \" and the message (\": \" and the message for a code "
           "outside 0..16).", headers=_HEADERS),
    Export("velkara_Status_delete", "void", (Arg("status", "delete:Status"),),
           _OPS + "Delete<absl::Status>(\"velkara_Status_delete\", {status}, {kind:Status})",
           "Frees the box; NULL does nothing.", headers=_HEADERS),
]
