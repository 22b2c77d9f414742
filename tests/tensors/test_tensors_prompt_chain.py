"""The native prompt chain against a plain Python implementation of the same
rules (prompt_chain_reference.py, which the benchmark also times), on random
text and random, partly broken, synonym tables."""

import base64
import importlib.util
import pathlib
import random

import pytest

REFERENCE = pathlib.Path(__file__).resolve().with_name("prompt_chain_reference.py")


@pytest.fixture(scope="module")
def rules():
    spec = importlib.util.spec_from_file_location("prompt_chain_reference", REFERENCE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# Characters that the rules treat specially: case folding of the expression
# (long s, dotless i, Kelvin sign, dotted capital I), accents precomposed and
# combining, separators, Unicode whitespace, symbols, digits of other scripts.
SPECIAL = list("ſıKİÀÓÉÁÚàóéáúçãõñÇÑΣσςΟΔ\u0301\u0327\u0303_-'\"()[]/\\@#$%&*+=<>|~^`") + [
    "\u00a0", "\u2003", "\u3000", "\x1c", "\x1f", "\t", "\n", "\u2028", "\u0660", "\u00b2", "¿", "¡", "…", "—", "€",
]
PREPOSITIONS_IN_CASE = ["APÓS", "ſem", "Após", "AO", "À", "TRÁS", "ſobre", "SİN", "ın", "WITHIN", "ThE", "Según"]


def random_word(generator, words):
    roll = generator.random()
    if roll < 0.5:
        word = generator.choice(words)
    elif roll < 0.65:
        word = generator.choice(PREPOSITIONS_IN_CASE)
    elif roll < 0.85:
        word = "".join(generator.choice(SPECIAL + list("abcdefghij")) for _ in range(generator.randint(1, 12)))
    else:
        word = "".join(chr(generator.randint(0x20, 0x2FF)) for _ in range(generator.randint(1, 10)))
    if generator.random() < 0.2:
        word = word.upper()
    return word


def random_text(generator, words):
    spaces = [" ", " ", " ", "  ", ", ", " , ", "\t", "\u00a0", "_", ".", "?!"]
    return "".join(random_word(generator, words) + generator.choice(spaces) for _ in range(generator.randint(0, 14)))


def encode(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")[::-1]


def random_entry(generator, words):
    roll = generator.random()
    if roll < 0.75:
        text = generator.choice(words)
        if generator.random() < 0.3:
            text += " " + generator.choice(words)  # a phrase
        if generator.random() < 0.15:
            text = text.upper() if generator.random() < 0.5 else "  " + text + "\t"
        return encode(text)
    broken = [
        "==w/", "Q", "abc", "é", "ab!c", "=ab=", "YQ", "YQ=", "===Q", "Y Q=", "", " ", encode(" "), encode(""),
        base64.b64encode(b"\xff\xfe").decode()[::-1], encode("ação"), encode("ſem"), "=" + encode("xyz")[1:],
    ]
    return generator.choice(broken)


def random_table(generator, words):
    return [
        [random_entry(generator, words) for _ in range(generator.randint(1, 4))]
        for _ in range(generator.randint(0, 8))
    ]


@pytest.fixture
def quiet(make_model):
    return make_model(show_errors=False)


def vocabulary(rules):
    return rules.WORDS + ["bom dia", "good morning", "carro", "car", "o", "e", "automo", "x", "ai", "ia", "ação"]


def test_normalization_equals_the_rules_on_random_text(rules, quiet):
    generator = random.Random(1501)
    words = vocabulary(rules)
    for _ in range(3000):
        text = random_text(generator, words)
        assert quiet._VorlanTensors__normalize_text(text=text) == rules.normalize_text(text), repr(text)
        assert quiet._VorlanTensors___normalize_spaces(text=text) == rules.normalize_spaces(text), repr(text)


def test_chain_equals_the_rules_with_the_shipped_table(rules, quiet):
    from vorlan._constants import constants

    generator = random.Random(1502)
    words = vocabulary(rules)
    for _ in range(1500):
        text = random_text(generator, words)
        shifted = quiet._VorlanTensors__k_v_shift(query=text)
        assert shifted == rules.k_v_shift(text, constants), repr(text)
        assert quiet._VorlanTensors___normalize_spaces(text=shifted) == rules.normalize_spaces(shifted)


# A tuple of tuples of well-formed entries is decoded once and kept with the
# table object; lists, and tuples holding a broken entry, are read at every call.
@pytest.mark.parametrize("container", [list, tuple])
def test_shift_equals_the_rules_with_random_broken_tables(rules, quiet, container):
    generator = random.Random(1503)
    words = vocabulary(rules) + ["ſem", "Ação", "UM DOIS", "a b", "é"]
    for _ in range(600):
        table = container(container(group) for group in random_table(generator, words))
        quiet._VorlanTensors__constants = table
        for _ in range(4):
            text = random_text(generator, words)
            assert quiet._VorlanTensors__k_v_shift(query=text) == rules.k_v_shift(text, table), (table, text)
