import warnings

import pytest

from vorlan._vorlan_torch import VorlanTorch


@pytest.fixture(autouse=True)
def isolated_process_settings(monkeypatch):
    """Every construction silences warnings and sets an environment variable;
    keep both inside the test."""
    monkeypatch.setenv("PYTORCH_ENABLE_MPS_FALLBACK", "unset by the test")
    with warnings.catch_warnings():
        yield


@pytest.fixture
def net():
    """A new network on the CPU; keyword arguments go to the constructor."""

    def make(**kwargs):
        return VorlanTorch(**kwargs)

    return make

