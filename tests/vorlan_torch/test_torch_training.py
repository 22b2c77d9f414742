"""The three training roads on data whose weights can be worked out by hand."""

import numpy
import pytest
import torch

from vorlan._vorlan_torch import VorlanTorch


def parameters(network):
    return network.getParameters()


@pytest.mark.parametrize(
    "inputs, outputs, options, weights",
    [
        # flat lists become one-element rows: output / input per sample
        ([1, 2, 3], [2, 4, 6], {}, [[2.0], [2.0], [2.0]]),
        ([[1, 1], [2, 2]], [[4], [8]], {}, [[2.0], [2.0]]),
        ([[1, 1], [2, 2]], [[4], [8]], {"bias": 1, "learning_rate": 0.5}, [[1.5], [1.5]]),
        # a sample summing to 0 gets zeros, without bias
        ([[1, -1], [2, 2]], [[5], [8]], {"bias": 1}, [[0.0], [3.0]]),
        ([[3]], [[2]], {"quantization": 2}, [[0.67]]),
        # rounding after bias on this road: 0.24 + 0.02 -> 0.3
        ([[1]], [[0.24]], {"bias": 0.02, "quantization": 1}, [[0.3]]),
        # fewer input samples than outputs: the surplus is ignored
        ([[1], [2]], [[3], [4], [5]], {}, [[3.0], [2.0]]),
        # a tensor given directly is its rows, as its nested-list form is
        (torch.tensor([[1.0, 2.0], [3.0, 4.0]]), [[3.0], [14.0]], {}, [[1.0], [2.0]]),
        ([[2, 2]], [[[1, 2], [3, 4]]], {}, [[[0.25, 0.5], [0.75, 1.0]]]),
    ],
)
def test_division_road(inputs, outputs, options, weights):
    network = VorlanTorch()
    assert network.train(inputs, outputs, **options) is True
    state = parameters(network)
    assert state["method"] == "division"
    assert numpy.array(state["weights_list"]).shape == numpy.array(weights).shape
    assert numpy.allclose(state["weights_list"], weights, rtol=1e-6, atol=0)


def test_division_road_state():
    network = VorlanTorch()
    assert network.train([[1, 2]], [[[1, 2, 3]]], activation_function=" Tanh ") is True
    state = parameters(network)
    assert state["output_dimensions"] == [1, 3]
    assert state["activation_function"] == "tanh"
    assert (state["one_dimensional_input"], state["one_dimensional_output"]) == (0, 0)


@pytest.mark.parametrize(
    "quantization, stored",
    [(None, None), (False, 0), (True, 1), (2.7, 2), (-1, 0), ("2", None), (3, 3)],
)
def test_quantization_normalisation(quantization, stored):
    network = VorlanTorch()
    assert network.train([[1]], [[1]], quantization=quantization) is True
    held = network._VorlanTorch__quantization
    assert held == stored and type(held) is type(stored)


def test_pseudo_inverse_road():
    inputs = [[1.0, 0.0, 2.0], [0.0, 1.0, 1.0], [1.0, 1.0, 0.0], [2.0, 1.0, 1.0]]
    matrix = [[1.0, -1.0], [2.0, 0.5], [0.0, 3.0]]
    outputs = (torch.tensor(inputs) @ torch.tensor(matrix)).tolist()
    network = VorlanTorch()
    assert network.train(inputs, outputs, method=" Pseudo-Inverse ", activation_function="ReLU") is True
    state = parameters(network)
    assert state["method"] == "pseudo-inverse" and state["activation_function"] == "relu"
    assert numpy.allclose(state["weights_matrix"], matrix, atol=1e-5)
    assert state["vector_length"] == 3 and state["output_dimensions"] == [2]
    assert numpy.allclose(network.predict(inputs, decimal_places=4), outputs, atol=1e-3)


def test_pseudo_inverse_rounds_before_bias():
    network = VorlanTorch()
    assert network.train([[1]], [[0.24]], bias=0.02, quantization=1, method="pseudo-inverse") is True
    # 0.24 -> 0.2, plus bias 0.22, rounded again in the list form -> 0.2
    assert parameters(network)["weights_matrix"] == [[0.2]]
    assert network.train([[1.0]], [[0.24]], bias=0.02, learning_rate=2, quantization=1, method="pinv") is True
    assert parameters(network)["method"] == "pinv"
    assert parameters(network)["weights_matrix"] == [[0.4]]


@pytest.mark.parametrize("method", ["pinv", "pseudo-inverse"])
@pytest.mark.parametrize("hidden_layers", [0, 1])
def test_whole_number_data_train_on_every_road(capsys, method, hidden_layers):
    # integer samples meet float32 weights: they are promoted, not dropped
    inputs, outputs = [[1, 2], [3, 4], [5, 7]], [[3], [7], [12]]
    network = VorlanTorch()
    for _ in range(hidden_layers):
        network.addHiddenLayer(num_neurons=2)
    assert network.train(inputs, outputs, method=method) is True
    answers = network.predict(inputs, decimal_places=3)
    assert answers == network.predict([[float(v) for v in row] for row in inputs], decimal_places=3)
    if not hidden_layers:  # an exact linear map without bias
        assert numpy.allclose(answers, outputs, atol=1e-2)
    assert capsys.readouterr().out == ""


