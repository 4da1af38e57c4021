#!/usr/bin/python3
"""Writes tiny stand-ins of the two face models for the tests.

They have the real models' file names, tensor names, types and shapes, so the
runtime loads and runs them exactly as it would the real ones:

  yolov5sprepost.onnx     uint8 "input" [640, 640, 3] -> float "output": the
                          rows given with --detector-rows (shape --detector-shape
                          when given). The input takes part in the graph (times
                          zero), so the runtime reads it all.
  mobilefacenet_pre.onnx  uint8 "input" [112, 112, 3] -> float "output" [1, 128]:
                          the first 128 input bytes plus one ("pixels"), or
                          zeros ("zero").

Usage: make_models.py OUT_DIR [--detector-rows JSON] [--detector-shape A,B,...]
                              [--embedder pixels|zero] [--only yolov5s|facenet]
"""
import argparse
import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="vantorelm-tests")
    onnx.checker.check_model(model)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def detector(rows, shape):
    values = np.array(rows, dtype=np.float32)
    if shape is not None:
        values = values.reshape(shape) if values.size else np.zeros(shape, dtype=np.float32)
    elif values.size == 0:
        values = np.zeros((0, 16), dtype=np.float32)
    nodes = [
        helper.make_node("Cast", ["input"], ["f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceMax", ["f"], ["m"], keepdims=0),
        helper.make_node("Mul", ["m", "zero"], ["z"]),
        helper.make_node("Add", ["rows", "z"], ["output"]),
    ]
    inits = [numpy_helper.from_array(values, "rows"),
             numpy_helper.from_array(np.array(0, dtype=np.float32), "zero")]
    return helper.make_graph(
        nodes, "detector",
        [helper.make_tensor_value_info("input", TensorProto.UINT8, [640, 640, 3])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, list(values.shape))],
        inits)


def embedder(kind):
    factor = 0.0 if kind == "zero" else 1.0
    offset = 0.0 if kind == "zero" else 1.0
    nodes = [
        helper.make_node("Cast", ["input"], ["f"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["f", "flat"], ["r"]),
        helper.make_node("Slice", ["r", "starts", "ends", "axes"], ["s"]),
        helper.make_node("Mul", ["s", "factor"], ["m"]),
        helper.make_node("Add", ["m", "offset"], ["output"]),
    ]
    inits = [
        numpy_helper.from_array(np.array([1, -1], dtype=np.int64), "flat"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "starts"),
        numpy_helper.from_array(np.array([128], dtype=np.int64), "ends"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axes"),
        numpy_helper.from_array(np.array(factor, dtype=np.float32), "factor"),
        numpy_helper.from_array(np.array(offset, dtype=np.float32), "offset"),
    ]
    return helper.make_graph(
        nodes, "embedder",
        [helper.make_tensor_value_info("input", TensorProto.UINT8, [112, 112, 3])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 128])],
        inits)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out_dir")
    p.add_argument("--detector-rows", default="[]")
    p.add_argument("--detector-shape", default=None)
    p.add_argument("--embedder", choices=["pixels", "zero"], default="pixels")
    p.add_argument("--only", choices=["yolov5s", "facenet"], default=None)
    a = p.parse_args()
    shape = [int(x) for x in a.detector_shape.split(",")] if a.detector_shape else None
    os.makedirs(a.out_dir, exist_ok=True)
    if a.only in (None, "yolov5s"):
        save(detector(json.loads(a.detector_rows), shape), os.path.join(a.out_dir, "yolov5sprepost.onnx"))
    if a.only in (None, "facenet"):
        save(embedder(a.embedder), os.path.join(a.out_dir, "mobilefacenet_pre.onnx"))


if __name__ == "__main__":
    main()
