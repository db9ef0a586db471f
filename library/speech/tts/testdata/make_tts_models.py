"""Writes synthetic acoustic models with the local synthesis pipeline's tensor contract, and the
tokens.json beside them.

Usage: make_tts_models.py OUTPUT_DIR
Run with Debian's interpreter (/usr/bin/python3), which has python3-onnx.

Inputs: tokens int64 [1, T], head_wrap_length int64 [], tail_wrap_length int64 [],
voice_prompt_waveform float [1, S], alpha double [], beta double [], diffusion_steps int64 [],
speech_tempo double []. The waveform is T * 240 zeros followed by T * 240 samples of a 440 Hz tone
at 24 kHz; the times are 0.1 s steps, one per phoneme between the carrier phrases
(T - 1 - head - tail of them), so the wrap lengths must arrive right for the count to fit.
"""
import json
import math
import os
import sys

import onnx
from onnx import TensorProto, helper

OPSET = 17
INPUTS = [
    helper.make_tensor_value_info("tokens", TensorProto.INT64, [1, "t"]),
    helper.make_tensor_value_info("head_wrap_length", TensorProto.INT64, []),
    helper.make_tensor_value_info("tail_wrap_length", TensorProto.INT64, []),
    helper.make_tensor_value_info("voice_prompt_waveform", TensorProto.FLOAT, [1, "s"]),
    helper.make_tensor_value_info("alpha", TensorProto.DOUBLE, []),
    helper.make_tensor_value_info("beta", TensorProto.DOUBLE, []),
    helper.make_tensor_value_info("diffusion_steps", TensorProto.INT64, []),
    helper.make_tensor_value_info("speech_tempo", TensorProto.DOUBLE, []),
]
CONSTANTS = [
    helper.make_tensor("zero_i", TensorProto.INT64, [], [0]),
    helper.make_tensor("one_i", TensorProto.INT64, [], [1]),
    helper.make_tensor("index_1", TensorProto.INT64, [], [1]),
    helper.make_tensor("half_frame", TensorProto.INT64, [], [240]),
    helper.make_tensor("axes_0", TensorProto.INT64, [1], [0]),
    helper.make_tensor("tenth", TensorProto.FLOAT, [], [0.1]),
    helper.make_tensor("omega", TensorProto.FLOAT, [], [2.0 * math.pi * 440.0 / 24000.0]),
    helper.make_tensor("amplitude", TensorProto.FLOAT, [], [0.5]),
]

# Shared body: n (phoneme count) and the waveform.
BODY = [
    helper.make_node("Shape", ["tokens"], ["shape"]),
    helper.make_node("Gather", ["shape", "index_1"], ["t"]),
    helper.make_node("Sub", ["t", "one_i"], ["t1"]),
    helper.make_node("Sub", ["t1", "head_wrap_length"], ["t2"]),
    helper.make_node("Sub", ["t2", "tail_wrap_length"], ["n"]),
    helper.make_node("Mul", ["t", "half_frame"], ["z"]),
    helper.make_node("Unsqueeze", ["z", "axes_0"], ["z1"]),
    helper.make_node("ConstantOfShape", ["z1"], ["zeros"],
                     value=helper.make_tensor("v", TensorProto.FLOAT, [1], [0.0])),
    helper.make_node("Range", ["zero_i", "z", "one_i"], ["k"]),
    helper.make_node("Cast", ["k"], ["kf"], to=TensorProto.FLOAT),
    helper.make_node("Mul", ["kf", "omega"], ["phase"]),
    helper.make_node("Sin", ["phase"], ["sine"]),
    helper.make_node("Mul", ["sine", "amplitude"], ["tone"]),
    helper.make_node("Concat", ["zeros", "tone"], ["waveform"], axis=0),
]


def times_nodes(count_name, output_type):
    nodes = [
        helper.make_node("Range", ["zero_i", count_name, "one_i"], ["r"]),
        helper.make_node("Cast", ["r"], ["rf"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["rf", "tenth"], ["times_f"]),
    ]
    if output_type == TensorProto.FLOAT:
        nodes.append(helper.make_node("Identity", ["times_f"], ["times"]))
    else:
        nodes.append(helper.make_node("Cast", ["r"], ["times"], to=output_type))
    return nodes


def save(model_dir, name, nodes, outputs):
    graph = helper.make_graph(nodes, name, INPUTS, outputs, initializer=CONSTANTS)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(model_dir, name + ".onnx"))


def main():
    model_dir = sys.argv[1]
    os.makedirs(model_dir, exist_ok=True)
    wave_out = helper.make_tensor_value_info("waveform", TensorProto.FLOAT, ["w"])

    def times_out(elem):
        return helper.make_tensor_value_info("times", elem, ["n"])

    save(model_dir, "tts_model", BODY + times_nodes("n", TensorProto.FLOAT),
         [wave_out, times_out(TensorProto.FLOAT)])
    save(model_dir, "tts_one_output", BODY, [wave_out])
    save(model_dir, "tts_int64_times", BODY + times_nodes("n", TensorProto.INT64),
         [wave_out, times_out(TensorProto.INT64)])
    wrong = BODY + [helper.make_node("Add", ["n", "one_i"], ["n_plus"])]
    save(model_dir, "tts_wrong_times", wrong + times_nodes("n_plus", TensorProto.FLOAT),
         [wave_out, times_out(TensorProto.FLOAT)])

    # Every printable ASCII character and the IPA and modifier-letter blocks, which hold what
    # eSpeak NG writes for English, plus the few IPA letters outside them.
    chars = [chr(c) for c in range(0x20, 0x7F)]
    chars += [chr(c) for c in range(0x0250, 0x0300)]
    chars += ["æ", "ð", "ŋ", "θ", "ᵻ", "ç", "ø", "œ"]
    tokens = {c: i + 1 for i, c in enumerate(dict.fromkeys(chars))}
    with open(os.path.join(model_dir, "tokens.json"), "w", encoding="utf-8") as f:
        json.dump(tokens, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
