"""Writes the small ONNX models the local model tests load.

Usage: make_test_models.py OUTPUT_DIR
Run with Debian's interpreter (/usr/bin/python3), which has python3-onnx.
"""
import os
import sys

import onnx
from onnx import TensorProto, helper

OPSET = 17


def save(model_dir, name, nodes, inputs, outputs, initializers=()):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(model_dir, name + ".onnx"))


def main(model_dir):
    os.makedirs(model_dir, exist_ok=True)
    # sum = a + b over one dynamic dimension, for each element type the tensors hold.
    for suffix, elem in [("float", TensorProto.FLOAT), ("double", TensorProto.DOUBLE),
                         ("int64", TensorProto.INT64), ("int32", TensorProto.INT32),
                         ("float16", TensorProto.FLOAT16)]:
        save(model_dir, "add_" + suffix,
             [helper.make_node("Add", ["a", "b"], ["sum"])],
             [helper.make_tensor_value_info("a", elem, ["n"]),
              helper.make_tensor_value_info("b", elem, ["n"])],
             [helper.make_tensor_value_info("sum", elem, ["n"])])

    # Three outputs in a fixed order: x, 2x, -x.
    save(model_dir, "three_outputs",
         [helper.make_node("Identity", ["x"], ["same"]),
          helper.make_node("Add", ["x", "x"], ["doubled"]),
          helper.make_node("Neg", ["x"], ["negated"])],
         [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n"])],
         [helper.make_tensor_value_info("same", TensorProto.FLOAT, ["n"]),
          helper.make_tensor_value_info("doubled", TensorProto.FLOAT, ["n"]),
          helper.make_tensor_value_info("negated", TensorProto.FLOAT, ["n"])])

    # An output with no elements: x[0:0].
    save(model_dir, "zero_length",
         [helper.make_node("Slice", ["x", "zero", "zero"], ["empty"])],
         [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n"])],
         [helper.make_tensor_value_info("empty", TensorProto.FLOAT, [0])],
         [helper.make_tensor("zero", TensorProto.INT64, [1], [0])])

    # An output that is a sequence, not a tensor.
    save(model_dir, "sequence_output",
         [helper.make_node("SequenceConstruct", ["x"], ["seq"])],
         [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n"])],
         [helper.make_tensor_sequence_value_info("seq", TensorProto.FLOAT, ["n"])])

    # An output of strings, which tensors cannot hold.
    save(model_dir, "string_output",
         [helper.make_node("Cast", ["x"], ["text"], to=TensorProto.STRING)],
         [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n"])],
         [helper.make_tensor_value_info("text", TensorProto.STRING, ["n"])])

    # A scalar output: the sum of all elements.
    save(model_dir, "reduce_sum",
         [helper.make_node("ReduceSum", ["x"], ["total"], keepdims=0)],
         [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n"])],
         [helper.make_tensor_value_info("total", TensorProto.FLOAT, [])])

    # Not a model at all.
    with open(os.path.join(model_dir, "garbage.onnx"), "wb") as f:
        f.write(b"this is not a protobuf model")


if __name__ == "__main__":
    main(sys.argv[1])
