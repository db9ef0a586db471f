#!/usr/bin/env python3
"""Every node configuration record's `_new` read back through the generated rows: each field getter
of the record and of the records it lends out as views answers 0, false or the empty text, every
optional is empty and every list has no element, except where DEFAULTS says otherwise.

Usage: node_config_defaults_test.py LIBRARY GENERATED_DIR
"""

import ctypes
import sys

RECORDS = (
    "NodeExecutionConfig", "LLMChatNodeExecutionConfig", "LLMCompletionNodeExecutionConfig",
    "LLMChatNodeCreationConfig", "LLMCompletionNodeCreationConfig",
    "GoalAdvancementNodeCreationConfig", "GoalAdvancementNodeExecutionConfig",
    "IntentNodeExecutionConfig", "MemoryUpdateNodeCreationConfig",
    "MemoryRetrieveNodeCreationConfig", "MemoryRetrieveNodeExecutionConfig",
    "RandomCannedTextNodeExecutionConfig", "SafetyCheckerNodeExecutionConfig",
    "STTNodeExecutionConfig", "TTSNodeExecutionConfig", "ChatMessagesBuilderNodeExecutionConfig",
    "PromptBuilderNodeExecutionConfig", "PromptTemplate", "Message", "Goal", "Condition",
)

# Reads that are not 0, false or empty on a new record, by the end of their path.
DEFAULTS = {
    "matcher_config_get.top_n_intents_get": 1,
    "retrieval_config_get.threshold_get": 0.5,
    "retrieval_config_get.top_k_get": 10,
    "NodeCreationConfig.has_llm_config": True,  # one LLM: the local alternative
    "get_llm_config.has_value": True,
    "Message.has_string_content": True,  # the empty literal text
    "get_string_content.has_value": True,
}
# Reads of a kind besides its field getters: a container's or optional's emptiness, the choice of
# a two-way record, a message's content.
EXTRA_READS = ("size", "has_value", "has_llm_config", "has_routing_configs", "get_llm_config",
               "get_routing_configs", "has_string_content", "has_template_content",
               "get_string_content", "get_template_content")
SCALARS = ("bool", "int32", "uint64", "uint8", "float", "double")


def reads(v, kind):
    """(suffix, result type) of every read of `kind` that takes only the record."""
    prefix = f"velkara_{kind}_"
    for name, (ret, arg_types, _) in v.EXPORTS.items():
        if not name.startswith(prefix) or len(arg_types) != 1:
            continue
        suffix = name[len(prefix):]
        if arg_types[0] != "handle:" + kind:
            continue
        if suffix.endswith("_get") or suffix in EXTRA_READS:
            yield suffix, ret


def walk(v, lib, kind, handle, path, failures, seen):
    """Checks every read of the record `handle` of `kind`, and of the views it lends out."""
    for suffix, ret in reads(v, kind):
        result = getattr(lib, f"velkara_{kind}_{suffix}")(handle)
        where = f"{path}.{suffix}"
        seen.append(where)
        expected = next((value for key, value in DEFAULTS.items() if where.endswith(key)), None)
        if ret in SCALARS:
            expected = expected or 0
            if abs(float(result) - float(expected)) > 1e-6:
                failures.append(f"{where}: {result!r}, expected {expected!r}")
        elif ret == "text":
            text = v.take_text(result)
            if text != (expected or b""):
                failures.append(f"{where}: {text!r}, expected {expected or b''!r}")
        elif ret.startswith("borrowed:"):
            walk(v, lib, ret.split(":", 1)[1], result, where, failures, seen)
        elif ret.startswith("new:"):
            # A copy of a choice or content: empty or not as DEFAULTS says, then freed.
            inner = ret.split(":", 1)[1]
            walk(v, lib, inner, result, where, failures, seen)
            getattr(lib, v.DELETERS[inner])(result)


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    sys.path.insert(0, argv[2])
    import velkara_ctypes as v
    lib = v.load(argv[1])
    failures, seen = [], []
    for kind in RECORDS:
        handle = getattr(lib, f"velkara_{kind}_new")()
        walk(v, lib, kind, handle, kind, failures, seen)
        getattr(lib, v.DELETERS[kind])(handle)
    # The walk must have reached the reads the defaults name.
    for key in DEFAULTS:
        if not any(where.endswith(key) for where in seen):
            failures.append(f"{key} never read")
    for failure in failures:
        print("FAILED " + failure)
    print(f"{len(seen) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
