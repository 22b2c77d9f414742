"""The parameter dictionary: export, import rules and moving a network."""

import pytest
import torch

from vorlan._vorlan_torch import VorlanTorch

KEYS = [
    "one_dimensional_input", "one_dimensional_output", "method", "weights_vector", "activation_function",
    "hidden_layers", "hidden_weights", "hidden_biases", "weights_list", "weights_matrix", "output_dimensions",
    "vector_length",
]


def test_export_of_a_new_network():
    exported = VorlanTorch().getParameters()
    assert list(exported) == KEYS
    assert list(exported.values()) == [0, 0, "division", [], "linear", [], [], [], [], [], [1], 1]


def test_export_holds_the_instance_objects():
    network = VorlanTorch()
    network.addHiddenLayer(2)
    assert network.getParameters()["hidden_layers"] is network._VorlanTorch__hidden_layers


def test_fallback_export(capsys):
    network = VorlanTorch()
    del vars(network)["_VorlanTorch__weights_matrix"]
    exported = network.getParameters()
    assert list(exported) == KEYS
    assert list(exported.values()) == [0, 0, "pseudo-inverse", [], "linear", [], [], [], [], [], [1], 1]
    assert capsys.readouterr().out.startswith("ERROR in VorlanTorch.getParameters: ")


@pytest.mark.parametrize(
    "key, value, attribute, held",
    [
        ("vector_length", "3", "__vector_length", 1),
        ("vector_length", 2.7, "__vector_length", 2),
        ("vector_length", True, "__vector_length", 1),
        ("one_dimensional_input", None, "__one_dimensional_input", 0),
        ("method", "  Pseudo-Inverse ", "__method", "pseudo-inverse"),
        ("method", None, "__method", "none"),
        ("activation_function", "TANH", "__activation_function", "tanh"),
        ("output_dimensions", (2, 3), "__output_dimensions", [2, 3]),
        ("output_dimensions", None, "__output_dimensions", [1]),
        ("hidden_layers", ((2, "relu"), (3, "tanh")), "__hidden_layers", [(2, "relu"), (3, "tanh")]),
        ("weights_list", "text", "__weights_list", []),
    ],
)
def test_import_rules(key, value, attribute, held):
    network = VorlanTorch()
    assert network.setParameters({key: value}) is True
    result = getattr(network, "_VorlanTorch" + attribute)
    if isinstance(result, torch.Tensor):
        result = result.tolist()
    assert result == held and type(result) is type(held)


@pytest.mark.parametrize("value", [[("method", "pinv")], None, type("Sub", (dict,), {})(method="pinv")])
def test_only_plain_dictionaries_are_taken(capsys, value):
    network = VorlanTorch()
    assert network.setParameters(value) is False
    assert network._VorlanTorch__method == "division"
    assert capsys.readouterr().out == ""


def test_empty_dictionary_converts_the_weights():
    network = VorlanTorch()
    network.train([[1, 1]], [[4]])
    assert network.setParameters() is True
    assert torch.equal(network._VorlanTorch__weights_list, torch.tensor([[2.0]]))
    assert network.getParameters()["method"] == "division"


@pytest.mark.parametrize("show_errors", [True, False])
def test_refused_import_takes_nothing(capsys, show_errors):
    network = VorlanTorch(show_errors=show_errors)
    assert network.setParameters({"method": "pinv", "vector_length": float("nan")}) is False
    assert network._VorlanTorch__method == "division"
    assert capsys.readouterr().out.startswith("ERROR in VorlanTorch.setParameters: ") == show_errors


def trained(method, predicted):
    network = VorlanTorch()
    network.addHiddenLayer(4, "tanh")
    network.addHiddenLayer(3, "linear")
    inputs = [[1.0, 2.0], [2.0, 0.5], [0.0, 1.0], [1.5, 1.5], [3.0, 1.0]]
    assert network.train(inputs, [[a - b, a * b] for a, b in inputs], method=method) is True
    if predicted:
        network.predict(inputs)
    return network, inputs


@pytest.mark.parametrize("method", ["division", "pseudo-inverse"])
@pytest.mark.parametrize("predicted", [False, True], ids=["after-training", "after-prediction"])
def test_parameters_move_to_a_new_instance(method, predicted):
    network, inputs = trained(method, predicted)
    copy = VorlanTorch()
    assert copy.setParameters(network.getParameters()) is True
    assert copy.predict(inputs) == network.predict(inputs)
    assert copy.predict([[5.0, 1.0]]) == network.predict([[5.0, 1.0]])
