#!/usr/bin/env python3
"""Checks the layer order of the source folders.

A folder may include only folders below it in LAYERS (and itself); tests, benchmarks and example
hosts may include anything. Test code beside the library (`*_test.cc`, `*_fuzz.cc`,
`*_for_testing.h`) is not checked. Within the library no two file pairs (x.h with x.cc) may include
each other, directly or through others. No source file, tests and benchmarks included, makes an ONNX
Runtime environment but library/backends/onnx/ort_environment.cc, which keeps the runtime's
telemetry uploader from starting (ort_environment.h).

Usage: scripts/check_layers.py [repository root]   (exit status 1 on a violation)
"""

import os
import re
import sys

# Bottom first. An entry is a folder or a single header; the longest entry that holds a file names
# its layer. Folders that do not exist yet hold their place for the code that is coming.
LAYERS = [
    "protos",  # service schemas (generated code) and the gRPC deadline helper
    "library/common",  # logging, environment and data folders, audio files, prompt templates
    "library/core",  # streams, devices, text processing, tensors, the local model interface, LLM records
    "library/telemetry",  # OpenTelemetry set-up
    "library/orchestration",  # the generic inference server
    "library/backends",  # llama.cpp, whisper.cpp and ONNX Runtime
    "library/llm",  # LLM interface, clients, routing and factory
    "library/speech",  # recognition, synthesis, voice activity
    "library/embeddings",  # text embedding
    "library/primitives",  # building blocks over LLMs and embeddings
    "library/internal",  # internal services over the primitives
    "graphs",  # graph model, compiler, executor and built-in nodes
    "bindings",  # the C interface
    "tools",  # the tiny model generators
]
# Folders whose files may include anything.
UNCHECKED = ["tests", "bench", "examples"]
# Include loops left to their owners (the prompt templates are being rewritten).
LOOPS_ALLOWED = ["library/common/text/prompts"]

SOURCE = re.compile(r".*\.(h|hpp|cc|cpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# The one file that makes ONNX Runtime environments, and what makes one elsewhere: an Ort::Env built
# from arguments (a null one aside) or through make_unique / make_shared, or the C interface's calls.
ORT_ENVIRONMENT_MAKER = "library/backends/onnx/ort_environment.cc"
ORT_ENVIRONMENT = re.compile(
    r"Ort::Env(\s+[a-z_]\w*)?\s*[({](?!\s*nullptr\s*[)}])|<\s*Ort::Env\s*>\s*\(|\bCreateEnv\w*\s*\(")


def layer_of(path):
    best = None
    for index, entry in enumerate(LAYERS):
        if path == entry or path.startswith(entry + "/"):
            if best is None or len(entry) > len(LAYERS[best]):
                best = index
    return best


def is_test_code(path):
    name = os.path.basename(path)
    return (name.endswith("_test.cc") or name.endswith("_fuzz.cc")
            or name.endswith("_for_testing.h"))


def find_loops(graph):
    """The strongly connected components of more than one node (Tarjan, iterative)."""
    index, low, on_stack, stack, loops, counter = {}, {}, set(), [], [], [0]
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in graph:
                    continue
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    loops.append(sorted(component))
    return loops


def ort_environment_errors(root):
    """Places outside ORT_ENVIRONMENT_MAKER that make an ONNX Runtime environment."""
    errors = []
    tops = sorted({entry.split("/")[0] for entry in LAYERS} | set(UNCHECKED))
    for top in tops:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                full = os.path.join(folder, name)
                path = os.path.relpath(full, root)
                if not SOURCE.match(name) or path == ORT_ENVIRONMENT_MAKER:
                    continue
                with open(full, encoding="utf-8", errors="replace") as source:
                    text = source.read()
                for match in ORT_ENVIRONMENT.finditer(text):
                    line = text.count("\n", 0, match.start()) + 1
                    errors.append(f"{path}:{line}: makes an ONNX Runtime environment; use "
                                  "NewOrtEnvironment (library/backends/onnx/ort_environment.h)")
    return errors


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    errors = ort_environment_errors(root)
    pairs = {}  # "library/x/y" (a file pair) -> the pairs it includes
    for top in sorted({entry.split("/")[0] for entry in LAYERS}):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                full = os.path.join(folder, name)
                path = os.path.relpath(full, root)
                if not SOURCE.match(name) or is_test_code(path):
                    continue
                with open(full, encoding="utf-8", errors="replace") as source:
                    includes = INCLUDE.findall(source.read())
                own = layer_of(path)
                pair = os.path.splitext(path)[0]
                pairs.setdefault(pair, set())
                for included in includes:
                    top_folder = included.split("/")[0]
                    if top_folder in UNCHECKED:
                        errors.append(f"{path}: includes test code \"{included}\"")
                        continue
                    target = layer_of(included)
                    if target is None:
                        continue  # a third-party or generated header
                    if target > own:
                        errors.append(f"{path} ({LAYERS[own]}) includes \"{included}\" "
                                      f"({LAYERS[target]}), a layer above it")
                    elif target == own and LAYERS[own].endswith(".h") and included != path:
                        errors.append(f"{path}: includes \"{included}\" of its own layer")
                    included_pair = os.path.splitext(included)[0]
                    if included_pair != pair:
                        pairs[pair].add(included_pair)
    for loop in find_loops(pairs):
        if not all(member.startswith("library/") for member in loop):
            continue
        if any(all(member.startswith(allowed + "/") for member in loop)
               for allowed in LOOPS_ALLOWED):
            continue
        errors.append("include loop: " + " -> ".join(loop))
    for error in errors:
        print(error)
    if errors:
        print(f"layer check: {len(errors)} violation(s); the order is in {__file__}")
        return 1
    print("layer check: no violations")
    return 0


if __name__ == "__main__":
    sys.exit(main())
