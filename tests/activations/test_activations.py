"""The activation table: names and aliases to torch functions."""

import pytest
import torch
import torch.nn.functional as F

import vorlan._activations as activations
from vorlan._activations import ActivationFunctions

X = torch.tensor([[-2.0, -0.5, 0.0], [0.5, 1.5, 3.0]])

TABLE = [
    ("sigmoid", F.sigmoid),
    ("hard_sigmoid", F.hardsigmoid),
    ("hardsigmoid", F.hardsigmoid),
    (" Hard_Sigmoid ", F.hardsigmoid),
    ("tanh", F.tanh),
    (" ReLU ", F.relu),
    ("leaky_relu", F.leaky_relu),
    ("LeakyReLU", F.leaky_relu),
    ("softmax", lambda t: F.softmax(t, dim=-1)),
    ("softplus", F.softplus),
    ("elu", F.elu),
    ("silu", F.silu),
    ("SWISH", F.silu),
    ("gelu", F.gelu),
    ("selu", F.selu),
    ("\tMish\n", F.mish),
]


@pytest.fixture
def table():
    return ActivationFunctions()


@pytest.mark.parametrize("name, function", TABLE)
def test_every_name_and_alias(table, capsys, name, function):
    assert torch.equal(table.apply(X, name), function(X))
    assert table.apply(input_tensor=X, activation_function_name=name).shape == X.shape
    assert capsys.readouterr().out == ""


def test_softmax_normalises_the_last_dimension(table):
    rows = table.apply(X, "softmax").sum(dim=-1)
    assert torch.allclose(rows, torch.ones(2))


@pytest.mark.parametrize("name", ["linear", "", "identity", None, "re lu", 3])
def test_names_without_a_function_return_the_input_itself(table, capsys, name):
    assert table.apply(X, name) is X
    assert capsys.readouterr().out == ""


def test_defaults_return_the_module_tensor(table):
    assert table.apply() is activations.default_tensor
    assert activations.default_tensor.numel() == 0


def test_module_globals_and_class():
    names = [n for n in vars(activations) if not n.startswith("__")]
    assert names == ["Module", "global_tensor", "default_tensor", "ActivationFunctions"]
    assert activations.Module is torch.nn.Module and activations.global_tensor is torch.tensor
    table = ActivationFunctions()
    assert isinstance(table, torch.nn.Module)
    assert list(vars(table)) == [
        f"_ActivationFunctions__torch_{n}"
        for n in ("sigmoid", "hard_sigmoid", "tanh", "relu", "leaky_relu", "softmax",
                  "softplus", "elu", "silu", "gelu", "selu", "mish")
    ]
    assert activations.__doc__


def test_rejected_input_is_reported_and_returned(table, capsys):
    text = "not a tensor"
    assert table.apply(text, "relu") is text
    out = capsys.readouterr().out
    assert out.startswith("ERROR in ActivationFunctions.apply: ") and out.count("\n") == 1
    assert table.apply(text, "linear") is text
    assert capsys.readouterr().out == ""


def test_name_whose_text_fails(table, capsys):
    class NoText:
        def __str__(self):
            raise ValueError("no text here")

    assert table.apply(X, NoText()) is X
    assert capsys.readouterr().out == "ERROR in ActivationFunctions.apply: no text here\n"


def test_interrupt_is_not_swallowed(table):
    class Interrupting:
        def __str__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        table.apply(X, Interrupting())


@pytest.mark.parametrize("raised, printed", [(ValueError, "<exception str() failed>"), (KeyboardInterrupt, None)])
def test_an_error_whose_own_text_fails(table, capsys, raised, printed):
    class Unprintable(ValueError):
        def __str__(self):
            raise raised

    class NoText:
        def __str__(self):
            raise Unprintable()

    if printed is None:
        with pytest.raises(raised):
            table.apply(X, NoText())
        return
    assert table.apply(X, NoText()) is X
    assert capsys.readouterr().out == f"ERROR in ActivationFunctions.apply: {printed}\n"


def test_failed_constructor_leaves_no_function(monkeypatch, capsys):
    monkeypatch.delattr(F, "mish")
    table = ActivationFunctions()
    out = capsys.readouterr().out
    assert out.startswith("ERROR in ActivationFunctions.__init__: cannot import name 'mish'")
    assert vars(table) == {}
    assert table.apply(X, "linear") is X
    assert capsys.readouterr().out == ""
    assert table.apply(X, "sigmoid") is X
    assert capsys.readouterr().out.startswith("ERROR in ActivationFunctions.apply: ")
