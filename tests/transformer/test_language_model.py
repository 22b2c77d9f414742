"""The decoder-only language model with the one-pass layer as its output projection."""

import io
import math
import sys

import pytest
import torch

from vorlan import _transformer_vorlan
from vorlan._transformer_vorlan import TransformerVorlan, default_tensor
from vorlan._vorlan_transformer import VorlanTransformer

VOCABULARY = 11


def model(seed=0, layers=2, **options):
    torch.manual_seed(seed)
    settings = dict(embedding_dim=8, block_size=6, number_heads=2, number_layers=layers, dropout=0.1,
                    vocab_size=VOCABULARY)
    settings.update(options)
    return TransformerVorlan(**settings).eval()


@pytest.fixture
def tokens():
    return torch.tensor([[1, 4, 2, 7, 3, 9], [0, 5, 5, 10, 6, 2]])


def test_parts_are_registered_in_order():
    lm = model()
    assert isinstance(lm, torch.nn.Module)
    assert [name for name, _ in lm.named_children()] == ["dropout", "embedding", "multi_head_attention",
                                                          "vorlan_layer"]
    names = [name for name, _ in lm.named_parameters()]
    assert names[:2] == ["positional_encoding", "embedding.weight"] and names[-1] == "vorlan_layer.weights"
    assert lm.positional_encoding.shape == (1, 6, 8) and not lm.positional_encoding.any()
    assert isinstance(lm.vorlan_layer, VorlanTransformer)
    assert lm.vorlan_layer.weights.shape == (10, VOCABULARY)
    assert lm.vorlan_layer._VorlanTransformer__input_dim == 8
    assert len(lm.multi_head_attention.layers) == 2 and lm.multi_head_attention.layers[0].self_attn.batch_first
    assert lm.dropout.p == 0.1 and lm.outer is None
    assert lm._TransformerVorlan__torch_triu is torch.triu
    assert _transformer_vorlan.default_tensor.shape == (0,)


def test_sizes_are_normalised():
    lm = TransformerVorlan(8.9, -4, True, "2", 0.0, None)
    assert lm.positional_encoding.shape == (1, 0, 8)
    assert lm.embedding.weight.shape == (0, 8)
    assert len(lm.multi_head_attention.layers) == 0
    assert lm.vorlan_layer.weights.shape == (10, 0)
    marker = object()
    assert TransformerVorlan(4, 2, 1, 1, 0.0, 3, None, marker).outer is marker


@pytest.mark.parametrize(
    "arguments, present",
    [
        # a size without an integer value fails before any part is made
        ((math.nan, 4, 1, 1, 0.1, 5), []),
        ((4, math.inf, 1, 1, 0.1, 5), []),
        # the dropout module refuses None
        ((4, 4, 1, 1, None, 5), ["positional_encoding"]),
        # two heads do not divide a width of 3
        ((3, 4, 2, 1, 0.1, 5), ["positional_encoding", "dropout", "embedding"]),
    ],
)
def test_failed_construction_keeps_the_parts_made_before(arguments, present, errors):
    lm = TransformerVorlan(*arguments)
    assert errors()[0].startswith("ERROR in TransformerVorlan.__init__: ")
    made = [name for name in ("positional_encoding", "dropout", "embedding", "multi_head_attention",
                              "vorlan_layer", "outer") if hasattr(lm, name)]
    assert made == present
    batch = torch.zeros(1, 2, dtype=torch.long)
    assert lm(batch) is batch
    assert errors()[0].startswith("ERROR in TransformerVorlan.forward: ")


def test_missing_layer_module_fails_construction(monkeypatch, errors):
    monkeypatch.setitem(sys.modules, "vorlan._vorlan_transformer", None)
    lm = TransformerVorlan(4, 4, 1, 1, 0.1, 5)
    assert errors()[0].startswith("ERROR in TransformerVorlan.__init__: ")
    assert not hasattr(lm, "positional_encoding")


def test_device_is_asked_once_and_handed_to_the_layer(device_calls):
    lm = TransformerVorlan(4, 4, 1, 1, 0.0, 5, device="cpu")
    chosen = lm.vorlan_layer._VorlanTransformer__selected_device
    # the model's own request, then the layer's with the model's result
    assert device_calls == ["cpu", chosen] and chosen == torch.device("cpu")
    assert not any(name.endswith("device") for name in vars(lm))


