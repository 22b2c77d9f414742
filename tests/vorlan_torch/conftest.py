import pytest

from vorlan._vorlan_torch import VorlanTorch


@pytest.fixture
def net():
    """A new network on the CPU; keyword arguments go to the constructor."""

    def make(**kwargs):
        return VorlanTorch(**kwargs)

    return make

