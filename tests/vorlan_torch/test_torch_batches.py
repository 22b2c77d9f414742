"""Tensors and arrays as batches of rows, rounding bounds and whole-number networks."""

import numpy
import pytest
import torch

from vorlan._vorlan_torch import VorlanTorch

METHODS = ["division", "pseudo-inverse", "pinv"]


def batch(samples=12, width=3, outputs=2, seed=0):
    generator = torch.Generator().manual_seed(seed)
    inputs = torch.randn(samples, width, generator=generator, dtype=torch.float64)
    return inputs, inputs @ torch.randn(width, outputs, generator=generator, dtype=torch.float64)


def trained(inputs, outputs, layers=(), seed=0, **options):
    network = VorlanTorch()
    for neurons in layers:
        network.addHiddenLayer(neurons, "tanh")
    torch.manual_seed(seed)  # hidden weights are drawn from the global state
    assert network.train(inputs, outputs, **options) is True
    return network


FORMS = {
    "tensor": lambda value: value,
    "array": lambda value: value.numpy(),
    "float32 tensor": lambda value: value.float(),
    "list": lambda value: value.tolist(),
}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("layers", [(), (5,)])
@pytest.mark.parametrize("input_form, output_form", [
    ("tensor", "tensor"), ("array", "array"), ("list", "tensor"), ("tensor", "list"), ("float32 tensor", "array"),
])
def test_batch_trains_and_predicts_as_its_nested_lists(method, layers, input_form, output_form):
    inputs, outputs = batch()
    reference = trained(inputs.tolist(), outputs.tolist(), layers, method=method)
    network = trained(FORMS[input_form](inputs), FORMS[output_form](outputs), layers, method=method)
    expected, got = reference.getParameters(), network.getParameters()
    for key in ("weights_list", "weights_matrix", "output_dimensions", "vector_length", "one_dimensional_input"):
        assert got[key] == expected[key]
    new = inputs[:4] * 2
    assert network.predict(FORMS[input_form](new)) == reference.predict(new.tolist())
    assert len(network.predict(new)) == 4


def test_batch_weight_matrix_grows_with_the_width_not_the_samples():
    inputs = torch.randn(1000, 20)
    network = trained(inputs, inputs @ torch.ones(20, 1), method="pseudo-inverse")
    assert numpy.array(network.getParameters()["weights_matrix"]).shape == (20, 1)


@pytest.mark.parametrize("form", ["tensor", "array"])
def test_flat_batch_is_a_flat_list(form):
    inputs, outputs = torch.tensor([1.0, 2.0, 3.0]), torch.tensor([2.0, 4.0, 6.0])
    network = trained(FORMS[form](inputs), FORMS[form](outputs))
    assert network.getParameters()["weights_list"] == [[2.0], [2.0], [2.0]]
    assert network._VorlanTorch__one_dimensional_input == 1
    assert network.predict(FORMS[form](torch.tensor([4.0, 5.0]))) == [8.0, 10.0]


def test_whole_number_and_three_dimensional_batches():
    inputs = torch.arange(1, 13).reshape(3, 2, 2)  # int64, two values per row of a sample
    outputs = torch.arange(3).reshape(3, 1) + 1
    reference = trained(inputs.tolist(), outputs.tolist())
    network = trained(inputs, outputs)
    assert network.getParameters()["weights_list"] == reference.getParameters()["weights_list"]
    assert network.predict(inputs.to(torch.int32)) == reference.predict(inputs.tolist())


def test_list_of_tensors_stays_a_list_of_samples():
    rows = [torch.tensor([1.0, 1.0]), torch.tensor([2.0, 2.0])]
    network = trained(rows, [[4.0], [8.0]])
    assert network.getParameters()["weights_list"] == [[2.0], [2.0]]


def test_empty_batch_is_an_empty_list():
    network = trained(torch.empty(0, 3), torch.empty(0, 1))
    assert network._VorlanTorch__method == "division_1d"
    assert network.predict(torch.empty(0, 3)) == []


# Rounding: huge or unrepresentable decimal counts leave the values unrounded.
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("quantization", [39, 308, 400, 2**63, 10**30])
def test_quantization_beyond_the_type_keeps_weights_finite(method, quantization):
    inputs, outputs = [[1.0, 2.0], [3.0, 5.0]], [[1.0 / 3.0], [7.0]]
    reference = trained(inputs, outputs, method=method)
    network = trained(inputs, outputs, method=method, quantization=quantization)
    weights = network.getParameters()["weights_list" if method == "division" else "weights_matrix"]
    assert numpy.isfinite(weights).all()
    expected = reference.getParameters()["weights_list" if method == "division" else "weights_matrix"]
    assert numpy.allclose(weights, expected, rtol=1e-6)


def test_flat_division_rounding_beyond_the_type():
    network = VorlanTorch()
    values = [numpy.float64(1.0), numpy.float64(3.0)]
    assert network.train(values, [numpy.float64(5.0), numpy.float64(1.0)], quantization=2**63) is True
    assert network._VorlanTorch__method == "division_1d"
    assert numpy.allclose(network.getParameters()["weights_vector"], [5.0, 1.0 / 3.0])


@pytest.mark.parametrize("decimal_places", [308, 309, 400, 2**70])
def test_prediction_with_too_many_decimals_is_unrounded(decimal_places):
    network = trained([[1.0], [3.0]], [[5.0], [15.0]], method="pseudo-inverse")
    answer = network.predict([[1.0], [0.5], [7.0]], decimal_places=decimal_places)
    assert numpy.isfinite(answer).all()
    assert numpy.allclose(answer, [[5.0], [2.5], [35.0]], rtol=1e-6, atol=0)


def test_float32_rounding_that_would_overflow_keeps_the_value():
    network = trained([[1.0], [2.0]], [[5.0], [10.0]], method="pinv", quantization=38)
    assert numpy.allclose(network.getParameters()["weights_matrix"], [[5.0]])


# Whole-number networks: computing in floats would store weights the type truncates.
@pytest.mark.parametrize("method", ["pinv", "pseudo-inverse", "other"])
def test_whole_number_network_reports_instead_of_truncating(method, capsys):
    network = VorlanTorch(dtype=torch.int64)
    assert network.train([[1, 2], [3, 4]], [[1], [2]], method=method) is False
    assert "ERROR in VorlanTorch.train: " in capsys.readouterr().out


@pytest.mark.parametrize("dtype", [None, torch.float64])
def test_floating_network_still_solves_whole_number_data(dtype):
    network = VorlanTorch(dtype=dtype)
    assert network.train([[1, 0], [0, 1], [1, 1]], [[2], [3], [5]], method="pinv") is True
    assert network.predict([[2, 1]], decimal_places=4) == [[7.0]]
