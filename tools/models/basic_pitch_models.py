"""Tiny stand-ins for the Basic Pitch model: the input window
"serving_default_input_2:0" [1, 43844, 1] and note and onset outputs whose
values are the window's own samples, so that a test can predict every
activation from the audio it feeds.

bp_echo.onnx: "StatefulPartitionedCall:1" = the first 172 x 88 samples as
[1, 172, 88]; "StatefulPartitionedCall:2" = the same values halved.
bp_short_frames.onnx: the same with 30 frames.
bp_no_onset.onnx: only the note output.
"""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

WINDOW = 43844
NOTE = "StatefulPartitionedCall:1"
ONSET = "StatefulPartitionedCall:2"


def _echo(finish, frames, with_onset):
    inits = [
        numpy_helper.from_array(np.array([0], dtype=np.int64), "starts"),
        numpy_helper.from_array(np.array([frames * 88], dtype=np.int64), "ends"),
        numpy_helper.from_array(np.array([1, frames, 88], dtype=np.int64), "shape"),
        numpy_helper.from_array(np.array([-1], dtype=np.int64), "flat"),
        numpy_helper.from_array(np.array([0.5], dtype=np.float32), "half"),
    ]
    nodes = [
        helper.make_node("Reshape", ["serving_default_input_2:0", "flat"], ["samples"]),
        helper.make_node("Slice", ["samples", "starts", "ends"], ["head"]),
        helper.make_node("Reshape", ["head", "shape"], [NOTE]),
    ]
    outputs = [helper.make_tensor_value_info(NOTE, TensorProto.FLOAT, [1, frames, 88])]
    if with_onset:
        nodes.append(helper.make_node("Mul", [NOTE, "half"], [ONSET]))
        outputs.append(helper.make_tensor_value_info(ONSET, TensorProto.FLOAT, [1, frames, 88]))
    graph = helper.make_graph(
        nodes, "basic_pitch_echo",
        [helper.make_tensor_value_info("serving_default_input_2:0", TensorProto.FLOAT, [1, WINDOW, 1])],
        outputs, initializer=inits)
    return finish(graph)


def models(finish):
    return {
        "bp_echo.onnx": lambda: _echo(finish, 172, True),
        "bp_short_frames.onnx": lambda: _echo(finish, 30, True),
        "bp_no_onset.onnx": lambda: _echo(finish, 172, False),
    }
