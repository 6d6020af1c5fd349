"""A numpy evaluator of the TensorFlow.js graph, written from the
TensorFlow operation semantics (NHWC convolutions, numpy-style slicing)
and independent of the ONNX export. Computes in float64 so that it serves
as the reference the converted model is checked against.

    /usr/bin/python3 reference.py MODEL_DIR OUT_DIR [RECORDING.wav]

writes OUT_DIR/input.f32 (the fixed test input, [1, 43844, 1]; with a
recording, its first window as the transcription run feeds it: 3,840 zeros
and then the mean of the recording's channels, a 16-bit WAV at 22,050 Hz) and
OUT_DIR/<output node>.f32 for every signature output, all raw little-endian
float32, plus OUT_DIR/shapes.txt ("name d0 d1 ..." per line).
"""

import sys

import numpy as np

import tfjs_graph

WINDOW = 43844
LEAD_ZEROS = 3840


def fixed_input():
    """A deterministic test window: three decaying piano-range partial sets
    and a little noise, so that note and onset activations are far from 0."""
    t = np.arange(WINDOW, dtype=np.float64) / 22050.0
    signal = np.zeros(WINDOW)
    for start, freq in ((0.1, 261.63), (0.7, 329.63), (1.2, 392.0)):
        env = np.where(t >= start, np.exp(-(t - start) * 3.0), 0.0)
        for h in range(1, 5):
            signal += env * np.sin(2 * np.pi * freq * h * (t - start)) * (0.3 / h)
    rng = np.random.default_rng(1234)
    signal += rng.standard_normal(WINDOW) * 1e-3
    return signal.astype(np.float32).reshape(1, WINDOW, 1)


def first_window(path):
    """The first model window of a recording: 3,840 zeros ahead of the
    samples, zeros after them when the recording is shorter."""
    import wave
    with wave.open(path, "rb") as w:
        if w.getframerate() != 22050 or w.getsampwidth() != 2:
            raise ValueError(f"{path}: a 16-bit WAV at 22,050 Hz is required")
        frames = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, w.getnchannels())
    samples = frames.astype(np.float64).mean(axis=1) / 32768.0
    window = np.zeros(WINDOW)
    count = min(WINDOW - LEAD_ZEROS, samples.size)
    window[LEAD_ZEROS:LEAD_ZEROS + count] = samples[:count]
    return window.astype(np.float32).reshape(1, WINDOW, 1)


