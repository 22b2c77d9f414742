"""The networks built on the torch module base without calling its
constructor still show themselves."""

import pytest
import torch

from vorlan._activations import ActivationFunctions
from vorlan._vorlan_torch import VorlanTorch


@pytest.mark.parametrize("cls", [ActivationFunctions, VorlanTorch])
def test_repr_and_str_work_without_the_base_constructor(cls):
    network = cls()
    assert isinstance(network, torch.nn.Module)
    assert repr(network) == f"{cls.__name__}()" == str(network)
    assert "_modules" not in vars(network)  # nothing registered with the base

    class Derived(cls):
        pass

    assert repr(Derived()) == "Derived()"
