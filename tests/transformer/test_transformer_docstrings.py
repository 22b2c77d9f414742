"""The layer and the language model carry no documentation of their own
beyond the module text: the classes and their methods have none."""

import pytest

from vorlan import _transformer_vorlan, _vorlan_transformer


@pytest.mark.parametrize(
    "module, name, methods",
    [
        (_vorlan_transformer, "VorlanTransformer",
         ["__init__", "_VorlanTransformer__apply_activation_function_to_tensor",
          "_VorlanTransformer__apply_hidden_layers_batch", "_VorlanTransformer__add_features", "train_layer", "forward"]),
        (_transformer_vorlan, "TransformerVorlan", ["__init__", "forward"]),
    ],
)
def test_classes_and_methods_have_no_docstring(module, name, methods):
    cls = getattr(module, name)
    assert module.__doc__
    assert cls.__doc__ is None
    assert [method for method in vars(cls) if callable(vars(cls)[method])] == methods
    assert [getattr(cls, method).__doc__ for method in methods] == [None] * len(methods)


def test_module_text_is_the_kits_architecture_text():
    from vorlan import _activations, _vorlan_torch

    assert _vorlan_transformer.__doc__ == _transformer_vorlan.__doc__ == _vorlan_torch.__doc__ == _activations.__doc__
    text = _vorlan_transformer.__doc__
    assert "single pass" in text and "gradient descent" in text and "transformer language models" in text
    assert all(device in text for device in ("CPU", "GPU", "TPU", "MPS"))
