"""Training walks its hidden-layer configuration as the host's own loop would,
even when converting an entry runs code that changes the list."""

import pytest
import torch

from vorlan._vorlan_transformer import VorlanTransformer

P = "_VorlanTransformer__"


class Count:
    """A neuron count whose integer conversion rewrites the stored configuration."""

    def __init__(self, layer, rewrite):
        self.layer, self.rewrite = layer, rewrite

    def __int__(self):
        self.rewrite(getattr(self.layer, P + "hidden_layers_configuration"))
        return 2


@pytest.mark.parametrize(
    "rewrite, layers",
    [
        (lambda configuration: configuration.clear(), 1),  # the walk ends with the emptied list
        (lambda configuration: configuration.extend([(1, "relu")] * 300), 302),  # grown: every entry is walked
    ],
)
def test_configuration_changed_during_the_walk(rewrite, layers):
    layer = VorlanTransformer(4, 3)
    inputs, targets = torch.randn(8, 4), torch.randn(8, 3)
    assert layer.train_layer(inputs, targets, hidden_layers=[(Count(layer, rewrite), "tanh"), (3, "relu")]) is True
    weights = getattr(layer, P + "hidden_weights_list")
    assert len(weights) == layers
    assert weights[0].shape == (4, 2)
    assert len(getattr(layer, P + "hidden_biases_list")) == layers
