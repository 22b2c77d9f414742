"""One-pass training of the layer and the forward pass that uses what it left."""

import pytest
import torch

from vorlan._vorlan_transformer import VorlanTransformer, default_tensor

P = "_VorlanTransformer__"


def private(layer, name):
    return getattr(layer, P + name)


def augmented(batch, interaction=True):
    columns = [batch, batch.prod(dim=1, keepdim=True)] if interaction else [batch]
    return torch.cat(columns + [torch.ones(batch.shape[0], 1)], dim=1)


@pytest.fixture
def affine():
    """Targets that an affine map of the inputs gives exactly."""
    generator = torch.Generator().manual_seed(3)
    inputs = torch.randn(12, 4, generator=generator)
    targets = inputs @ torch.randn(4, 3, generator=generator) + torch.tensor([1.0, -2.0, 0.5])
    return inputs, targets


# ---------------------------------------------------------------- pseudo-inverse


@pytest.mark.parametrize("interaction", [True, False])
def test_pseudo_inverse_fits_and_the_view_shows_every_feature_row(affine, interaction):
    inputs, targets = affine
    layer = VorlanTransformer(4, 3, interaction=interaction)
    assert layer.train_layer(inputs, targets) is True
    assert torch.allclose(layer(inputs), targets, atol=1e-4)
    # The view leaves out exactly the added rows and shares storage with the weights.
    assert layer.weights.shape == (4 + (2 if interaction else 1), 3)
    assert torch.equal(layer.weights_data, layer.weights.data[:4].T)
    layer.weights.data[3, 0] = 123.0
    assert layer.weights_data[0, 3].item() == 123.0


@pytest.mark.parametrize("interaction, rows", [(True, 2), (False, 1)])
def test_training_without_arguments_succeeds(interaction, rows):
    layer = VorlanTransformer(interaction=interaction)
    assert layer.train_layer() is True
    assert layer.weights.shape == (rows, 0)
    assert layer.weights_data.shape == (0, 0)
    assert private(layer, "output_dimensions_cache") == []
    # Weights without elements answer zeros.
    assert layer(torch.ones(3, 0)).tolist() == [0.0, 0.0, 0.0]


@pytest.mark.parametrize(
    "options, constructor_bias, bias, rate, decimals",
    [
        ({}, 0.0, 0.0, 1.0, None),
        ({}, 0.25, 0.25, 1.0, None),  # no bias given: the constructor's
        ({"bias": 1, "learning_rate": 0.5}, 9.0, 1.0, 0.5, None),
        ({"bias": "1", "learning_rate": "2"}, 9.0, 0.0, 1.0, None),
        ({"quantization": -3}, 0.0, 0.0, 1.0, 0),
        ({"quantization": True}, 0.0, 0.0, 1.0, 1),
        ({"quantization": 2.9, "bias": 0.004}, 0.0, 0.004, 1.0, 2),
        ({"quantization": "2"}, 0.0, 0.0, 1.0, None),
    ],
)
def test_pseudo_inverse_weights_formula(affine, options, constructor_bias, bias, rate, decimals):
    inputs, targets = affine
    layer = VorlanTransformer(4, 3, bias=constructor_bias)
    assert layer.train_layer(inputs, targets, **options) is True
    expected = (torch.linalg.pinv(augmented(inputs)) @ targets + bias) * rate
    if decimals is not None:
        expected = expected.round(decimals=decimals)
    assert torch.allclose(layer.weights.data, expected, atol=1e-5)


def test_parameter_object_is_kept_while_the_shape_holds(affine):
    inputs, targets = affine
    layer = VorlanTransformer(4, 3)
    first = layer.weights
    assert layer.train_layer(inputs, targets) is True
    assert layer.weights is first
    assert layer.train_layer(inputs, targets[:, :2]) is True
    assert layer.weights is not first and layer.weights.shape == (6, 2)
    assert dict(layer.named_parameters())["weights"] is layer.weights


def test_targets_of_several_dimensions_shape_the_output(affine):
    inputs, _ = affine
    targets = torch.arange(12 * 6, dtype=torch.float32).reshape(12, 2, 3) / 10
    layer = VorlanTransformer(4, 1)
    assert layer.train_layer(inputs.reshape(12, 2, 2), targets) is True
    assert private(layer, "output_dimensions_cache") == [2, 3]
    assert layer.weights.shape == (6, 6)
    assert layer(inputs[:5]).shape == (5, 2, 3)


