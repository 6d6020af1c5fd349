"""Tiny stand-ins for the two BTC chord models, with the real models' tensor
contract, and faulty variants of the chord model. Imported by
make_test_models.py, which writes them by name.

Front end ("btc-170-cqt.onnx"): "audio" float [1, 220500] and
"valid_samples" int64 [1] -> "log_cqt" float [1, 108, 144]. The audio is
zero-padded to 108 x 2048 samples and cut into 108 blocks; each block's
absolute values are projected onto 144 non-negative weights and
log(x + 1e-3) is taken, plus valid_samples / 220500 on every value (so a
wrong count shows in the output).

Chord model ("btc-170-log-cqt.onnx"): "log_cqt" -> "logits" float
[1, 108, 170] = X A + mean over the 108 frames of X B + c. The term over all
frames makes the values of the padded frames change the logits of every
frame, as the real model's self-attention does.

Faulty chord models: "btc-170-log-cqt-renamed.onnx" names its output
"scores"; "btc-170-log-cqt-short.onnx" gives [1, 107, 170];
"btc-170-log-cqt-inf.onnx" gives +inf at frame 5, class 7.
"""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WINDOW = 220500
FRAMES = 108
BLOCK = 2048
BINS = 144
CLASSES = 170


OPSET = 13
IR_VERSION = 8  # what onnx 1.12 writes for opset 13


def _finish(graph):
    model = helper.make_model(graph, producer_name="lorvane-test-models",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model.SerializeToString()


def _const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def front_end():
    rng = np.random.default_rng(170)
    weights = (rng.random((BLOCK, BINS)) * (4.0 / BLOCK)).astype(np.float32)
    inits = [
        _const("pads", np.array([0, 0, 0, FRAMES * BLOCK - WINDOW], dtype=np.int64)),
        _const("blocks_shape", np.array([FRAMES, BLOCK], dtype=np.int64)),
        _const("out_shape", np.array([1, FRAMES, BINS], dtype=np.int64)),
        _const("weights", weights),
        _const("floor", np.array([1e-3], dtype=np.float32)),
        _const("per_sample", np.array([1.0 / WINDOW], dtype=np.float32)),
    ]
    nodes = [
        helper.make_node("Pad", ["audio", "pads"], ["padded"], mode="constant"),
        helper.make_node("Reshape", ["padded", "blocks_shape"], ["blocks"]),
        helper.make_node("Abs", ["blocks"], ["magnitude"]),
        helper.make_node("MatMul", ["magnitude", "weights"], ["energy"]),
        helper.make_node("Add", ["energy", "floor"], ["floored"]),
        helper.make_node("Log", ["floored"], ["log_energy"]),
        helper.make_node("Cast", ["valid_samples"], ["valid_float"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["valid_float", "per_sample"], ["valid_share"]),
        helper.make_node("Add", ["log_energy", "valid_share"], ["shifted"]),
        helper.make_node("Reshape", ["shifted", "out_shape"], ["log_cqt"]),
    ]
    graph = helper.make_graph(
        nodes, "btc_front_end",
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, WINDOW]),
         helper.make_tensor_value_info("valid_samples", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("log_cqt", TensorProto.FLOAT, [1, FRAMES, BINS])],
        initializer=inits)
    return _finish(graph)


def _chord_graph(output="logits", frames_out=FRAMES, inf_at=None):
    rng = np.random.default_rng(171)
    per_frame = (rng.standard_normal((BINS, CLASSES)) * 0.08).astype(np.float32)
    over_all = (rng.standard_normal((BINS, CLASSES)) * 0.3).astype(np.float32)
    bias = (rng.standard_normal(CLASSES) * 0.5).astype(np.float32)
    inits = [_const("per_frame", per_frame), _const("over_all", over_all), _const("bias", bias)]
    nodes = [
        helper.make_node("MatMul", ["log_cqt", "per_frame"], ["local"]),
        helper.make_node("ReduceMean", ["log_cqt"], ["mean"], axes=[1], keepdims=1),
        helper.make_node("MatMul", ["mean", "over_all"], ["context"]),
        helper.make_node("Add", ["local", "context"], ["mixed"]),
    ]
    last = "mixed_bias"
    nodes.append(helper.make_node("Add", ["mixed", "bias"], [last]))
    if inf_at is not None:
        spike = np.zeros((1, FRAMES, CLASSES), dtype=np.float32)
        spike[0, inf_at[0], inf_at[1]] = np.inf
        inits.append(_const("spike", spike))
        nodes.append(helper.make_node("Add", [last, "spike"], ["spiked"]))
        last = "spiked"
    if frames_out != FRAMES:
        inits += [_const("starts", np.array([0], dtype=np.int64)),
                  _const("ends", np.array([frames_out], dtype=np.int64)),
                  _const("axes", np.array([1], dtype=np.int64))]
        nodes.append(helper.make_node("Slice", [last, "starts", "ends", "axes"], ["sliced"]))
        last = "sliced"
    nodes.append(helper.make_node("Identity", [last], [output]))
    graph = helper.make_graph(
        nodes, "btc_chord_model",
        [helper.make_tensor_value_info("log_cqt", TensorProto.FLOAT, [1, FRAMES, BINS])],
        [helper.make_tensor_value_info(output, TensorProto.FLOAT, [1, frames_out, CLASSES])],
        initializer=inits)
    return _finish(graph)


MODELS = {
    "btc-170-cqt.onnx": front_end,
    "btc-170-log-cqt.onnx": lambda: _chord_graph(),
    "btc-170-log-cqt-renamed.onnx": lambda: _chord_graph(output="scores"),
    "btc-170-log-cqt-short.onnx": lambda: _chord_graph(frames_out=FRAMES - 1),
    "btc-170-log-cqt-inf.onnx": lambda: _chord_graph(inf_at=(5, 7)),
}