def test_whole_number_flat_data_go_through_the_hidden_layer(capsys):
    network = VorlanTorch()
    network.addHiddenLayer()
    assert network.train([1, 2, 3], [2, 4, 6]) is True
    assert capsys.readouterr().out == ""
    (weight,), (bias,) = network.getParameters()["hidden_weights"], network.getParameters()["hidden_biases"]
    # division road: each stored weight is the target over the hidden output of its sample
    expected = [[t / (x * weight[0][0] + bias[0])] for x, t in ((1, 2), (2, 4), (3, 6))]
    assert numpy.allclose(network.getParameters()["weights_list"], expected, rtol=1e-4)
    assert network.predict([1, 2, 3], decimal_places=3) == pytest.approx([2.0, 4.0, 6.0], abs=1e-2)


def test_element_wise_road():
    inputs = [numpy.float64(2), numpy.float64(0), numpy.float64(4)]
    outputs = [numpy.float64(6), numpy.float64(5), numpy.float64(2)]
    network = VorlanTorch()
    assert network.train(inputs, outputs, bias=1, learning_rate=2) is True
    state = parameters(network)
    assert state["method"] == "division_1d"
    assert state["weights_vector"] == [8.0, 2.0, 3.0]
    assert (state["one_dimensional_input"], state["one_dimensional_output"]) == (0, 0)
    assert network.predict([1.0, 2.0, 0.5]) == [8.0, 4.0, 1.5]


def test_empty_data_takes_the_element_wise_road():
    network = VorlanTorch()
    assert network.train() is True
    assert parameters(network)["method"] == "division_1d"
    assert parameters(network)["weights_vector"] == []


@pytest.mark.parametrize("show_errors", [True, False])
def test_failed_training_keeps_what_was_set(capsys, show_errors):
    network = VorlanTorch(show_errors=show_errors)
    assert network.train([[1], [2], [3]], [[1], [2]], quantization=2) is False
    assert network._VorlanTorch__quantization == 2
    assert network._VorlanTorch__method == "division"
    assert network._VorlanTorch__weights_list == []
    assert capsys.readouterr().out.startswith("ERROR in VorlanTorch.train: ") == show_errors


def test_sequences_of_different_length_fail_on_the_element_wise_road(capsys):
    network = VorlanTorch()
    assert network.train([numpy.int64(1), numpy.int64(2)], [numpy.int64(1)]) is False
    assert "ERROR in VorlanTorch.train: " in capsys.readouterr().out


@pytest.mark.parametrize("progress, shown", [(1, True), (2.5, True), (True, True), ("yes", False), (0, False)])
@pytest.mark.parametrize("method", ["division", "pseudo-inverse"])
def test_progress_bar(capsys, progress, shown, method):
    network = VorlanTorch()
    network.addHiddenLayer(2)
    assert network.train([[1.0, 2.0], [2.0, 1.0]], [[1.0], [2.0]], method=method, progress=progress) is True
    assert ("Training model" in capsys.readouterr().err) == shown


def test_rows_as_tensors():
    rows = torch.tensor([[1.0, 0.0, 2.0], [0.0, 1.0, 1.0], [1.0, 1.0, 0.0], [2.0, 1.0, 1.0]])
    network = VorlanTorch()
    assert network.train(list(rows), list(rows[:, :2] * 2), method="pseudo-inverse") is True
    assert numpy.allclose(network.predict(list(rows), decimal_places=3), (rows[:, :2] * 2).tolist(), atol=1e-2)


def test_each_training_sets_the_flat_flags_from_its_own_data():
    network = VorlanTorch()
    assert network.train([1, 2, 3], [2, 4, 6]) is True
    assert network.predict([4]) == [8.0]
    assert network.train([[1, 1], [2, 2]], [[4], [8]]) is True
    state = parameters(network)
    assert (state["one_dimensional_input"], state["one_dimensional_output"]) == (0, 0)
    assert network.predict([[3, 3]]) == [[12.0]]
    assert network.train([[1, 1]], [3]) is True
    assert (parameters(network)["one_dimensional_input"], parameters(network)["one_dimensional_output"]) == (0, 1)


@pytest.mark.parametrize("road", ["division", "pseudo-inverse"])
def test_float64_rows_go_through_the_float32_hidden_stack(capsys, road):
    rows = [numpy.array([1.0, 2.0]), numpy.array([3.0, 5.0]), numpy.array([4.0, 1.0])]
    targets = [[3.0], [8.0], [5.0]]
    network = VorlanTorch()
    network.addHiddenLayer(num_neurons=3)
    assert network.train(rows, targets, method=road) is True
    assert len(network.predict(rows, decimal_places=3)) == 3
    assert capsys.readouterr().out == ""
