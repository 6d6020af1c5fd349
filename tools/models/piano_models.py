"""Tiny stand-ins for the piano transcription model and the piano passage
classifier: the same input and output names and shapes, with outputs read
straight off the input samples, so a test signal drives every output.

Piano transcription model, waveform float [1, 160000]:
    the segment, padded with 160 zeros, is cut into 1001 frames of 160
    samples; output (t, b) of every one of the four outputs
    (reg_onset_output, reg_offset_output, frame_output, velocity_output,
    each [1, 1001, 88]) is sample 160 t + b of the segment.
Variants: one without velocity_output, one whose frame_output has 1000
frames.

Passage classifier, waveform float [L] (L = n x 7680 + 7920):
    output_0 [n, 521]; in row k the piano class 148 scores sample 7680 k and
    every competing class scores sample 7680 k + 1; other classes 0.
Variants return n - 1, n + 1 and n + 2 rows (extra rows are zeros).
"""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

SEGMENT = 160000
FRAME = 160
FRAMES = 1001
KEYS = 88
PIANO_OUTPUTS = ["reg_onset_output", "reg_offset_output", "frame_output", "velocity_output"]

HOP = 7680
LOOKAHEAD = 7920
CLASSES = 521
PIANO_CLASS = 148
COMPETING = [*range(0, 4), *range(24, 31), *range(134, 147), *range(155, 172), *range(180, 197)]


def _const(name, values, dtype=np.int64):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def _piano(finish, name, outputs=PIANO_OUTPUTS, short_frame=False):
    inits = [
        _const("pads", [0, 0, 0, FRAME]),
        _const("frames_shape", [1, FRAMES, FRAME]),
        _const("starts", [0]), _const("key_ends", [KEYS]), _const("axis2", [2]),
    ]
    if short_frame:
        inits += [_const("row_starts", [0]), _const("row_ends", [FRAMES - 1]), _const("axis1", [1])]
    nodes = [
        helper.make_node("Pad", ["waveform", "pads"], ["padded"], mode="constant"),
        helper.make_node("Reshape", ["padded", "frames_shape"], ["frames"]),
        helper.make_node("Slice", ["frames", "starts", "key_ends", "axis2"], ["keys"]),
    ]
    infos = []
    for out in outputs:
        if out == "frame_output" and short_frame:
            nodes.append(helper.make_node("Slice", ["keys", "row_starts", "row_ends", "axis1"], [out]))
            infos.append(helper.make_tensor_value_info(out, TensorProto.FLOAT, [1, FRAMES - 1, KEYS]))
        else:
            nodes.append(helper.make_node("Identity", ["keys"], [out]))
            infos.append(helper.make_tensor_value_info(out, TensorProto.FLOAT, [1, FRAMES, KEYS]))
    graph = helper.make_graph(
        nodes, name, [helper.make_tensor_value_info("waveform", TensorProto.FLOAT, [1, SEGMENT])], infos,
        initializer=inits)
    return finish(graph)


def _passages(finish, name, row_change=0):
    piano = np.zeros((1, CLASSES), dtype=np.float32)
    piano[0, PIANO_CLASS] = 1.0
    competing = np.zeros((1, CLASSES), dtype=np.float32)
    competing[0, COMPETING] = 1.0
    inits = [
        numpy_helper.from_array(piano, "piano_mask"), numpy_helper.from_array(competing, "competing_mask"),
        _const("lookahead", [LOOKAHEAD]), _const("hop", [HOP]), _const("zero", [0]), _const("axis0", [0]),
        _const("rows_shape", [-1, HOP]), _const("one", [1]), _const("two", [2]), _const("axis1", [1]),
    ]
    nodes = [
        # n = (L - 7920) / 7680, then the first n x 7680 samples as n rows.
        helper.make_node("Shape", ["waveform"], ["length"]),
        helper.make_node("Sub", ["length", "lookahead"], ["usable"]),
        helper.make_node("Div", ["usable", "hop"], ["rows"]),
        helper.make_node("Mul", ["rows", "hop"], ["covered"]),
        helper.make_node("Slice", ["waveform", "zero", "covered", "axis0"], ["head"]),
        helper.make_node("Reshape", ["head", "rows_shape"], ["framed"]),
        helper.make_node("Slice", ["framed", "zero", "one", "axis1"], ["piano_level"]),
        helper.make_node("Slice", ["framed", "one", "two", "axis1"], ["competing_level"]),
        helper.make_node("Mul", ["piano_level", "piano_mask"], ["piano_scores"]),
        helper.make_node("Mul", ["competing_level", "competing_mask"], ["competing_scores"]),
    ]
    final = "output_0" if row_change == 0 else "scores"
    nodes.append(helper.make_node("Add", ["piano_scores", "competing_scores"], [final]))
    if row_change < 0:
        inits.append(_const("minus_one", [-1]))
        nodes.append(helper.make_node("Slice", ["scores", "zero", "minus_one", "axis0"], ["output_0"]))
    elif row_change > 0:
        inits.append(numpy_helper.from_array(np.zeros((row_change, CLASSES), dtype=np.float32), "extra_rows"))
        nodes.append(helper.make_node("Concat", ["scores", "extra_rows"], ["output_0"], axis=0))
    graph = helper.make_graph(
        nodes, name, [helper.make_tensor_value_info("waveform", TensorProto.FLOAT, ["L"])],
        [helper.make_tensor_value_info("output_0", TensorProto.FLOAT, ["R", CLASSES])], initializer=inits)
    return finish(graph)


def models(finish):
    return {
        "piano_tiny.onnx": lambda: _piano(finish, "piano_tiny"),
        "piano_no_velocity.onnx": lambda: _piano(finish, "piano_no_velocity", outputs=PIANO_OUTPUTS[:3]),
        "piano_short_frame.onnx": lambda: _piano(finish, "piano_short_frame", short_frame=True),
        "passages_tiny.onnx": lambda: _passages(finish, "passages_tiny"),
        "passages_fewer_rows.onnx": lambda: _passages(finish, "passages_fewer_rows", -1),
        "passages_one_more_row.onnx": lambda: _passages(finish, "passages_one_more_row", 1),
        "passages_two_more_rows.onnx": lambda: _passages(finish, "passages_two_more_rows", 2),
    }