def _conv2d_nhwc(x, w, strides, padding, dilations):
    if any(d != 1 for d in dilations):
        raise ValueError("dilated convolution is not supported")
    sh, sw = strides[1], strides[2]
    kh, kw = w.shape[0], w.shape[1]
    if padding == "SAME":
        h, wd = x.shape[1], x.shape[2]
        out_h, out_w = -(-h // sh), -(-wd // sw)
        pad_h = max((out_h - 1) * sh + kh - h, 0)
        pad_w = max((out_w - 1) * sw + kw - wd, 0)
        x = np.pad(x, ((0, 0), (pad_h // 2, pad_h - pad_h // 2), (pad_w // 2, pad_w - pad_w // 2), (0, 0)))
    elif padding != "VALID":
        raise ValueError(f"padding {padding} is not supported")
    windows = np.lib.stride_tricks.sliding_window_view(x, (kh, kw), axis=(1, 2))[:, ::sh, ::sw]
    # windows: [n, out_h, out_w, c_in, kh, kw]; w: [kh, kw, c_in, c_out]
    return np.einsum("nhwcij,ijco->nhwo", windows, w, optimize=True)


def _strided_slice(node, x, begin, end, strides):
    if node.int_attr("ellipsis_mask", 0):
        raise ValueError(f"{node.name}: ellipsis masks are not supported")
    begin_mask, end_mask = node.int_attr("begin_mask", 0), node.int_attr("end_mask", 0)
    new_mask, shrink_mask = node.int_attr("new_axis_mask", 0), node.int_attr("shrink_axis_mask", 0)
    index = []
    for i in range(len(begin)):
        bit = 1 << i
        if new_mask & bit:
            index.append(None)
        elif shrink_mask & bit:
            index.append(int(begin[i]))
        else:
            b = None if begin_mask & bit else int(begin[i])
            e = None if end_mask & bit else int(end[i])
            index.append(slice(b, e, int(strides[i])))
    return x[tuple(index)]


def _axes(value):
    return tuple(int(a) for a in np.atleast_1d(value))


def evaluate(graph, inputs):
    """inputs: node name -> array. Returns every node's value by name."""
    values = {}
    for node in graph.nodes:
        args = [values[name] for name in node.inputs]
        op = node.op
        if op == "Const":
            out = graph.constants[node.name]
        elif op == "Placeholder":
            out = inputs[node.name].astype(np.float64)
        elif op == "Identity":
            out = args[0]
        elif op == "Shape":
            out = np.array(args[0].shape, dtype=np.int32)
        elif op == "StridedSlice":
            out = _strided_slice(node, args[0], args[1], args[2], args[3])
        elif op == "Pack":
            out = np.stack(args, axis=node.int_attr("axis", 0))
        elif op == "Reshape":
            out = args[0].reshape([int(d) for d in args[1]])
        elif op == "Pad":
            out = np.pad(args[0], [(int(a), int(b)) for a, b in args[1]], mode="constant")
        elif op == "MirrorPad":
            mode = node.str_attr("mode")
            if mode not in ("REFLECT", "SYMMETRIC"):
                raise ValueError(f"{node.name}: mirror mode {mode}")
            out = np.pad(args[0], [(int(a), int(b)) for a, b in args[1]], mode=mode.lower())
        elif op == "Transpose":
            out = np.transpose(args[0], [int(p) for p in args[1]])
        elif op == "ExpandDims":
            out = np.expand_dims(args[0], int(np.asarray(args[1]).reshape(-1)[0]))
        elif op == "Squeeze":
            out = np.squeeze(args[0], axis=tuple(node.ints_attr("squeeze_dims")))
        elif op == "ConcatV2":
            out = np.concatenate(args[:-1], axis=int(args[-1]))
        elif op in ("Conv2D", "_FusedConv2D"):
            if node.str_attr("data_format", "NHWC") != "NHWC":
                raise ValueError(f"{node.name}: only NHWC convolutions are supported")
            out = _conv2d_nhwc(args[0], args[1].astype(np.float64), node.ints_attr("strides"),
                               node.str_attr("padding"), node.ints_attr("dilations") or [1, 1, 1, 1])
            if op == "_FusedConv2D":
                fused = node.strs_attr("fused_ops")
                if fused not in (["BiasAdd"], ["BiasAdd", "Relu"]):
                    raise ValueError(f"{node.name}: fused operations {fused} are not supported")
                out = out + args[2]
                if "Relu" in fused:
                    out = np.maximum(out, 0.0)
        elif op == "Neg":
            out = -args[0]
        elif op == "Sigmoid":
            out = 1.0 / (1.0 + np.exp(-args[0]))
        elif op == "Log":
            out = np.log(args[0])
        elif op == "Sqrt":
            out = np.sqrt(args[0])
        elif op == "Square":
            out = args[0] * args[0]
        elif op == "Mul":
            out = args[0] * args[1]
        elif op in ("Add", "AddV2"):
            out = args[0] + args[1]
        elif op == "Sub":
            out = args[0] - args[1]
        elif op == "Sum":
            out = np.sum(args[0], axis=_axes(args[1]), keepdims=node.bool_attr("keep_dims", False))
        elif op == "Min":
            out = np.min(args[0], axis=_axes(args[1]), keepdims=node.bool_attr("keep_dims", False))
        elif op == "Max":
            out = np.max(args[0], axis=_axes(args[1]), keepdims=node.bool_attr("keep_dims", False))
        elif op == "DivNoNan":
            x, y = np.broadcast_arrays(args[0], args[1])
            out = np.zeros(x.shape)
            nz = y != 0
            out[nz] = x[nz] / y[nz]
        else:
            raise ValueError(f"{node.name}: operation {op} is not supported")
        values[node.name] = out
    return values


def main(argv):
    if len(argv) not in (3, 4):
        sys.stderr.write("usage: reference.py MODEL_DIR OUT_DIR [RECORDING.wav]\n")
        return 2
    import os
    graph = tfjs_graph.load_graph(argv[1])
    (input_info,) = graph.signature["inputs"].values()
    input_node = input_info["name"].split(":")[0]
    x = fixed_input() if len(argv) == 3 else first_window(argv[3])
    values = evaluate(graph, {input_node: x})
    os.makedirs(argv[2], exist_ok=True)
    x.astype("<f4").tofile(os.path.join(argv[2], "input.f32"))
    lines = []
    for tensor_info in graph.signature["outputs"].values():
        name = tensor_info["name"].split(":")[0]
        value = np.asarray(values[name], dtype="<f4")
        value.tofile(os.path.join(argv[2], name + ".f32"))
        lines.append(" ".join([name] + [str(d) for d in value.shape]))
    with open(os.path.join(argv[2], "shapes.txt"), "w") as f:
        f.write("\n".join(sorted(lines)) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
