"""Module body, constructor state, process settings and the error gate."""

import os
import sys
import warnings

import numpy
import pytest
import torch
import tqdm

import vorlan._vorlan_torch as module
from vorlan._activations import ActivationFunctions
from vorlan._vorlan_torch import VorlanTorch

STATE = [
    ("__show_errors", True),
    ("__dtype", None),
    ("__device", torch.device("cpu")),
    ("__torch_tensor", torch.tensor),
    ("__torch_float32", torch.float32),
    ("__tensor_torch", torch.Tensor),
    ("__numpy_array", numpy.array),
    ("__quantization", None),
    ("__torch_stack", torch.stack),
    ("__weights_vector", []),
    ("__hidden_weights", []),
    ("__hidden_biases", []),
    ("__weights_list", []),
    ("__weights_matrix", []),
    ("__output_dimensions", [1]),
    ("__activations", ActivationFunctions),
    ("__hidden_layers", []),
    ("__one_dimensional_input", 0),
    ("__one_dimensional_output", 0),
    ("__method", "division"),
    ("__torch_randn", torch.randn),
    ("__tqdm", tqdm.tqdm),
    ("__torch_pinverse", torch.pinverse),
    ("__activation_function", "linear"),
    ("__vector_length", 1),
    ("__bytes_io", __import__("io").BytesIO),
    ("__torch_save", torch.save),
    ("__os_path", os.path),
    ("__torch_load", torch.load),
    ("__load_model", False),
    ("__second_prediction", False),
]


def test_module_defines_only_the_class():
    names = [name for name in vars(module) if not name.startswith("__")]
    assert names == ["Module", "VorlanTorch"]
    assert module.Module is torch.nn.Module
    assert "one pass" in module.__doc__ or "single pass" in module.__doc__


def test_class_derives_from_module_without_its_constructor():
    network = VorlanTorch()
    assert isinstance(network, torch.nn.Module)
    assert "_parameters" not in vars(network)
    methods = [name for name in vars(VorlanTorch) if not name.startswith("__") or name == "__init__"]
    assert methods == [
        "__init__", "_VorlanTorch__toTensor", "_VorlanTorch__standardizesAttributes",
        "_VorlanTorch__applyHiddenLayers", "_VorlanTorch__countElementsPerVector", "toAdjustInnerLength",
        "addHiddenLayer", "train", "getParameters", "setParameters", "saveModel", "loadModel", "predict",
    ]


def test_constructor_state_in_order():
    network = VorlanTorch()
    assert list(vars(network)) == ["_VorlanTorch" + name for name, _ in STATE]
    for name, value in STATE:
        held = vars(network)["_VorlanTorch" + name]
        assert held == value and type(held) is type(value), name


def test_constructor_arguments_and_process_settings():
    marker = object()
    warnings.simplefilter("default")
    network = VorlanTorch(device="cpu", dtype=marker, show_errors=0)
    assert vars(network)["_VorlanTorch__dtype"] is marker
    assert vars(network)["_VorlanTorch__device"] == torch.device("cpu")
    assert os.environ["PYTORCH_ENABLE_MPS_FALLBACK"] == "1"
    assert warnings.filters[0][0] == "ignore"


BROKEN_INPUT = ([[1, 2]], "x")  # toAdjustInnerLength cannot compare an int with a text


@pytest.mark.parametrize(
    "show_errors, printed",
    [(0, False), (0.0, False), (False, False), (1, True), (2.5, True), (True, True),
     ("no", True), ("", True), (None, True), ([], True)],
)
def test_error_gate(capsys, show_errors, printed):
    network = VorlanTorch(show_errors=show_errors)
    network.toAdjustInnerLength(*BROKEN_INPUT)
    out = capsys.readouterr().out
    assert out.startswith("ERROR in VorlanTorch.toAdjustInnerLength: ") == printed
    assert (out == "") == (not printed)


def test_missing_device_sibling(capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "vorlan._device_detection", None)
    network = VorlanTorch()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("ERROR when importing in VorlanTorch.__init__: ")
    assert lines[1].startswith("ERROR in VorlanTorch.__init__: ")
    assert "'DeviceDetection'" in lines[1]
    assert list(vars(network)) == ["_VorlanTorch__show_errors", "_VorlanTorch__dtype"]
    assert os.environ["PYTORCH_ENABLE_MPS_FALLBACK"] == "1"
    # every method falls back
    assert network.train([[1]], [[1]]) is False
    assert network.getParameters()["method"] == "pseudo-inverse"
    assert network.predict([[1]]) == []


def test_missing_progress_library_stops_state_before_it(capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    network = VorlanTorch(show_errors=False)
    assert capsys.readouterr().out == ""
    assert list(vars(network)) == ["_VorlanTorch" + name for name, _ in STATE[:21]]