def test_hidden_block_is_drawn_per_training_and_used_by_the_forward_pass():
    generator = torch.Generator().manual_seed(5)
    inputs, targets = torch.rand(6, 3, generator=generator), torch.rand(6, 2, generator=generator)
    layer = VorlanTransformer(3, 2)
    configuration = [(0, "tanh"), (2.7, "sigmoid"), ("12", "tanh")]
    assert layer.train_layer(inputs, targets, hidden_layers=configuration) is True
    assert private(layer, "hidden_layers_configuration") == configuration
    assert [tuple(w.shape) for w in private(layer, "hidden_weights_list")] == [(3, 1), (1, 2), (2, 12)]
    assert [tuple(b.shape) for b in private(layer, "hidden_biases_list")] == [(1,), (2,), (12,)]
    first_draw = private(layer, "hidden_weights_list")[2]
    # 12 hidden features and 6 samples: the solve interpolates, and the forward
    # pass must run the very same block to give the targets back.
    assert layer.train_layer(inputs, targets, hidden_layers=[(12, "tanh")]) is True
    assert not torch.equal(private(layer, "hidden_weights_list")[0], first_draw[:3])
    assert torch.allclose(layer(inputs), targets, atol=1e-3)
    # A training without hidden layers drops the block.
    assert layer.train_layer(inputs, targets) is True
    assert private(layer, "hidden_layers_configuration") == [] and private(layer, "hidden_weights_list") == []


# ---------------------------------------------------------------- division


def test_division_gives_the_targets_back_and_reuses_vectors_cyclically():
    inputs = torch.tensor([[1.0, 2.0], [3.0, -1.0], [0.5, 0.5]])
    targets = torch.tensor([[3.0, 6.0], [4.0, 2.0], [1.0, -1.0]])
    layer = VorlanTransformer(2, 2)
    assert layer.train_layer(inputs, targets, method=" DIVISION ") is True
    assert private(layer, "training_method") == "division"
    assert torch.allclose(layer(inputs), targets)
    # Row 3 uses the vector of training sample 0: sum 4 times targets[0] / 3.
    longer = torch.cat([inputs, torch.tensor([[2.0, 2.0]])])
    assert torch.allclose(layer(longer)[3], torch.tensor([4.0, 8.0]))
    assert layer.weights.shape == (4, 2)  # the weight parameter is not touched


def test_division_options_and_zero_sums():
    inputs = torch.tensor([[1.0, -1.0], [2.0, 2.0]])
    targets = torch.tensor([[5.0], [1.0]])
    layer = VorlanTransformer(2, 1)
    assert layer.train_layer(inputs, targets, method="division", bias=0.5, learning_rate=2, quantization=1) is True
    vectors = private(layer, "weights_list_per_sample")
    # a sample summing to 0 keeps bias x learning rate; 1/4 + 0.5 -> 0.75 * 2 -> 1.5
    assert [v.tolist() for v in vectors] == [[1.0], [1.5]]


def test_unknown_method_is_stored_and_answers_zeros_without_activation(affine):
    inputs, targets = affine
    layer = VorlanTransformer(4, 3, activation_function="sigmoid")
    assert layer.train_layer(inputs, targets, method="Gradient") is True
    assert private(layer, "training_method") == "gradient"
    assert layer(inputs).tolist() == [[0.0] * 3] * 12


# ---------------------------------------------------------------- failures


@pytest.mark.parametrize(
    "method, targets, kept",
    [
        ("pseudo-inverse", torch.ones(2, 3), None),
        ("division", torch.ones(2, 3), 2),
        # a one-dimensional target is a single row
        ("division", torch.ones(3), 1),
    ],
)
def test_rows_without_targets_fail(affine, errors, method, targets, kept):
    inputs, _ = affine
    layer = VorlanTransformer(4, 3)
    assert layer.train_layer(inputs[:4], targets, method=method) is False
    assert errors()[0].startswith("ERROR in VorlanTransformer.train_layer: ")
    vectors = private(layer, "weights_list_per_sample")
    assert (vectors is None) if kept is None else len(vectors) == kept


