"""The pieces of answering seen through the answering procedure: the trimmed
key lists it searches, how answers are delivered (whole, once, word by word),
and the rewriting of answers with the prompt's words."""

import math

import pytest


def trimmed(keys, drop):
    """The candidates of the three series, written plainly."""
    length = len(keys)
    left = [keys[i:] for i in range(min(drop, length) + 1)]
    right = [keys[: length - i] for i in range(min(drop, length) + 1)]
    both = [keys[i : length - i] for i in range(min(math.ceil(drop / 2), (length + 1) // 2) + 1)]
    return left, right, both


@pytest.mark.parametrize(
    "length, precision, drop",
    [
        (5, 0.6, 2),
        (5, 0.8, 1),
        (7, 0.8, 2),
        (10, 0.7, 4),  # 1.0 - 0.7 is a little above 0.3
        (4, 0.0, 4),
        (5, 0.0, 5),
        (1, 0.5, 1),
        (0, 0.5, 1),
    ],
)
def test_without_a_match_three_trimming_series_are_searched(scripted, length, precision, drop):
    scripted.finds = lambda keys: []
    scripted.keys = [10 * (i + 1) for i in range(length)]
    scripted.ask(precision=precision)
    left, right, both = trimmed(scripted.keys, drop)
    assert scripted.searched == [(k, precision) for k in [scripted.keys] + left + right + both]


def test_the_first_answer_ends_the_trimming(scripted):
    scripted.keys = [1, 2, 3, 4, 5]
    scripted.finds = lambda keys: [9] if keys == [1, 2, 3, 4] else []
    assert scripted.ask(precision=0.6)["answer"] == "stored answer here"
    left, right, _ = trimmed(scripted.keys, 2)
    assert [keys for keys, _ in scripted.searched] == [scripted.keys] + left + right[:2]


def test_at_precision_one_only_the_whole_key_list_is_searched(scripted):
    scripted.finds = lambda keys: []
    scripted.model.precision = None  # no precision anywhere means 1.0
    scripted.ask()
    assert scripted.searched == [([1, 2, 3, 4, 5], 1.0)]


def test_a_whole_answer_is_written_into_the_instances_record(scripted, sleeps):
    record = scripted.model._VorlanTensors__OUTPUT
    result = scripted.ask(stream=False)
    assert result is record
    assert (result["answer"], result["next_token"]) == ("stored answer here", "")
    assert list(result) == [
        "answer", "answer_for_files", "files", "sources", "javascript_charts",
        "artifacts", "next_token", "str_cost", "tool_call",
    ]
    assert sleeps == []


def test_a_streamed_answer_is_lazy_and_pauses_after_every_word(scripted, sleeps):
    scripted.model.delay = 0.25
    stream = scripted.ask(stream=True)
    record = scripted.model._VorlanTensors__OUTPUT
    assert record["answer"] == "" and sleeps == []
    items = []
    for item in stream:
        assert item is record
        items.append((item["next_token"], item["answer"]))
        assert len(sleeps) == len(items) - 1
    assert items == [
        ("stored ", "stored "),
        ("answer ", "stored answer "),
        ("here", "stored answer here"),
    ]
    assert sleeps == [0.25, 0.25, 0.25]


@pytest.mark.parametrize(
    "answer, items, pauses",
    [
        ("X", [("X ", "X ")], 1),
        ("X  Y", [("X ", "X "), ("Y", "X Y")], 3),
        ("  X Y", [("X ", "X "), ("Y", "X Y")], 2),
    ],
)
def test_word_stream_spacing(scripted, sleeps, answer, items, pauses):
    scripted.answer = answer
    seen = [(item["next_token"], item["answer"]) for item in scripted.ask(stream=True)]
    assert seen == items
    assert len(sleeps) == pauses


@pytest.mark.parametrize(
    "delay, normalised",
    [(0, 0.0), (-3, 0.0), (float("nan"), 0.0), (2, 2.0), ("0.5", 0.005), (None, 0.005), (True, 0.005)],
)
def test_delay_is_normalised_before_a_stream_starts(scripted, sleeps, delay, normalised):
    scripted.model.delay = delay
    list(scripted.ask(stream=True))
    assert type(scripted.model.delay) is float and scripted.model.delay == normalised
    assert sleeps == [normalised] * 3


def test_the_delay_is_read_at_every_pause(scripted, sleeps):
    stream = scripted.ask(stream=True)
    next(stream)
    scripted.model.delay = 1.5
    next(stream)
    scripted.model.delay = 0.5
    list(stream)
    assert sleeps == [1.5, 0.5, 0.5]


def test_a_failing_pause_reaches_the_consumer(scripted):
    stream = scripted.ask(stream=True)
    next(stream)
    scripted.model.delay = -1.0
    with pytest.raises(ValueError):
        next(stream)
    assert list(stream) == []


def test_streams_without_an_answer_yield_the_record_once(scripted, sleeps):
    scripted.finds = lambda keys: []
    record = scripted.model._VorlanTensors__OUTPUT
    for stream in (True, "no", None, 1.5):
        items = list(scripted.ask(stream=stream, precision=1.0))
        assert len(items) == 1 and items[0] is record
    for stream in (False, 0, 0.0):
        assert scripted.ask(stream=stream, precision=1.0) is record
    assert sleeps == []


def test_a_second_stream_starts_from_an_empty_answer(scripted, sleeps):
    list(scripted.ask(stream=True))
    scripted.answer = "other words"
    assert [item["answer"] for item in scripted.ask(stream=True)] == ["other ", "other words"]


@pytest.mark.parametrize(
    "prompt, answer, rewritten",
    [
        ("the red car", "the blue car", "the red car"),
        ("the red car", "THE BLUE CAR", "THE RED CAR"),
        ("the red car", "The Blue Car", "The Red Car"),
        ("the RED car", "the blue car", "the red car"),
        ("the red car", "the bLUe car", "the red car"),  # mixed case keeps the prompt's word
        ("the red car", "the 42 car", "the red car"),
        ("a X b", "a y b", "a x b"),  # a one-letter capital prompt word, lower-case target
        ("a x b", "a Y b", "a X b"),
        ("the red car", "the blue car and the blue car", "the red car and the red car"),
        ("the red car", "the blue car, the blue car", "the blue car, the red car"),
        ("the red car?", "the blue car", "the blue car"),  # punctuation stays part of a word
        ("red car", "the blue car", "the blue car"),
        ("the  car", "the blue car", "the  car"),  # an empty word is copied as it is
        ("p q r q k s", "p z r s", "p q k s"),  # replacements are seen by the later windows
    ],
)
def test_generalization_takes_the_prompts_middle_words(scripted, prompt, answer, rewritten):
    scripted.model.generalization = True
    scripted.answer = answer
    assert scripted.ask(content=f"  {prompt} ")["answer"] == rewritten


def test_generalization_is_off_by_default(scripted):
    scripted.answer = "the blue car"
    assert scripted.ask(content="the red car")["answer"] == "the blue car"
