"""Mapping of dataset items to training records: alias priority, positional
fallbacks, and what does not count as an item."""

import collections
from decimal import Decimal

import pytest

EMPTY = {"input": "", "output": "", "file_path": ""}


def mapped(model, item):
    return model._VorlanTensors__get_input_output(json_dictionary=item)


@pytest.mark.parametrize(
    "item, expected",
    [
        # lower case, capitalised and upper case of the three synonyms
        ({"question": "  Hi there ", "answer": 7}, ("Hi there", "7", "")),
        ({"Prompt": "p", "question": "q", "Response": "r"}, ("q", "r", "")),
        ({"INPUT": "upper", "input": "lower", "OUTPUT": "o"}, ("lower", "o", "")),
        ({"PROMPT": "a", "RESPONSE": "b", "PATHS": " /x.png "}, ("a", "b", "/x.png")),
        ({"input": None, "output": True}, ("None", "True", "")),
        ({"input": Decimal("1E+2"), "output": [1, 2]}, ("1E+2", "[1, 2]", "")),
        # a found alias with an empty text falls back to the first value
        ({"id": 12, "input": "   ", "output": "o"}, ("12", "o", "")),
        ({"input": "", "x": "later", "output": "o"}, ("", "o", "")),
        # no alias at all: first and second values by position
        ({"a": "one", "b": "two", "c": "three"}, ("one", "two", "")),
        ({"id": 1, "prompt": "shared"}, ("shared", "shared", "")),
        ({"output": "alone"}, ("alone", "alone", "")),
        # file path: first alias present wins, even when empty
        ({"input": "i", "output": "o", "path": " /p.wav "}, ("i", "o", "/p.wav")),
        ({"input": "i", "output": "o", "file_path": "", "path": "/p.wav"}, ("i", "o", "")),
        ({"input": "i", "output": "o", "FILE_PATH": "b", "File_path": "a"}, ("i", "o", "a")),
        ({"input": "i", "output": "o", "Input_Path": "x"}, ("i", "o", "")),
    ],
)
def test_item_becomes_record(model, item, expected):
    before = dict(item)
    record = mapped(model, item)
    assert list(record) == ["input", "output", "file_path"]
    assert tuple(record.values()) == expected
    assert record is not item and item == before


@pytest.mark.parametrize(
    "item",
    [[{"input": "i", "output": "o"}], "input", None, 0, {}, collections.OrderedDict(input="i", output="o")],
)
def test_non_items_give_the_empty_record_silently(model, item, capsys):
    assert mapped(model, item) == EMPTY
    assert capsys.readouterr().out == ""


def test_single_key_without_answer_is_reported(model, capsys):
    record = mapped(model, {"input": "only a question"})
    assert record == EMPTY and list(record) == ["input", "output", "file_path"]
    assert capsys.readouterr().out == "ERROR in VorlanTensors.__get_input_output: list index out of range\n"


def test_value_whose_text_fails_is_reported(model, capsys):
    class Broken:
        def __str__(self):
            raise RuntimeError("no text")

    assert mapped(model, {"input": "i", "output": Broken()}) == EMPTY
    assert "ERROR in VorlanTensors.__get_input_output: no text" in capsys.readouterr().out


def test_empty_records_are_new_each_time(model):
    first, second = mapped(model, None), mapped(model, None)
    first["input"] = "changed"
    assert second == EMPTY