@pytest.mark.parametrize("x", [torch.nn.Parameter(torch.ones(2, 4)), "text", 5])
def test_non_tensor_inputs_become_the_empty_tensor(x):
    layer = VorlanTransformer(0, 1)
    assert layer.train_layer(x, torch.ones(1, 1)) is True
    # trained as one empty row: only the added columns carry the target
    assert layer.weights.shape == (2, 1)
    assert torch.allclose(layer(default_tensor), torch.ones(1, 1))


def test_unfit_hidden_entry_leaves_the_new_configuration(affine):
    inputs, targets = affine
    layer = VorlanTransformer(4, 3)
    assert layer.train_layer(inputs, targets, hidden_layers=[(3, "relu"), (2,)]) is False
    assert private(layer, "hidden_layers_configuration") == [(3, "relu"), (2,)]
    assert len(private(layer, "hidden_weights_list")) == 1


# ---------------------------------------------------------------- forward pass


def test_untrained_forward_uses_the_random_weights():
    layer = VorlanTransformer(3, 2, activation_function="tanh")
    batch = torch.tensor([[1, 2, 3], [0, -1, 4]])
    expected = torch.tanh(augmented(batch.float()) @ layer.weights)
    result = layer(batch)
    assert result.dtype == torch.float32 and torch.allclose(result, expected)
    assert torch.allclose(layer(batch.tolist()), expected)


@pytest.mark.parametrize(
    "output_dim, targets, batch, shape",
    [
        (1, None, torch.ones(3), (1, 1)),  # one-dimensional input: one sample
        (2, torch.ones(4, 2), torch.ones(5, 2, 1), (5, 2)),  # samples flattened
        (1, torch.tensor([2.0]), torch.ones(3, 2), (3,)),  # one-dimensional target: a bare 1 is dropped
        (1, torch.ones(1, 3), torch.ones(2, 2), (2, 3)),  # no cache, several outputs
    ],
)
def test_output_shapes(output_dim, targets, batch, shape):
    features = 3 if targets is None else 2
    layer = VorlanTransformer(features, output_dim)
    if targets is not None:
        samples = 1 if targets.dim() == 1 else targets.shape[0]
        assert layer.train_layer(torch.rand(samples, 2), targets) is True
    assert layer(batch).shape == shape


def test_unfitting_cache_leaves_the_result_unshaped_without_report(errors):
    layer = VorlanTransformer(2, 3)
    setattr(layer, P + "output_dimensions_cache", [7])
    assert layer(torch.ones(4, 2)).shape == (4, 3)
    assert errors() == []


def test_division_layer_without_vectors_answers_zeros():
    layer = VorlanTransformer(2, 2)
    setattr(layer, P + "training_method", "division")
    assert layer(torch.ones(3, 2)).tolist() == [[0.0, 0.0]] * 3


@pytest.mark.parametrize("batch", [torch.ones(2, 5), torch.tensor(1.0), torch.ones(2, 5, dtype=torch.int64)])
def test_forward_failure_returns_the_callers_tensor(batch, errors):
    layer = VorlanTransformer(3, 2)
    assert layer(batch) is batch
    assert errors()[0].startswith("ERROR in VorlanTransformer.forward: ")


def test_forward_failure_on_a_list_returns_the_tensor_made_of_it(errors):
    layer = VorlanTransformer(3, 2)
    result = layer([[1.0, 2.0]])
    assert isinstance(result, torch.Tensor) and result.tolist() == [[1.0, 2.0]]
    assert layer() is default_tensor
    assert len(errors()) == 2
    ragged = [[1.0], [1.0, 2.0]]
    assert layer(ragged) is ragged


def test_gradients_reach_the_weights_and_the_input():
    layer = VorlanTransformer(3, 2)
    batch = torch.tensor([[1.0, 2.0, 0.5], [0.0, 1.0, -1.0]], requires_grad=True)
    layer(batch).sum().backward()
    assert torch.allclose(layer.weights.grad, augmented(batch.detach()).T @ torch.ones(2, 2))
    assert batch.grad is not None and batch.grad.shape == (2, 3)
