"""Construction of the one-pass layer and its private feature transforms."""

import sys

import numpy
import pytest
import torch

from vorlan import _vorlan_transformer
from vorlan._activations import ActivationFunctions
from vorlan._vorlan_transformer import VorlanTransformer, default_tensor

P = "_VorlanTransformer__"

# The instance attributes in the order the constructor creates them (`weights`
# itself is held by the module's parameter table).
ATTRIBUTES = [
    "output_dim_tuple", "activations", "hidden_layers_configuration", "hidden_weights_list", "hidden_biases_list",
    "interaction_enabled", "torch_ones", "torch_prod", "torch_cat", "selected_device", "instance_bias",
    "torch_float32", "torch_tensor_type", "torch_tensor_function", "output_dimensions_cache",
    "final_activation_for_hidden_block", "training_method", "torch_randn", "weights_list_per_sample",
    "torch_zeros_like", "torch_parameter", "torch_linalg_pinv", "torch_zeros", "torch_stack", "activation_name",
]


def private(layer, name):
    return getattr(layer, P + name)


def created(layer):
    return [name for name in vars(layer) if name.startswith(P) or name == "weights_data"]


def test_default_layer_is_a_torch_module():
    layer = VorlanTransformer()
    assert isinstance(layer, torch.nn.Module)
    assert created(layer) == [P + name for name in ATTRIBUTES] + ["weights_data", P + "input_dim"]
    assert [name for name, _ in layer.named_parameters()] == ["weights"]
    assert list(layer.state_dict()) == ["weights"]
    assert isinstance(layer.weights, torch.nn.Parameter) and layer.weights.requires_grad
    assert layer.weights.shape == (3, 1) and layer.weights.dtype == torch.get_default_dtype()
    assert private(layer, "activations") is ActivationFunctions
    assert private(layer, "torch_linalg_pinv") is torch.linalg.pinv
    assert private(layer, "training_method") == "pseudo-inverse"
    assert private(layer, "weights_list_per_sample") is None
    # The construction view is the first row only, sharing storage with the weights.
    assert layer.weights_data.shape == (1, 1)
    layer.weights.data[0, 0] = 7.0
    assert layer.weights_data.item() == 7.0


@pytest.mark.parametrize(
    "arguments, rows, columns, output_tuple, cache",
    [
        ((), 3, 1, (1,), [1]),
        ((64, 1000), 66, 1000, (1000,), [1000]),
        (((2, 3), 4), 8, 4, (4,), [4]),
        # a list is wrapped whole: its product counts, the cache keeps the list
        (([2, 3], [2, 3]), 8, 6, ([2, 3],), [[2, 3]]),
        (((), torch.Size([2, 2])), 3, 4, (2, 2), [2, 2]),
        (((2.5,), 1), 4, 1, (1,), [1]),
        (((0,), 1), 2, 1, (1,), [1]),
    ],
)
def test_weights_are_sized_by_the_flat_dimensions(arguments, rows, columns, output_tuple, cache):
    layer = VorlanTransformer(*arguments)
    assert layer.weights.shape == (rows, columns)
    assert private(layer, "output_dim_tuple") == output_tuple
    assert private(layer, "output_dimensions_cache") == cache
    # the argument itself is kept, before the tuple rule
    assert private(layer, "input_dim") == (arguments[0] if arguments else (1,))


@pytest.mark.parametrize(
    "options, interaction, bias, activation",
    [
        ({"interaction": False}, False, 0.0, "linear"),
        ({"interaction": 0.0, "bias": True}, False, 1.0, "linear"),
        ({"interaction": None, "bias": 2}, True, 2.0, "linear"),
        ({"interaction": "off", "bias": "3"}, True, 0.0, "linear"),
        ({"interaction": numpy.bool_(False), "bias": numpy.float64(4.0)}, True, 0.0, "linear"),
        ({"activation_function": "  ReLU "}, True, 0.0, "relu"),
        ({"activation_function": None}, True, 0.0, "none"),
    ],
)
def test_option_normalisation(options, interaction, bias, activation):
    layer = VorlanTransformer(2, 1, **options)
    assert private(layer, "interaction_enabled") is interaction
    held = private(layer, "instance_bias")
    assert held == bias and type(held) is float
    assert private(layer, "activation_name") == activation
    assert layer.weights.shape == (2 + (2 if interaction else 1), 1)


def test_device_comes_from_the_device_selection(device_calls):
    chosen = torch.device("cpu")
    layer = VorlanTransformer(3, 2, device=chosen)
    assert device_calls == [chosen]
    assert private(layer, "selected_device") is chosen
    assert layer.weights.device == chosen
    VorlanTransformer(device="cpu")
    assert device_calls[-1] == "cpu"
    assert layer.to("cpu") is layer and layer.eval() is layer and not layer.training


def test_instances_share_no_state():
    first, second = VorlanTransformer(4, 2), VorlanTransformer(4, 2)
    for name in ("hidden_layers_configuration", "hidden_weights_list", "hidden_biases_list",
                 "output_dimensions_cache"):
        assert private(first, name) is not private(second, name)
    assert not torch.equal(first.weights, second.weights)


@pytest.mark.parametrize("input_dim", ["ab", (-5,), [[1, 2], [3]]])
def test_unsizable_dimensions_leave_the_layer_without_weights(input_dim, errors):
    layer = VorlanTransformer(input_dim)
    (line,) = errors()
    assert line.startswith("ERROR in VorlanTransformer.__init__: ")
    assert created(layer) == [P + name for name in ATTRIBUTES]
    assert "weights" not in dict(layer.named_parameters())
    # Later calls report on the missing state and answer their fallbacks.
    batch = torch.ones(2, 1)
    assert layer(batch) is batch
    assert layer.train_layer(batch, batch) is False
    assert [line.split(":")[0] for line in errors()] == [
        "ERROR in VorlanTransformer.forward", "ERROR in VorlanTransformer.train_layer"]


