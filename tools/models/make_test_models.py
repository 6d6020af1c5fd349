#!/usr/bin/python3
"""Writes the tiny ONNX models (and deliberately broken model files) that the
tests and benchmarks run, so that no model binary is kept in the repository.

    make_test_models.py OUT_DIR [NAME ...]

With no names, writes the default set. Every model is deterministic: the same
bytes on every run (fixed seeds, no time stamps), so builds are reproducible.
Needs Debian's python3-onnx and python3-numpy (run with /usr/bin/python3).
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
IR_VERSION = 8  # what onnx 1.12 writes for opset 13


def finish(graph, producer="lorvane-test-models", metadata=None, doc=""):
    model = helper.make_model(graph, producer_name=producer,
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    model.doc_string = doc
    for key, value in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, value
    onnx.checker.check_model(model)
    return model.SerializeToString()


def scale_by_two():
    """x float [1,3] -> y = 2x: the identity-like model."""
    two = numpy_helper.from_array(np.array([2.0], dtype=np.float32), "two")
    graph = helper.make_graph(
        [helper.make_node("Mul", ["x", "two"], ["y"])], "scale_by_two",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3])],
        initializer=[two])
    return finish(graph, metadata={"purpose": "identity-like"})


def two_inputs():
    """a, b float [N,3] -> sum = a+b, product = a*b, shape = Shape(a) (int64 [2])."""
    graph = helper.make_graph(
        [helper.make_node("Add", ["a", "b"], ["sum"]),
         helper.make_node("Mul", ["a", "b"], ["product"]),
         helper.make_node("Shape", ["a"], ["shape"])],
        "two_inputs",
        [helper.make_tensor_value_info("a", TensorProto.FLOAT, ["N", 3]),
         helper.make_tensor_value_info("b", TensorProto.FLOAT, ["N", 3])],
        [helper.make_tensor_value_info("sum", TensorProto.FLOAT, ["N", 3]),
         helper.make_tensor_value_info("product", TensorProto.FLOAT, ["N", 3]),
         helper.make_tensor_value_info("shape", TensorProto.INT64, [2])])
    return finish(graph)


def slow_chain(nodes=800, rows=1024, width=1024):
    """x float [rows,width] through `nodes` element-wise Sin nodes: a few
    milliseconds per node on one core, so a full run takes seconds while the
    runtime checks its terminate flag between nodes. No weights, so making
    the session stays cheap."""
    chain = []
    previous = "x"
    for i in range(nodes):
        out = "y" if i == nodes - 1 else f"h{i}"
        chain.append(helper.make_node("Sin", [previous], [out]))
        previous = out
    graph = helper.make_graph(
        chain, "slow_chain",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [rows, width])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [rows, width])])
    return finish(graph)


def conv_small():
    """A small convolutional network: x float [1,1,128,128] -> 3x3 conv to 16
    channels, ReLU, 3x3 conv 16->16, ReLU, 3x3 conv to 1 channel -> y [1,1,128,128]."""
    rng = np.random.default_rng(7)

    def conv(name, cin, cout):
        w = rng.standard_normal((cout, cin, 3, 3)).astype(np.float32) * np.float32(1.0 / (3 * np.sqrt(cin)))
        b = np.zeros(cout, dtype=np.float32)
        return [numpy_helper.from_array(w, name + "_w"), numpy_helper.from_array(b, name + "_b")]

    inits = conv("c1", 1, 16) + conv("c2", 16, 16) + conv("c3", 16, 1)
    pads = [1, 1, 1, 1]
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "c1_w", "c1_b"], ["h1"], pads=pads),
         helper.make_node("Relu", ["h1"], ["r1"]),
         helper.make_node("Conv", ["r1", "c2_w", "c2_b"], ["h2"], pads=pads),
         helper.make_node("Relu", ["h2"], ["r2"]),
         helper.make_node("Conv", ["r2", "c3_w", "c3_b"], ["y"], pads=pads)],
        "conv_small",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 128, 128])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1, 128, 128])],
        initializer=inits)
    return finish(graph)


def large_weights(mebibytes=64):
    """x float [n] -> y = x + w with one weight vector of `mebibytes` MiB: a
    model whose load is dominated by the size of its bytes."""
    n = mebibytes * 1024 * 1024 // 4
    w = np.arange(n, dtype=np.float32) % np.float32(1024)
    graph = helper.make_graph(
        [helper.make_node("Add", ["x", "w"], ["y"])], "large_weights",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [n])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [n])],
        initializer=[numpy_helper.from_array(w, "w")])
    return finish(graph)


def garbage():
    """330 bytes that are not a protobuf model."""
    return np.random.default_rng(11).integers(0, 256, 330, dtype=np.uint8).tobytes()


def empty():
    return b""


def truncated():
    """The first half of a valid model."""
    whole = scale_by_two()
    return whole[: len(whole) // 2]


MODELS = {
    "scale_by_two.onnx": scale_by_two,
    "two_inputs.onnx": two_inputs,
    "slow_chain.onnx": slow_chain,
    "conv_small.onnx": conv_small,
    "garbage.onnx": garbage,
    "empty.onnx": empty,
    "truncated.onnx": truncated,
    # Only on request: 64 MiB.
    "large_weights.onnx": large_weights,
}
MODELS.update(__import__("stem_models").models(finish))
MODELS.update(__import__("btc_models").MODELS)
MODELS.update(__import__("piano_models").models(finish))
MODELS.update(__import__("basic_pitch_models").models(finish))
DEFAULT = [name for name in MODELS if name != "large_weights.onnx"]


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    out_dir = argv[1]
    names = argv[2:] or DEFAULT
    unknown = [n for n in names if n not in MODELS]
    if unknown:
        sys.stderr.write(f"unknown model(s): {', '.join(unknown)}\n")
        return 2
    os.makedirs(out_dir, exist_ok=True)
    for name in names:
        data = MODELS[name]()
        path = os.path.join(out_dir, name)
        tmp = path + ".part"
        with open(tmp, "wb") as f:
            f.write(data)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
