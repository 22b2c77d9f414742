"""Prediction on the three roads, rounding, and the inner-length retry."""

import numpy
import pytest
import torch

from vorlan._vorlan_torch import VorlanTorch


@pytest.fixture
def flat():
    """Trained on flat lists: each sample's weight is 2."""
    network = VorlanTorch()
    assert network.train([1, 2, 3], [2, 4, 6]) is True
    return network


@pytest.fixture
def three_values():
    """Pseudo-inverse road with three values per input sample."""
    network = VorlanTorch()
    inputs = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    assert network.train(inputs, [[1.0], [2.0], [4.0]], method="pseudo-inverse") is True
    return network


def test_flat_network_answers_flat(flat):
    assert flat.predict([4, 5]) == [8.0, 10.0]
    # positions beyond the three trained samples start again from the first
    flat._VorlanTorch__weights_list = torch.tensor([[1.0], [2.0], [3.0]])
    assert flat.predict([1, 1, 1, 1, 1]) == [1.0, 2.0, 3.0, 1.0, 2.0]


@pytest.mark.parametrize(
    "decimal_places, expected",
    [(None, 0.33333333), (8, 0.33333333), (2.9, 0.33), (True, 0.3), (False, 0), (0, 0), (-3, 0), ("2", 0.33333333)],
)
def test_decimal_places(decimal_places, expected):
    network = VorlanTorch(dtype=torch.float64)
    assert network.train([3], [1]) is True
    result = network.predict([1], decimal_places)
    assert result == [expected] and type(result[0]) is type(expected)


def test_zero_decimal_places_round_half_to_even():
    network = VorlanTorch()
    network.train([2], [1])
    assert network.predict([5, 7, 3], decimal_places=0) == [2, 4, 2]


def test_matrix_road_shapes_each_output_sample():
    network = VorlanTorch()
    inputs = [[1.0, 0.0], [0.0, 1.0]]
    outputs = [[[1.0, 2.0], [3.0, 4.0]], [[5.0, 6.0], [7.0, 8.0]]]
    assert network.train(inputs, outputs, method="pseudo-inverse") is True
    assert network.predict([[1.0, 1.0]], decimal_places=3) == [[[6.0, 8.0], [10.0, 12.0]]]


def test_retry_fits_the_input_to_the_trained_length(three_values, capsys):
    assert three_values.predict([[1, 2]], 3) == [[5.0]]          # padded to [1, 2, 0]
    assert three_values.predict([[1, 2]], 3) == [[5.0]]          # the same answer every time
    assert three_values.predict([[1, 1, 1, 1]], 3) == [[7.0]]    # cut to [1, 1, 1]
    assert capsys.readouterr().out == ""
    assert three_values._VorlanTorch__second_prediction is False


@pytest.mark.parametrize("show_errors", [True, False])
def test_untrained_network_reports_once_per_call(capsys, show_errors):
    network = VorlanTorch(show_errors=show_errors)
    for _ in range(2):
        assert network.predict([[1, 2]]) == []
        out = capsys.readouterr().out
        assert out.count("ERROR in VorlanTorch.predict: ") == (1 if show_errors else 0)
        assert out.count("\n") == (1 if show_errors else 0)


def test_retry_failure_reports_once(three_values, capsys):
    # the adjusted input still cannot be converted: one report, an empty answer
    assert three_values.predict([["a", "b"]]) == []
    assert capsys.readouterr().out.count("ERROR in VorlanTorch.predict: ") == 1
    assert three_values.predict([[1, 2]], 3) == [[5.0]]


@pytest.mark.parametrize("method", ["division", "pseudo-inverse"])
def test_empty_input_gives_an_empty_answer(capsys, method):
    network = VorlanTorch()
    network.train([[1.0, 2.0]], [[1.0]], method=method)
    assert network.predict() == [] and network.predict([]) == []
    assert capsys.readouterr().out == ""


def test_element_wise_road_with_flat_outputs_fails(capsys):
    network = VorlanTorch()
    network._VorlanTorch__method = "division_1d"
    network._VorlanTorch__weights_vector = [2.0]
    assert network.predict(3.0) == [6.0]
    network._VorlanTorch__one_dimensional_output = 1
    assert network.predict(3.0) == []
    assert "ERROR in VorlanTorch.predict: " in capsys.readouterr().out


def test_weights_are_tensors_after_prediction_and_lists_after_training(flat):
    flat.predict([1])
    assert isinstance(flat.getParameters()["weights_list"], torch.Tensor)
    flat.train([1, 2], [3, 4])
    assert flat.getParameters()["weights_list"] == [[3.0], [2.0]]


def test_hidden_stack_with_integer_answers():
    network = VorlanTorch()
    network.addHiddenLayer(3, "relu")
    inputs = numpy.random.default_rng(0).uniform(0.5, 1.5, size=(6, 2)).tolist()
    outputs = [[2 * a + b] for a, b in inputs]
    assert network.train(inputs, outputs) is True
    answers = network.predict(inputs, decimal_places=0)
    assert all(type(row[0]) is int for row in answers)
    assert answers == [[round(row[0])] for row in network.predict(inputs)]
