"""Checks of the converter that need no runtime: the real graph converts to
the same bytes twice, with the input and output names the program expects,
and a graph with an operation the converter does not know is refused.

    /usr/bin/python3 test_convert.py MODEL_DIR
"""

import json
import os
import shutil
import sys
import tempfile

import onnx

import convert
import tfjs_graph


def main(argv):
    model_dir = argv[1]
    graph = tfjs_graph.load_graph(model_dir)
    first = convert.Converter(graph).convert().SerializeToString(deterministic=True)
    second = convert.Converter(tfjs_graph.load_graph(model_dir)).convert().SerializeToString(deterministic=True)
    assert first == second, "conversion is not deterministic"
    model = onnx.load_from_string(first)
    assert [i.name for i in model.graph.input] == ["serving_default_input_2:0"]
    names = [o.name for o in model.graph.output]
    assert names == ["StatefulPartitionedCall:0", "StatefulPartitionedCall:1", "StatefulPartitionedCall:2"], names
    # The note output is computed in the graph's "note" layer, the onset
    # output in its "onset" layer.
    producers = {n.output[0]: n for n in model.graph.node}

    def source(name):
        while producers[name].op_type == "Identity":
            name = producers[name].input[0]
        return name

    assert source("StatefulPartitionedCall:1").endswith("/note/reshape_3/Reshape")
    assert source("StatefulPartitionedCall:2").endswith("/onset/reshape_2/Reshape")

    with tempfile.TemporaryDirectory() as tmp:
        for name in os.listdir(model_dir):
            shutil.copy(os.path.join(model_dir, name), tmp)
        with open(os.path.join(tmp, "model.json")) as f:
            data = json.load(f)
        for node in data["modelTopology"]["node"]:
            if node["op"] == "Sigmoid":
                node["op"] = "Softplus"
                break
        with open(os.path.join(tmp, "model.json"), "w") as f:
            json.dump(data, f)
        try:
            convert.Converter(tfjs_graph.load_graph(tmp)).convert()
        except ValueError as error:
            assert "operation Softplus is not supported" in str(error), error
        else:
            raise AssertionError("an unknown operation was converted")
    print("converter checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
