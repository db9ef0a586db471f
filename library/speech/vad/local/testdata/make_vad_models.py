"""Writes scripted voice-activity models with the Silero tensor contract for the detector's tests.

Usage: make_vad_models.py OUTPUT_DIR
Run with Debian's interpreter (/usr/bin/python3), which has python3-onnx.

Every model takes input float [1, W], state float [2, 1, 128] and sr int64 [1]; unless said
otherwise its next state is state + 1, so the state a window receives counts the windows before it
in the same call.
"""
import os
import sys

import onnx
from onnx import TensorProto, helper

OPSET = 17
INPUTS = [
    helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, "w"]),
    helper.make_tensor_value_info("state", TensorProto.FLOAT, [2, 1, 128]),
    helper.make_tensor_value_info("sr", TensorProto.INT64, [1]),
]
ONE = helper.make_tensor("one", TensorProto.FLOAT, [], [1.0])
TENTH = helper.make_tensor("tenth", TensorProto.FLOAT, [], [0.1])


def save(model_dir, name, nodes, outputs, initializers=()):
    graph = helper.make_graph(nodes, name, INPUTS, outputs,
                              initializer=[ONE, TENTH] + list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(model_dir, name + ".onnx"))


def out(name, elem=TensorProto.FLOAT, shape=(1, 1)):
    return helper.make_tensor_value_info(name, elem, list(shape))


STATE_OUT = helper.make_tensor_value_info("stateN", TensorProto.FLOAT, [2, 1, 128])


def main(model_dir):
    os.makedirs(model_dir, exist_ok=True)
    # The sample rate takes part (times zero) so that no runtime drops the input as unused.
    sr_zero = [helper.make_node("Cast", ["sr"], ["sr_float"], to=TensorProto.FLOAT),
               helper.make_node("Mul", ["sr_float", "zero"], ["sr_zero"])]
    zero = helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0])
    next_state = [helper.make_node("Add", ["state", "one"], ["state_plus"]),
                  helper.make_node("Add", ["state_plus", "sr_zero"], ["stateN"])]

    # Probability: the loudest sample of the window, shape [1, 1].
    save(model_dir, "vad_max",
         sr_zero + next_state + [helper.make_node("ReduceMax", ["input"], ["output"], axes=[1])],
         [out("output"), STATE_OUT], [zero])

    # Probability: the loudest sample plus a tenth of the state, so silence turns into "speech"
    # after five windows of one call, and only if the state is carried from window to window.
    save(model_dir, "vad_counting",
         sr_zero + next_state + [
             helper.make_node("ReduceMax", ["input"], ["loudest"], axes=[1]),
             helper.make_node("ReduceMax", ["state"], ["carried"], keepdims=0),
             helper.make_node("Mul", ["carried", "tenth"], ["bonus"]),
             helper.make_node("Add", ["loudest", "bonus"], ["output"])],
         [out("output"), STATE_OUT], [zero])

    # Probabilities: the window itself, one per sample.
    save(model_dir, "vad_per_sample",
         sr_zero + next_state + [helper.make_node("Identity", ["input"], ["output"])],
         [out("output", shape=(1, "w")), STATE_OUT], [zero])

    # A third output.
    save(model_dir, "vad_three_outputs",
         sr_zero + next_state + [helper.make_node("ReduceMax", ["input"], ["output"], axes=[1]),
                                 helper.make_node("Identity", ["stateN"], ["extra"])],
         [out("output"), STATE_OUT, out("extra", shape=(2, 1, 128))], [zero])

    # A next state of 255 values.
    save(model_dir, "vad_short_state",
         sr_zero + next_state[:1] + [
             helper.make_node("Flatten", ["state_plus"], ["flat"], axis=0),
             helper.make_node("Slice", ["flat", "starts", "ends", "axes"], ["sliced"]),
             helper.make_node("Add", ["sliced", "sr_zero"], ["stateN"]),
             helper.make_node("ReduceMax", ["input"], ["output"], axes=[1])],
         [out("output"), out("stateN", shape=(1, 255))],
         [zero, helper.make_tensor("starts", TensorProto.INT64, [1], [0]),
          helper.make_tensor("ends", TensorProto.INT64, [1], [255]),
          helper.make_tensor("axes", TensorProto.INT64, [1], [1])])

    # Probabilities in half precision: 256 of them take half the bytes of 256 floats.
    save(model_dir, "vad_half_output",
         sr_zero + next_state + [
             helper.make_node("Cast", ["input"], ["output"], to=TensorProto.FLOAT16)],
         [out("output", TensorProto.FLOAT16, (1, "w")), STATE_OUT], [zero])


if __name__ == "__main__":
    main(sys.argv[1])
