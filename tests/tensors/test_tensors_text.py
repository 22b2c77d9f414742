"""The prompt normalization chain and the header-line filter of VorlanTensors."""

import pytest


@pytest.fixture
def chain(model):
    def call(method, value):
        return getattr(model, "_VorlanTensors" + method)(text=value)

    return call


@pytest.mark.parametrize(
    "text, expected",
    [
        ("Informação: APÓS a reunião, ENVIE o relatório.", "informa reuniao envie o relato"),
        ("Qual é a capital do Brasil?", "qual e capital brasil"),
        (
            "What is the difference between supervised and unsupervised learning?",
            "what is differe supervi and unsupervi learning",
        ),
        ("¿Cuál es la mejor opción para aprender programación?", "cual es la mejor opcion aprender programac"),
        ("À tarde, às três.", "tarde tres"),
        ("Olá, mundo! Tudo bem?", "ola mundo tudo bem"),
        ("Olá , mundo", "ola  mundo"),
        ("sim,não", "simnao"),
        ("de_facto", "defacto"),
        ("well-known", "well-kn"),
        ("(olá) ?", "ola)"),
        ("of the", ""),
        ("", ""),
        ("!!!", ""),
        ("learning learnings unsupervised", "learning learni unsupervi"),
        ("reticências", "reticenc"),
        ("APÓS apos", "apos"),
        ("um\tdois\n\ntrês", "um dois tres"),
        ("ΟΔΟΣ", "οδος"),  # full lower-casing, final sigma included
        (12345, "12345"),
    ],
)
def test_normalize_text(chain, text, expected):
    assert chain("__normalize_text", text) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("¡¿Hola?!", "Hola"),
        ("...reticências...", "reticências"),
        ("(olá) ?", "olá)"),
        ("!!!", ""),
        ("  $100%  ", "100"),
        ("«a» b", "a» b"),
    ],
)
def test_remove_special_characters(chain, text, expected):
    assert chain("__remove_special_characters", text) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("a    b", "a b"),
        ("  um   dois  ", "um dois"),
        ("a\t\tb\n\nc", "a\t\tb\n\nc"),
        ("a \u00a0 b", "a \u00a0 b"),
        (None, "None"),
    ],
)
def test_normalize_spaces(chain, text, expected):
    assert chain("___normalize_spaces", text) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", ""),
        (" \n\t ", ""),
        ("a\r\nb\rc\x0bd\x0ce\x1cf\x85g\u2028h\u2029i", "a\nb\nc\nd\ne\nf\ng\nh\ni"),
        ("intro\nThis PDF document has a total of 3 pages.\nbody", "intro\nbody"),
        ("## CSV File\nrow 1\n### Microsoft Excel File: sheet\nrow 2", "row 1\nrow 2"),
        ("**Microsoft Word File**\n\n\nfirst\n\n\nsecond\n\n**Microsoft PowerPoint File**", "first\n\n\nsecond"),
        ("a\n# CSV File\n# CSV File\n# Microsoft Excel File\nb", "a\nb"),
        # other case, missing asterisks or number sign, or a marker broken over two lines
        (
            "this pdf document has a total of 2\nMicrosoft Word File\nCSV File\n**Microsoft Word\nFile**",
            "this pdf document has a total of 2\nMicrosoft Word File\nCSV File\n**Microsoft Word\nFile**",
        ),
    ],
)
def test_removes_unwanted_text(chain, text, expected):
    assert chain("__removes_unwanted_text", text) == expected


def test_defaults_give_the_empty_text(model):
    for method in ("__remove_special_characters", "__normalize_text", "___normalize_spaces", "__removes_unwanted_text"):
        assert getattr(model, "_VorlanTensors" + method)() == ""


def test_normalize_text_falls_back_to_the_text_so_far(model, capsys):
    def broken(text=""):
        raise ZeroDivisionError("division by zero")

    model._VorlanTensors__remove_special_characters = broken
    assert model._VorlanTensors__normalize_text(text="  APÓS a Reunião,   Hoje! ") == "reunião, hoje!"
    assert capsys.readouterr().out == "ERROR in VorlanTensors.__normalize_text: division by zero\n"


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize(
    "method",
    ["__remove_special_characters", "__normalize_text", "___normalize_spaces", "__removes_unwanted_text", "__k_v_shift"],
)
def test_text_that_cannot_be_made_reaches_the_caller(model, capsys, method):
    # The failure is reported; the fallback converts the argument again and fails the same way.
    with pytest.raises(ValueError, match="no text"):
        getattr(model, "_VorlanTensors" + method)(Unprintable())
    assert capsys.readouterr().out == f"ERROR in VorlanTensors.{method}: no text\n"


def test_a_category_without_letters_fails_like_indexing_it(model, monkeypatch, capsys):
    # category(c)[0] of an empty category raises IndexError: the failure is
    # reported and the stripped text comes back, nothing left pending.
    import unicodedata

    monkeypatch.setattr(unicodedata, "category", lambda character: "")
    assert model._VorlanTensors__remove_special_characters(text=" ¡hola! ") == "¡hola!"
    assert capsys.readouterr().out == "ERROR in VorlanTensors.__remove_special_characters: string index out of range\n"