@pytest.mark.parametrize("length", [6, 3, 1])
def test_scores_over_the_vocabulary(tokens, length):
    lm = model()
    scores = lm(tokens[:, :length])
    assert scores.shape == (2, length, VOCABULARY) and scores.dtype == torch.float32
    assert torch.equal(lm(tokens[:, :length].tolist()), scores)


@pytest.mark.parametrize(
    "argument",
    [torch.zeros(2, 7, dtype=torch.long), torch.full((1, 3), VOCABULARY), torch.zeros(2, 3, 2, dtype=torch.long),
     torch.zeros(2, 3)],
)
def test_unfit_input_is_reported_and_returned(argument, errors):
    lm = model()
    assert lm(argument) is argument
    assert errors()[0].startswith("ERROR in TransformerVorlan.forward: ")


def test_forward_without_input_returns_the_default_tensor(errors):
    assert model()() is default_tensor
    assert errors() == ["ERROR in TransformerVorlan.forward: not enough values to unpack (expected 2, got 1)"]


def train_output_layer(lm, tokens, method):
    """Trains the output layer on the decoder's own rows, with the next token as target."""
    with torch.no_grad():
        embedded = lm.embedding(tokens) + lm.positional_encoding[:, : tokens.shape[1]]
        length = tokens.shape[1]
        mask = torch.triu(torch.full((length, length), -math.inf), diagonal=1)
        rows = lm.multi_head_attention(embedded, memory=embedded, tgt_mask=mask, memory_mask=mask)
        rows = rows.reshape(-1, rows.shape[-1])
        targets = torch.nn.functional.one_hot(tokens.roll(-1, dims=1).reshape(-1), VOCABULARY).float()
        assert lm.vorlan_layer.train_layer(rows, targets, method=method) is True
    return targets.reshape(tokens.shape[0], length, VOCABULARY)


@pytest.mark.parametrize("layers", [1, 3])
@pytest.mark.parametrize("method", [None, "pseudo-inverse", "division"])
def test_earlier_positions_never_see_later_tokens(tokens, layers, method):
    lm = model(layers=layers)
    if method:
        train_output_layer(lm, tokens, method)
    before = lm(tokens)
    for position in range(1, tokens.shape[1]):
        changed = tokens.clone()
        changed[:, position] = (changed[:, position] + 3) % VOCABULARY
        after = lm(changed)
        assert torch.allclose(after[:, :position], before[:, :position], atol=1e-5), position
        if method != "division":  # after the last layer norm, division scores hardly move
            assert not torch.allclose(after[:, position], before[:, position])


def test_trained_output_layer_gives_its_targets_back(tokens):
    lm = model(layers=1, embedding_dim=16, number_heads=4)
    # 12 rows of 16 features: the solve interpolates, so the model's own
    # forward pass must feed the layer exactly the rows it was trained on.
    targets = train_output_layer(lm, tokens, "pseudo-inverse")
    assert torch.allclose(lm(tokens), targets, atol=1e-3)


def test_state_dict_round_trip(tokens):
    lm = model(seed=1)
    train_output_layer(lm, tokens, "pseudo-inverse")
    buffer = io.BytesIO()
    torch.save(lm.state_dict(), buffer)
    copy = model(seed=2)
    assert not torch.allclose(copy(tokens), lm(tokens))
    buffer.seek(0)
    copy.load_state_dict(torch.load(buffer))
    assert torch.equal(copy(tokens), lm(tokens))
    assert list(copy.state_dict()) == list(lm.state_dict())


def test_gradients_reach_every_part(tokens):
    lm = model().train()
    lm(tokens).pow(2).mean().backward()
    for name, parameter in lm.named_parameters():
        assert parameter.grad is not None and parameter.grad.abs().sum() > 0, name


def test_dropout_follows_the_training_mode(tokens):
    lm = model(dropout=0.5)
    assert torch.equal(lm(tokens), lm(tokens))
    lm.train()
    assert not torch.equal(lm(tokens), lm(tokens))
