"""Reads a TensorFlow.js graph model: the GraphDef in model.json and the
constant tensors of its weights manifest, laid out one after another in the
binary shards.

Shared by the ONNX converter and the numpy reference evaluator; it only
parses, it interprets no operation.
"""

import base64
import json
import os

import numpy as np

_DTYPES = {"float32": np.float32, "int32": np.int32}


class Node:
    def __init__(self, raw):
        self.name = raw["name"]
        self.op = raw["op"]
        self.inputs = []
        for ref in raw.get("input", []):
            if ref.startswith("^"):
                raise ValueError(f"{self.name}: control inputs are not supported ({ref})")
            name, _, port = ref.partition(":")
            if port not in ("", "0"):
                raise ValueError(f"{self.name}: only first outputs are supported ({ref})")
            self.inputs.append(name)
        self.attr = raw.get("attr", {})

    def int_attr(self, key, default=None):
        if key not in self.attr:
            if default is None:
                raise ValueError(f"{self.name}: attribute {key} missing")
            return default
        return int(self.attr[key]["i"])

    def ints_attr(self, key):
        return [int(v) for v in self.attr.get(key, {}).get("list", {}).get("i", [])]

    def str_attr(self, key, default=None):
        if key not in self.attr:
            if default is None:
                raise ValueError(f"{self.name}: attribute {key} missing")
            return default
        return base64.b64decode(self.attr[key]["s"]).decode("ascii")

    def strs_attr(self, key):
        return [base64.b64decode(v).decode("ascii") for v in self.attr.get(key, {}).get("list", {}).get("s", [])]

    def bool_attr(self, key, default):
        return bool(self.attr[key]["b"]) if key in self.attr else default


class Graph:
    """nodes in file order, constants by node name, and the signature's
    input and output node names."""

    def __init__(self, nodes, constants, signature):
        self.nodes = nodes
        self.constants = constants
        self.signature = signature
        self.by_name = {node.name: node for node in nodes}


def load_graph(model_dir):
    with open(os.path.join(model_dir, "model.json"), "rb") as f:
        model = json.load(f)
    if model.get("format") != "graph-model":
        raise ValueError("not a TensorFlow.js graph model")
    nodes = [Node(raw) for raw in model["modelTopology"]["node"]]
    constants = {}
    for group in model["weightsManifest"]:
        data = b"".join(open(os.path.join(model_dir, p), "rb").read() for p in group["paths"])
        offset = 0
        for weight in group["weights"]:
            if "quantization" in weight:
                raise ValueError(f"{weight['name']}: quantized weights are not supported")
            dtype = _DTYPES.get(weight["dtype"])
            if dtype is None:
                raise ValueError(f"{weight['name']}: weight type {weight['dtype']} is not supported")
            shape = [int(d) for d in weight["shape"]]
            count = int(np.prod(shape, dtype=np.int64))
            size = count * np.dtype(dtype).itemsize
            if offset + size > len(data):
                raise ValueError(f"{weight['name']}: weights shard too short")
            array = np.frombuffer(data, dtype=np.dtype(dtype).newbyteorder("<"), count=count, offset=offset)
            constants[weight["name"]] = array.astype(dtype).reshape(shape)
            offset += size
        if offset != len(data):
            raise ValueError("weights shard has trailing bytes")
    for node in nodes:
        if node.op == "Const" and node.name not in constants:
            raise ValueError(f"{node.name}: constant without weights")
    signature = model["signature"]
    return Graph(nodes, constants, signature)
