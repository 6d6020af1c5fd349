"""Converts the Basic Pitch TensorFlow.js graph model into an ONNX model.

    /usr/bin/python3 convert.py MODEL_DIR OUT.onnx

Every TensorFlow operation of the graph is mapped to ONNX (opset 17) one by
one; an operation it does not know stops the conversion with an error.
Tensors stay in TensorFlow's NHWC layout throughout; each convolution is
wrapped in transposes to ONNX's NCHW and back, and its HWIO filter is stored
as OIHW. Integer tensors (shapes, indices) become int64. The input is
"serving_default_input_2:0" [batch, 43844, 1]; the signature output node
Identity_k becomes "StatefulPartitionedCall:k". The output bytes depend
only on the input files.
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import tfjs_graph

INPUT_NAME = "serving_default_input_2:0"
INT64_MAX = np.iinfo(np.int64).max
INT64_MIN = np.iinfo(np.int64).min


def output_name(node_name):
    suffix = node_name[len("Identity"):].lstrip("_") or "0"
    if not node_name.startswith("Identity") or not suffix.isdigit():
        raise ValueError(f"unexpected output node {node_name}")
    return f"StatefulPartitionedCall:{suffix}"


class Converter:
    def __init__(self, graph):
        self.graph = graph
        self.nodes = []
        self.initializers = {}
        self.rank = {}
        self.length = {}  # static length of 1-D integer tensors (shapes)
        self.names = {}
        self.counter = 0

    def fresh(self, base):
        self.counter += 1
        return f"{base}__{self.counter}"

    def const_value(self, name):
        if name not in self.graph.constants:
            raise ValueError(f"{name} must be a constant")
        return self.graph.constants[name]

    def initializer(self, name, array):
        if name not in self.initializers:
            self.initializers[name] = numpy_helper.from_array(array, name)
        return name

    def tensor(self, name):
        """The ONNX tensor of a TensorFlow node's value."""
        if name in self.names:
            return self.names[name]
        value = self.const_value(name)
        if value.dtype == np.int32:
            value = value.astype(np.int64)
        self.rank[name] = value.ndim
        if value.ndim == 1:
            self.length[name] = value.shape[0]
        return self.initializer(name, value)

    def ints(self, name, values):
        return self.initializer(self.fresh(name), np.asarray(values, dtype=np.int64))

    def emit(self, op, inputs, out, **attrs):
        self.nodes.append(helper.make_node(op, inputs, [out], name=out, **attrs))
        return out

    def convert(self):
        g = self.graph
        for node in g.nodes:
            if node.op == "Const":
                continue
            handler = getattr(self, "op_" + node.op.lstrip("_"), None)
            if handler is None:
                raise ValueError(f"{node.name}: operation {node.op} is not supported by the converter")
            self.names[node.name] = handler(node, node.name)
        (tensor_info,) = g.signature["inputs"].values()
        inputs = [helper.make_tensor_value_info(INPUT_NAME, TensorProto.FLOAT,
                                                ["batch"] + [int(d["size"]) for d in tensor_info["tensorShape"]["dim"][1:]])]
        outputs = []
        for key in sorted(g.signature["outputs"]):
            tensor_info = g.signature["outputs"][key]
            node = tensor_info["name"].split(":")[0]
            name = output_name(node)
            self.emit("Identity", [self.names[node]], name)
            dims = ["batch"] + [int(d["size"]) for d in tensor_info["tensorShape"]["dim"][1:]]
            outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, dims))
        outputs.sort(key=lambda v: v.name)
        model_graph = helper.make_graph(self.nodes, "basic_pitch", inputs, outputs,
                                        initializer=[self.initializers[k] for k in sorted(self.initializers)])
        model = helper.make_model(model_graph, producer_name="lorvane-basic-pitch-converter",
                                  producer_version="1", opset_imports=[helper.make_opsetid("", 17)])
        model.ir_version = 8
        onnx.checker.check_model(model)
        return model

    def args(self, node, count=None):
        names = node.inputs if count is None else node.inputs[:count]
        return [self.tensor(n) for n in names]

    def unary(self, onnx_op):
        def handler(node, out):
            (x,) = self.args(node)
            self.rank[node.name] = self.rank[node.inputs[0]]
            return self.emit(onnx_op, [x], out)
        return handler

    def binary(self, onnx_op):
        def handler(node, out):
            a, b = self.args(node)
            self.rank[node.name] = max(self.rank[node.inputs[0]], self.rank[node.inputs[1]])
            return self.emit(onnx_op, [a, b], out)
        return handler

    def __getattr__(self, key):
        unary = {"op_Identity": "Identity", "op_Neg": "Neg", "op_Sigmoid": "Sigmoid", "op_Log": "Log",
                 "op_Sqrt": "Sqrt"}
        binary = {"op_Mul": "Mul", "op_Add": "Add", "op_AddV2": "Add", "op_Sub": "Sub"}
        if key in unary:
            return self.unary(unary[key])
        if key in binary:
            return self.binary(binary[key])
        raise AttributeError(key)

    def op_Placeholder(self, node, out):
        self.rank[node.name] = len(node.attr["shape"]["shape"]["dim"])
        return INPUT_NAME

    def op_Square(self, node, out):
        (x,) = self.args(node)
        self.rank[node.name] = self.rank[node.inputs[0]]
        return self.emit("Mul", [x, x], out)

    def op_Shape(self, node, out):
        (x,) = self.args(node)
        self.rank[node.name] = 1
        self.length[node.name] = self.rank[node.inputs[0]]
        return self.emit("Shape", [x], out)

    def op_StridedSlice(self, node, out):
        x = self.tensor(node.inputs[0])
        begin, end, strides = (self.const_value(n).astype(np.int64) for n in node.inputs[1:4])
        if node.int_attr("ellipsis_mask", 0):
            raise ValueError(f"{node.name}: ellipsis masks are not supported")
        begin_mask, end_mask = node.int_attr("begin_mask", 0), node.int_attr("end_mask", 0)
        new_mask, shrink_mask = node.int_attr("new_axis_mask", 0), node.int_attr("shrink_axis_mask", 0)
        starts, ends, axes, steps, squeeze, unsqueeze = [], [], [], [], [], []
        in_axis, out_axis = 0, 0
        for i in range(len(begin)):
            bit = 1 << i
            if new_mask & bit:
                unsqueeze.append(out_axis)
                out_axis += 1
                continue
            if shrink_mask & bit:
                b = int(begin[i])
                starts.append(b)
                ends.append(INT64_MAX if b == -1 else b + 1)
                steps.append(1)
                axes.append(in_axis)
                squeeze.append(in_axis)
            else:
                step = int(strides[i])
                if step == 0:
                    raise ValueError(f"{node.name}: zero stride")
                starts.append((0 if step > 0 else INT64_MAX) if begin_mask & bit else int(begin[i]))
                ends.append((INT64_MAX if step > 0 else INT64_MIN) if end_mask & bit else int(end[i]))
                steps.append(step)
                axes.append(in_axis)
                out_axis += 1
            in_axis += 1
        in_rank = self.rank[node.inputs[0]]
        out_rank = in_rank - len(squeeze) + len(unsqueeze)
        # Unspecified trailing input axes stay whole.
        y = self.emit("Slice", [x, self.ints("starts", starts), self.ints("ends", ends), self.ints("axes", axes),
                                self.ints("steps", steps)], self.fresh(out + "/slice"))
        if squeeze:
            y = self.emit("Squeeze", [y, self.ints("axes", squeeze)], self.fresh(out + "/squeeze"))
        if unsqueeze:
            y = self.emit("Unsqueeze", [y, self.ints("axes", unsqueeze)], self.fresh(out + "/unsqueeze"))
        self.rank[node.name] = out_rank
        if out_rank == 1 and node.inputs[0] in self.length and not squeeze and not unsqueeze:
            self.length[node.name] = len(range(*slice(*(None if v in (INT64_MAX, INT64_MIN) else v
                                                         for v in (starts[0], ends[0], steps[0])))
                                               .indices(self.length[node.inputs[0]])))
        return self.emit("Identity", [y], out)

    def op_Pack(self, node, out):
        parts = self.args(node)
        rank = self.rank[node.inputs[0]]
        axis = node.int_attr("axis", 0)
        axis = axis if axis >= 0 else axis + rank + 1
        axes = self.ints("axes", [axis])
        expanded = [self.emit("Unsqueeze", [p, axes], self.fresh(out + "/unsqueeze")) for p in parts]
        self.rank[node.name] = rank + 1
        if rank == 0:
            self.length[node.name] = len(parts)
        return self.emit("Concat", expanded, out, axis=axis)

    def op_Reshape(self, node, out):
        x, shape = self.args(node)
        if node.inputs[1] not in self.length:
            raise ValueError(f"{node.name}: reshape to a shape of unknown length")
        self.rank[node.name] = self.length[node.inputs[1]]
        return self.emit("Reshape", [x, shape], out)

    def pads(self, node):
        paddings = self.const_value(node.inputs[1]).astype(np.int64)
        return self.ints("pads", list(paddings[:, 0]) + list(paddings[:, 1]))

    def op_Pad(self, node, out):
        x = self.tensor(node.inputs[0])
        self.rank[node.name] = self.rank[node.inputs[0]]
        return self.emit("Pad", [x, self.pads(node)], out, mode="constant")

    def op_MirrorPad(self, node, out):
        mode = node.str_attr("mode")
        if mode != "REFLECT":
            raise ValueError(f"{node.name}: mirror pad mode {mode} is not supported")
        x = self.tensor(node.inputs[0])
        self.rank[node.name] = self.rank[node.inputs[0]]
        return self.emit("Pad", [x, self.pads(node)], out, mode="reflect")

    def op_Transpose(self, node, out):
        x = self.tensor(node.inputs[0])
        perm = [int(p) for p in self.const_value(node.inputs[1])]
        self.rank[node.name] = len(perm)
        return self.emit("Transpose", [x], out, perm=perm)

    def op_ExpandDims(self, node, out):
        x = self.tensor(node.inputs[0])
        dim = int(self.const_value(node.inputs[1]).reshape(-1)[0])
        self.rank[node.name] = self.rank[node.inputs[0]] + 1
        return self.emit("Unsqueeze", [x, self.ints("axes", [dim])], out)

    def op_Squeeze(self, node, out):
        x = self.tensor(node.inputs[0])
        dims = node.ints_attr("squeeze_dims")
        if not dims:
            raise ValueError(f"{node.name}: squeeze without explicit dimensions")
        self.rank[node.name] = self.rank[node.inputs[0]] - len(dims)
        return self.emit("Squeeze", [x, self.ints("axes", dims)], out)

    def op_ConcatV2(self, node, out):
        parts = [self.tensor(n) for n in node.inputs[:-1]]
        axis = int(self.const_value(node.inputs[-1]))
        self.rank[node.name] = self.rank[node.inputs[0]]
        return self.emit("Concat", parts, out, axis=axis)

    def conv(self, node, out, bias_name, relu):
        if node.str_attr("data_format", "NHWC") != "NHWC":
            raise ValueError(f"{node.name}: only NHWC convolutions are supported")
        x = self.tensor(node.inputs[0])
        filt = self.const_value(node.inputs[1])  # [kh, kw, c_in, c_out]
        weights = self.initializer(node.name + "/weights_oihw",
                                   np.ascontiguousarray(np.transpose(filt, (3, 2, 0, 1))).astype(np.float32))
        strides = node.ints_attr("strides")
        dilations = node.ints_attr("dilations") or [1, 1, 1, 1]
        if strides[0] != 1 or strides[3] != 1 or dilations[0] != 1 or dilations[3] != 1:
            raise ValueError(f"{node.name}: batch or channel strides are not supported")
        padding = node.str_attr("padding")
        if padding not in ("SAME", "VALID"):
            raise ValueError(f"{node.name}: padding {padding} is not supported")
        nchw = self.emit("Transpose", [x], self.fresh(out + "/nchw"), perm=[0, 3, 1, 2])
        inputs = [nchw, weights]
        if bias_name is not None:
            inputs.append(self.tensor(bias_name))
        # TensorFlow's SAME puts the odd padding element at the end: SAME_UPPER.
        y = self.emit("Conv", inputs, self.fresh(out + "/conv"), strides=strides[1:3], dilations=dilations[1:3],
                      kernel_shape=list(filt.shape[:2]), auto_pad="SAME_UPPER" if padding == "SAME" else "VALID")
        if relu:
            y = self.emit("Relu", [y], self.fresh(out + "/relu"))
        self.rank[node.name] = 4
        return self.emit("Transpose", [y], out, perm=[0, 2, 3, 1])

    def op_Conv2D(self, node, out):
        return self.conv(node, out, None, False)

    def op_FusedConv2D(self, node, out):
        fused = node.strs_attr("fused_ops")
        if fused not in (["BiasAdd"], ["BiasAdd", "Relu"]) or node.int_attr("num_args") != 1:
            raise ValueError(f"{node.name}: fused operations {fused} are not supported")
        return self.conv(node, out, node.inputs[2], "Relu" in fused)

    def reduce(self, node, out, onnx_op):
        x = self.tensor(node.inputs[0])
        axes = [int(a) for a in np.atleast_1d(self.const_value(node.inputs[1]))]
        keep = 1 if node.bool_attr("keep_dims", False) else 0
        self.rank[node.name] = self.rank[node.inputs[0]] - (0 if keep else len(axes))
        if onnx_op == "ReduceSum":
            return self.emit(onnx_op, [x, self.ints("axes", axes)], out, keepdims=keep)
        return self.emit(onnx_op, [x], out, axes=axes, keepdims=keep)

    def op_Sum(self, node, out):
        return self.reduce(node, out, "ReduceSum")

    def op_Min(self, node, out):
        return self.reduce(node, out, "ReduceMin")

    def op_Max(self, node, out):
        return self.reduce(node, out, "ReduceMax")

    def op_DivNoNan(self, node, out):
        x, y = self.args(node)
        self.rank[node.name] = max(self.rank[node.inputs[0]], self.rank[node.inputs[1]])
        zero = self.initializer("zero_f32", np.array(0.0, dtype=np.float32))
        is_zero = self.emit("Equal", [y, zero], self.fresh(out + "/is_zero"))
        quotient = self.emit("Div", [x, y], self.fresh(out + "/div"))
        return self.emit("Where", [is_zero, zero, quotient], out)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: convert.py MODEL_DIR OUT.onnx\n")
        return 2
    model = Converter(tfjs_graph.load_graph(argv[1])).convert()
    data = model.SerializeToString(deterministic=True)
    tmp = argv[2] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    import os
    os.replace(tmp, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
