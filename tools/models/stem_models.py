"""Tiny stand-ins for the six-source separation model: the same input and
output names and shapes, with each source a fixed gain times the mix, so
every stem and its relative level are known in advance.

    mix   float [1, 2, 343980]
    stems float [1, S, 2, 343980], source j = mix x GAINS[j]
"""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

SEGMENT = 343980
# drums, bass, other, vocals, guitar, piano: powers of two, so the products
# and the ratios between the stems are exact in 32-bit floating point.
GAINS = [0.25, 0.5, 0.125, 0.75, 0.375, 1.0]


def _gain_graph(name, gains, transpose=False):
    g = numpy_helper.from_array(np.array(gains, dtype=np.float32).reshape(1, len(gains), 1, 1), "gains")
    axes = numpy_helper.from_array(np.array([1], dtype=np.int64), "axes")
    nodes = [helper.make_node("Unsqueeze", ["mix", "axes"], ["mix4"]),
             helper.make_node("Mul", ["mix4", "gains"], ["scaled" if transpose else "stems"])]
    out_shape = [1, len(gains), 2, SEGMENT]
    if transpose:
        nodes.append(helper.make_node("Transpose", ["scaled"], ["stems"], perm=[0, 1, 3, 2]))
        out_shape = [1, len(gains), SEGMENT, 2]
    return helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("mix", TensorProto.FLOAT, [1, 2, SEGMENT])],
        [helper.make_tensor_value_info("stems", TensorProto.FLOAT, out_shape)],
        initializer=[g, axes])


def six_stem_gains(finish):
    return finish(_gain_graph("six_stem_gains", GAINS))


def five_stem_gains(finish):
    return finish(_gain_graph("five_stem_gains", GAINS[:5]))


def stem_wrong_shape(finish):
    """Six sources, but time before channels: [1, 6, 343980, 2]."""
    return finish(_gain_graph("stem_wrong_shape", GAINS, transpose=True))


def models(finish):
    return {
        "six_stem_gains.onnx": lambda: six_stem_gains(finish),
        "five_stem_gains.onnx": lambda: five_stem_gains(finish),
        "stem_wrong_shape.onnx": lambda: stem_wrong_shape(finish),
    }