def test_missing_sibling_leaves_only_the_module_base(monkeypatch, errors):
    monkeypatch.setitem(sys.modules, "vorlan._device_detection", None)
    layer = VorlanTransformer(2, 2)
    assert errors()[0].startswith("ERROR in VorlanTransformer.__init__: ")
    assert created(layer) == []
    assert isinstance(layer, torch.nn.Module) and hasattr(layer, "_parameters")
    stray = torch.ones(3)
    assert layer._VorlanTransformer__add_features(stray) is stray
    assert errors()[0].startswith("ERROR in VorlanTransformer.__add_features: ")


def test_module_globals_and_surplus_arguments():
    assert _vorlan_transformer.Module is torch.nn.Module
    assert _vorlan_transformer.global_tensor is torch.tensor
    assert default_tensor.shape == (0,)
    assert VorlanTransformer.__module__ == "vorlan._vorlan_transformer"
    with pytest.raises(TypeError):
        VorlanTransformer(1, 1, "linear", True, 0.0, None, "surplus")
    with pytest.raises(TypeError):
        VorlanTransformer(unknown=1)


# ---------------------------------------------------------------- feature transforms


@pytest.mark.parametrize(
    "interaction, batch, expected",
    [
        (True, torch.tensor([[1, 2, 3], [4, 5, 6]]), [[1, 2, 3, 6, 1], [4, 5, 6, 120, 1]]),
        (False, torch.tensor([[1, 2, 3], [4, 5, 6]]), [[1, 2, 3, 1], [4, 5, 6, 1]]),
        (True, torch.tensor([2.0, 0.5]), [[2.0, 0.5, 1.0, 1.0]]),
        # the product of an empty row is 1
        (True, default_tensor, [[1.0, 1.0]]),
        (False, default_tensor, [[1.0]]),
    ],
)
def test_added_feature_columns(interaction, batch, expected):
    layer = VorlanTransformer(interaction=interaction)
    result = layer._VorlanTransformer__add_features(batch)
    assert result.tolist() == expected
    assert result.dtype == batch.dtype


def test_added_features_refuse_three_dimensions(errors):
    layer = VorlanTransformer()
    batch = torch.ones(2, 3, 4)
    assert layer._VorlanTransformer__add_features(batch) is batch
    assert errors()[0].startswith("ERROR in VorlanTransformer.__add_features: ")


def hidden_layer_fixture(configuration):
    """A layer with two hidden layers of known weights: 3 -> 2 -> 1."""
    layer = VorlanTransformer(3, 1)
    setattr(layer, P + "hidden_layers_configuration", configuration)
    setattr(layer, P + "hidden_weights_list", [torch.tensor([[1.0, -1.0], [0.0, 1.0], [2.0, 0.0]]),
                                                 torch.tensor([[1.0], [3.0]])])
    setattr(layer, P + "hidden_biases_list", [torch.tensor([0.5, -4.0]), torch.tensor([-1.0])])
    return layer


def test_hidden_block_runs_every_layer_then_the_final_activation():
    batch = torch.tensor([[1.0, 2.0, 3.0], [0.0, 0.0, 0.0]])
    first = torch.relu(batch @ torch.tensor([[1.0, -1.0], [0.0, 1.0], [2.0, 0.0]]) + torch.tensor([0.5, -4.0]))
    second = first @ torch.tensor([[1.0], [3.0]]) - 1.0
    layer = hidden_layer_fixture([(2, "relu"), (1, "linear")])
    result = layer._VorlanTransformer__apply_hidden_layers_batch(batch, "sigmoid")
    assert torch.allclose(result, torch.sigmoid(second))
    # A name outside the activation table leaves that layer's sums as they are.
    layer = hidden_layer_fixture([(2, "no such activation"), (1, "linear")])
    unactivated = (batch @ torch.tensor([[1.0, -1.0], [0.0, 1.0], [2.0, 0.0]]) + torch.tensor([0.5, -4.0]))
    expected = unactivated @ torch.tensor([[1.0], [3.0]]) - 1.0
    assert torch.allclose(layer._VorlanTransformer__apply_hidden_layers_batch(batch), expected)


def test_hidden_block_without_layers_flattens_each_sample():
    layer = VorlanTransformer()
    block = layer._VorlanTransformer__apply_hidden_layers_batch
    assert block(torch.ones(4, 2, 3)).shape == (4, 6)
    assert block(torch.arange(5.0)).tolist() == [[0.0], [1.0], [2.0], [3.0], [4.0]]


@pytest.mark.parametrize(
    "configuration",
    [[(2, "relu", "extra"), (1, "linear")], [(2, "relu"), (1, "linear"), (1, "linear")]],
)
def test_hidden_block_failure_returns_the_input(configuration, errors):
    layer = hidden_layer_fixture(configuration)
    batch = torch.ones(2, 3)
    assert layer._VorlanTransformer__apply_hidden_layers_batch(batch) is batch
    assert errors()[0].startswith("ERROR in VorlanTransformer.__apply_hidden_layers_batch: ")


def test_activation_goes_through_the_activation_table():
    layer = VorlanTransformer()
    activate = layer._VorlanTransformer__apply_activation_function_to_tensor
    values = torch.tensor([-1.0, 0.0, 2.0])
    assert torch.equal(activate(values, " TANH "), torch.tanh(values))
    assert activate() is default_tensor
