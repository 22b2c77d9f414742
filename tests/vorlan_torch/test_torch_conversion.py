"""Tensor conversion, the two forms of the weights, element count and inner length."""

import pytest
import torch

from vorlan._vorlan_torch import VorlanTorch


def to_tensor(network, array):
    return network._VorlanTorch__toTensor(array=array)


def standardize(network, for_list):
    return network._VorlanTorch__standardizesAttributes(for_list=for_list)


@pytest.mark.parametrize(
    "data, dtype, method, expected",
    [
        ([], None, "pseudo-inverse", torch.float32),
        ([], None, "division", torch.get_default_dtype()),
        ([[1, 2], [3, 4]], None, "division", torch.int64),
        ([[1, 2], [3, 4]], None, "pseudo-inverse", torch.float32),
        ([[1, 2], [3, 4]], torch.float64, "pseudo-inverse", torch.float64),
        ([1.5, 2.5], None, "pinv", torch.get_default_dtype()),
    ],
)
def test_element_type_rule(data, dtype, method, expected):
    network = VorlanTorch(dtype=dtype)
    network._VorlanTorch__method = method
    result = to_tensor(network, data)
    assert result.dtype == expected and result.device.type == "cpu"
    assert result.tolist() == data


def test_ragged_data_gives_a_list_of_tensors():
    result = to_tensor(VorlanTorch(), [[1.0, 2.0], [3.0]])
    assert type(result) is list and [t.tolist() for t in result] == [[1.0, 2.0], [3.0]]


def test_rows_given_as_tensors_are_stacked():
    rows = [torch.tensor([1.0, 2.0]), torch.tensor([3.0, 4.0])]
    result = to_tensor(VorlanTorch(), rows)
    assert torch.equal(result, torch.tensor([[1.0, 2.0], [3.0, 4.0]]))
    # a whole tensor wrapped as one sample keeps all its dimensions
    assert to_tensor(VorlanTorch(), [torch.ones(2, 3)]).shape == (1, 2, 3)


@pytest.mark.parametrize("show_errors, message", [(True, 1), (False, 0)])
def test_unconvertible_data_is_returned_unchanged(capsys, show_errors, message):
    data = ["a", "b"]
    assert to_tensor(VorlanTorch(show_errors=show_errors), data) is data
    out = capsys.readouterr().out
    assert out.count("ERROR in VorlanTorch.__toTensor: ") == message and out.count("\n") == message


@pytest.mark.parametrize(
    "quantization, values, expected",
    [
        (2, [0.125, 0.375], [0.12, 0.38]),
        (0, [2.5, 3.5], [2.0, 4.0]),
        (None, [0.123456789], [0.123456789]),
    ],
)
def test_list_form_rounds_half_to_even(quantization, values, expected):
    network = VorlanTorch()
    network._VorlanTorch__quantization = quantization
    network._VorlanTorch__weights_matrix = torch.tensor(values, dtype=torch.float64)
    standardize(network, True)
    held = network._VorlanTorch__weights_matrix
    assert held == expected and all(type(v) is float for v in held)
    assert network._VorlanTorch__output_dimensions == [1]


def test_forms_switch_back_and_forth():
    network = VorlanTorch()
    network._VorlanTorch__weights_list = [torch.tensor([2.0]), torch.tensor([3.0])]
    standardize(network, True)
    assert network._VorlanTorch__weights_list == [[2.0], [3.0]]
    assert network._VorlanTorch__weights_vector == []
    standardize(network, False)
    assert torch.equal(network._VorlanTorch__weights_list, torch.tensor([[2.0], [3.0]]))
    assert network._VorlanTorch__weights_vector.numel() == 0
    assert network._VorlanTorch__output_dimensions == [1]


def test_hidden_weights_of_different_shapes():
    network = VorlanTorch()
    network._VorlanTorch__quantization = 1
    network._VorlanTorch__hidden_weights = [torch.full((2, 3), 0.25), torch.full((3, 1), 0.25)]
    network._VorlanTorch__weights_matrix = [torch.tensor([0.25])]
    standardize(network, True)
    # not rectangular: kept unrounded; the rectangular attribute is rounded
    assert network._VorlanTorch__hidden_weights == [[[0.25] * 3] * 2, [[0.25]] * 3]
    assert network._VorlanTorch__weights_matrix == [[0.2]]
    standardize(network, False)
    shapes = [tuple(t.shape) for t in network._VorlanTorch__hidden_weights]
    assert shapes == [(2, 3), (3, 1)]


def test_standardization_failure_names_for_list(capsys):
    network = VorlanTorch()
    del vars(network)["_VorlanTorch__weights_vector"]
    standardize(network, 0)
    out = capsys.readouterr().out
    assert out.startswith("ERROR in VorlanTorch.__standardizesAttributes with for_list equal to 0: ")


@pytest.mark.parametrize(
    "value, count",
    [
        ([1, 2, 3], 3), ([[1, 2], [3, 4, 5]], 2), ((1.5, True), 2), ([], 1), ([[]], 1),
        ([[[7, 8, 9, 10]]], 4), (torch.zeros(3, 5), 5), ([torch.zeros(4)], 4),
        (5, 1), ("text", 1), (None, 1), (["a", "b"], 1),
    ],
)
def test_element_count(value, count):
    assert VorlanTorch()._VorlanTorch__countElementsPerVector(input_tensor=value) == count


def test_element_count_of_a_scalar_tensor(capsys):
    assert VorlanTorch()._VorlanTorch__countElementsPerVector(torch.tensor(1.0)) == 1
    assert capsys.readouterr().out.startswith("ERROR in VorlanTorch.__countElementsPerVector: ")


@pytest.mark.parametrize(
    "value, length, expected",
    [
        ([[1, 2, 3], [4, 5, 6]], 2, [[1, 2], [4, 5]]),
        ([[1, 2, 3], [4, 5, 6]], 4, [[1, 2, 3, 0], [4, 5, 6, 0]]),
        ([[1, 2, 3], [4, 5, 6]], 3, [[1, 2, 3], [4, 5, 6]]),
        ((1, 2), 3, (1, 2, 0)),
        (((1, 2), (3, 4)), 1, ([1], [3])),
        ([], 3, [0.0, 0.0, 0.0]),
        ([[1, 2, 3]], 0, [[]]),
        ([[1, 2, 3]], -1, [[1, 2]]),
    ],
)
def test_inner_length(value, length, expected):
    result = VorlanTorch().toAdjustInnerLength(value, length)
    assert result == expected and type(result) is type(expected)


def test_inner_length_of_tensors_and_other_values():
    network = VorlanTorch()
    data = [[1, 2]]
    assert network.toAdjustInnerLength(data) is data
    padded = network.toAdjustInnerLength(torch.ones(2, 3, dtype=torch.float64), 5)
    assert padded.dtype == torch.float64 and padded[:, 3:].eq(0).all() and padded.shape == (2, 5)
    assert torch.equal(network.toAdjustInnerLength(5, 3), torch.tensor([5, 0, 0]))


def test_inner_length_failure_returns_the_converted_input(capsys):
    result = VorlanTorch().toAdjustInnerLength([[1, 2]], "x")
    assert torch.equal(result, torch.tensor([[1, 2]]))
    assert capsys.readouterr().out.startswith("ERROR in VorlanTorch.toAdjustInnerLength: ")
