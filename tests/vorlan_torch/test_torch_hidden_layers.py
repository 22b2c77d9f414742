"""Hidden layers: declarations, the stack, and the same stack in training and prediction."""

import math

import pytest
import torch

from vorlan._vorlan_torch import VorlanTorch


def hidden(network, sample, activation="linear"):
    return network._VorlanTorch__applyHiddenLayers(input_vector=sample, activation_function=activation)


@pytest.mark.parametrize(
    "arguments, declaration",
    [
        ((), [1, "linear"]),
        ((0,), [1, "linear"]),
        ((-3,), [1, "linear"]),
        ((False,), [1, "linear"]),
        ((True,), [1, "linear"]),
        ((2.9,), [2, "linear"]),
        (("5",), [1, "linear"]),
        ((4, " ReLU "), [4, "relu"]),
        ((4, None), [4, "none"]),
    ],
)
def test_declarations(arguments, declaration):
    network = VorlanTorch()
    assert network.addHiddenLayer(*arguments) is True
    assert network._VorlanTorch__hidden_layers == [declaration]
    assert type(network._VorlanTorch__hidden_layers[0][0]) is int


@pytest.mark.parametrize("show_errors", [True, False])
def test_declaration_that_cannot_be_counted(capsys, show_errors):
    network = VorlanTorch(show_errors=show_errors)
    assert network.addHiddenLayer(float("nan")) is False
    assert network._VorlanTorch__hidden_layers == []
    assert capsys.readouterr().out.startswith("ERROR in VorlanTorch.addHiddenLayer: ") == show_errors


@pytest.fixture
def two_layers():
    network = VorlanTorch()
    network.addHiddenLayer(3, "relu")
    network.addHiddenLayer(2, "linear")
    torch.manual_seed(1)
    network._VorlanTorch__hidden_weights = [torch.randn(4, 3), torch.randn(3, 2)]
    network._VorlanTorch__hidden_biases = [torch.randn(3), torch.randn(2)]
    return network


def test_stack_of_two_layers(two_layers, capsys):
    (w1, w2), (b1, b2) = two_layers._VorlanTorch__hidden_weights, two_layers._VorlanTorch__hidden_biases
    sample = torch.tensor([1.0, -2.0, 0.5, 3.0])
    assert torch.allclose(hidden(two_layers, sample), torch.relu(sample @ w1 + b1) @ w2 + b2)
    # the second pass (any name but "linear") cannot multiply 2 values by a 4-row matrix
    assert hidden(two_layers, sample, "sigmoid") is sample
    assert capsys.readouterr().out.startswith("ERROR in VorlanTorch.__applyHiddenLayers: ")


def test_missing_weights_return_the_sample(two_layers, capsys):
    two_layers._VorlanTorch__hidden_weights = two_layers._VorlanTorch__hidden_weights[:1]
    sample = torch.ones(4)
    assert hidden(two_layers, sample) is sample
    assert capsys.readouterr().out.count("ERROR in VorlanTorch.__applyHiddenLayers: ") == 1


def test_no_layers_return_the_sample_itself():
    sample = torch.ones(3)
    assert hidden(VorlanTorch(), sample, "tanh") is sample


def test_second_pass_repeats_the_stack_not_the_named_activation():
    network = VorlanTorch()
    network.addHiddenLayer(1, "sigmoid")
    network._VorlanTorch__hidden_weights = [torch.tensor([[0.5]])]
    network._VorlanTorch__hidden_biases = [torch.tensor([0.25])]
    sig = lambda v: 1 / (1 + math.exp(-v))
    once = sig(2 * 0.5 + 0.25)
    assert hidden(network, torch.tensor([2.0]), "tanh").item() == pytest.approx(sig(once * 0.5 + 0.25))


X = torch.tensor([[0.5, 1.0, -1.0], [2.0, 0.0, 1.0], [1.0, 1.0, 1.0], [-1.0, 3.0, 0.5],
                  [0.0, 2.0, 2.0], [1.5, -0.5, 0.0], [3.0, 1.0, -2.0], [0.2, 0.4, 0.6]])
Y = torch.stack([X.sum(1), X[:, 0] - X[:, 2]], dim=1)


def expected_matrix(network, targets, activation=torch.tanh):
    parameters = network.getParameters()
    (weight,), (bias,) = parameters["hidden_weights"], parameters["hidden_biases"]
    features = activation(X @ torch.tensor(weight) + torch.tensor(bias))
    return features, torch.linalg.pinv(features) @ targets


def test_training_draws_layers_and_prediction_applies_the_same_stack(capsys):
    network = VorlanTorch()
    network.addHiddenLayer(5, "tanh")
    assert network.train(X.tolist(), Y.tolist(), method="pseudo-inverse") is True
    parameters = network.getParameters()
    assert torch.tensor(parameters["hidden_weights"]).shape == (1, 3, 5)
    assert torch.tensor(parameters["hidden_biases"]).shape == (1, 5)
    features, matrix = expected_matrix(network, Y)
    assert torch.allclose(torch.tensor(parameters["weights_matrix"]), matrix, atol=1e-4)
    assert torch.allclose(torch.tensor(network.predict(X.tolist())), features @ matrix, atol=1e-4)
    assert capsys.readouterr().out == ""


def test_retraining_reuses_the_drawn_layers(capsys):
    network = VorlanTorch()
    network.addHiddenLayer(5, "tanh")
    assert network.train(X.tolist(), Y.tolist(), method="pseudo-inverse") is True
    drawn = network.getParameters()["hidden_weights"]
    # the weights are in the list form now; the second training must still apply them
    assert network.train(X.tolist(), (2 * Y).tolist(), method="pseudo-inverse") is True
    assert network.getParameters()["hidden_weights"] == drawn
    _, matrix = expected_matrix(network, 2 * Y)
    assert torch.allclose(torch.tensor(network.getParameters()["weights_matrix"]), matrix, atol=1e-4)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "before",
    [
        lambda network: network.predict([[1.0, 2.0, 3.0]]),
        lambda network: network.setParameters({}),
    ],
)
def test_layers_declared_after_weights_became_empty_tensors(capsys, before):
    network = VorlanTorch(show_errors=False)
    before(network)
    assert isinstance(network._VorlanTorch__hidden_weights, torch.Tensor)
    network.addHiddenLayer(4, "relu")
    assert network.train(X.tolist(), Y.tolist(), method="pseudo-inverse") is True
    assert torch.tensor(network.getParameters()["hidden_weights"]).shape == (1, 3, 4)


def test_division_road_sums_the_hidden_values():
    network = VorlanTorch()
    network.addHiddenLayer(2, "linear")
    network.addHiddenLayer(3, "linear")
    assert network.train(X.tolist(), Y.tolist()) is True
    parameters = network.getParameters()
    w1, w2 = (torch.tensor(w) for w in parameters["hidden_weights"])
    b1, b2 = (torch.tensor(b) for b in parameters["hidden_biases"])
    sums = ((X @ w1 + b1) @ w2 + b2).sum(1, keepdim=True)
    assert torch.allclose(torch.tensor(parameters["weights_list"]), Y / sums, rtol=1e-4)
    assert torch.allclose(torch.tensor(network.predict(X.tolist())), Y, rtol=1e-4, atol=1e-5)


def test_one_dimensional_input_cannot_draw_layers(capsys):
    network = VorlanTorch()
    network.addHiddenLayer(2)
    assert network.train([torch.tensor(1.0), torch.tensor(2.0)], [[1.0], [2.0]], method="pinv") is False
    assert capsys.readouterr().out.startswith("ERROR in VorlanTorch.train: ")
