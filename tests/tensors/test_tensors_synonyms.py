"""The synonym shift of VorlanTensors and the shipped synonym table."""

import base64

import pytest


def encode(text):
    """A table entry: base64 of the UTF-8 bytes, written backwards."""
    return base64.b64encode(text.encode("utf-8")).decode("ascii")[::-1]


def table(*groups):
    return [[encode(entry) for entry in group] for group in groups]


@pytest.fixture
def shift(model):
    def call(query, groups):
        model._VorlanTensors__constants = groups
        return model._VorlanTensors__k_v_shift(query=query)

    return call


@pytest.mark.parametrize(
    "groups, query, expected",
    [
        # worked examples
        ([["automo", "carro"]], "O automóvel e o carro", "o carro e"),
        ([["bom dia", "ola"]], "Bom dia, tudo bem?", "ola tudo bem"),
        ([["x", "Carro"], ["y", "carro"]], "x y", "carro carro"),
        # empty table: normalization and duplicate removal only
        ([], "O carro, o CARRO e o barco!", "o carro e barco"),
        # a word in two groups is taken by the first; the second sees only its canonical form
        ([["x", "first"], ["x", "second"], ["first", "third"]], "x", "third"),
        # phrases match as substrings and join the neighbouring letters
        ([["bom dia", "ola"]], "abom diaz", "aolaz"),
        # a canonical single space removes its variants
        ([["uh", "hmm", " "]], "uh hello hmm world uh", "hello world"),
        # an empty variant replaces the empty pieces: an empty prompt becomes the canonical form
        ([["", "filler"]], "", "filler"),
        ([["\t", "filler"]], "of the", "filler"),
        # variants are not normalized: accented or uncut long variants never match
        ([["automóvel", "carro"], ["unsupervised", "x"]], "automóvel unsupervised", "automo unsupervi"),
        # a phrase canonical form is split into tokens for the later groups
        ([["ia", "artificial intelligence"], ["intelligence", "smarts"]], "IA!", "artificial smarts"),
        # within one group, the canonical form walked as a variant restores its own case
        ([["auto", "Carro"]], "auto carro", "carro"),
    ],
)
def test_shift(shift, groups, query, expected):
    assert shift(query, table(*groups)) == expected


def test_decoding_of_stored_entries(shift):
    assert encode("abc") == "jJWY" and encode("ab") == "=IWY"
    assert shift("abc", [["jJWY", "=IWY"]]) == "ab"
    assert shift("ação", [[encode("acao"), encode("Ação")]]) == "ação"


def test_tuples_and_lists_both_serve_as_groups(shift):
    assert shift("x", tuple(tuple(group) for group in table(["x", "y"]))) == "y"


@pytest.mark.parametrize(
    "groups, query, expected, error",
    [
        # the second group cannot be decoded: the first group's work stays, no duplicate removal
        ([[encode("x"), encode("Carro")], ["==w/"]], "x x y", "carro carro y", "codec can't decode"),
        # bad padding
        ([[encode("x"), "Q"]], "X!", "x", "base64"),
        # a group whose canonical form cannot be decoded fails only once a variant matches it
        ([[encode("y"), "==w/"]], "y y", "y y", "codec can't decode"),
        # a table that cannot be walked
        (5, "A b", "b", "not iterable"),
    ],
)
def test_shift_failure_returns_the_text_so_far(shift, capsys, groups, query, expected, error):
    assert shift(query, groups) == expected
    out = capsys.readouterr().out
    assert out.startswith("ERROR in VorlanTensors.__k_v_shift: ") and error in out


def test_shift_without_a_table_attribute(model, capsys):
    del model._VorlanTensors__constants
    assert model._VorlanTensors__k_v_shift(query="Bom  Dia") == "bom dia"
    assert "_VorlanTensors__constants" in capsys.readouterr().out


# ---------------------------------------------------------------- the shipped table


def shipped_entries():
    from vorlan._constants import constants

    return [(index, base64.b64decode(entry[::-1]).decode("utf-8")) for index, group in enumerate(constants) for entry in group]


def test_shipped_table_is_in_normalized_form(model):
    from vorlan._constants import constants

    assert len(constants) > 0 and all(len(group) >= 2 for group in constants)
    entries = shipped_entries()
    for _, entry in entries:
        assert entry and model._VorlanTensors__normalize_text(text=entry) == entry, entry
    # an entry in two groups would be rewritten by the first and never reach the second
    seen = [entry for _, entry in entries]
    assert len(seen) == len(set(seen))


@pytest.mark.parametrize(
    "query, expected",
    [
        ("Muito obrigado!", "thanks"),
        ("¡Muchas gracias!", "thanks"),
        ("Thank you very much.", "thanks"),
        ("Bom dia! Qual o preço do automóvel?", "good dia qual o price car"),
        ("Buenos días, ¿cuál es el precio del coche?", "good morning cual es el precio del car"),
    ],
)
def test_shift_with_the_shipped_table(model, query, expected):
    assert model._VorlanTensors__k_v_shift(query=query) == expected
