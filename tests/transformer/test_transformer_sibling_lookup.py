"""The constructors look their sibling classes up as the host's import does: an
interrupt raised by the lookup reaches the caller, only a missing name is the
import failure that the error report takes."""

import sys
import types

import pytest

from vorlan._transformer_vorlan import TransformerVorlan
from vorlan._vorlan_transformer import VorlanTransformer


def raising_module(error):
    module = types.ModuleType("vorlan._device_detection")

    def lookup(name):
        if name == "DeviceDetection":
            raise error
        raise AttributeError(name)

    module.__getattr__ = lookup
    return module


@pytest.mark.parametrize("cls", [VorlanTransformer, TransformerVorlan])
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupt_in_the_sibling_lookup_reaches_the_caller(monkeypatch, cls, error):
    monkeypatch.setitem(sys.modules, "vorlan._device_detection", raising_module(error))
    with pytest.raises(error):
        cls()


@pytest.mark.parametrize("cls", [VorlanTransformer, TransformerVorlan])
def test_missing_sibling_class_is_reported(monkeypatch, cls, errors):
    monkeypatch.setitem(sys.modules, "vorlan._device_detection", raising_module(AttributeError("gone")))
    cls()
    assert any("cannot import name 'DeviceDetection'" in line for line in errors())
