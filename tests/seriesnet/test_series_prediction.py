"""VorlanTimeSeries.predict: memory continuation with its blending, roll-out
through the core network, argument normalisation and rounding."""
import numpy as np
import pytest

from vorlan._seriesnet import VorlanTimeSeries

PREFIX = "_VorlanTimeSeries__"


def remembering(memory, last, memorizations=0, predictor=None):
    """A predictor holding a long-term memory, as long-term training leaves it."""
    predictor = predictor or VorlanTimeSeries()
    setattr(predictor, PREFIX + "long_term_memory", memory)
    setattr(predictor, PREFIX + "last_tensor", last)
    setattr(predictor, PREFIX + "memorizations", memorizations)
    return predictor


# ---------------------------------------------------------------- memory continuation

@pytest.mark.parametrize(
    "memory, last, expected",
    [
        ([1, 2, 3, 4], [5], [6.0]),  # no successor: the input moves on, rising
        ([5, 4, 3, 2], [1], [0.0]),  # falling
        ([1, 2, 1, 2], [1], [2.0]),  # exact: the earlier match's successor
        ([1, 2], [2], [2.0]),  # exact at the end: the input again
        ([10, 20], [9], [21.0]),  # before the first entry counts zero
        ([0, 5], [1], [5.0]),  # level: the successor unchanged
        ([3], [5], [7.0]),
        ([-3], [5], [-3.0]),
        ([3, 3, 3], [4], [4.0]),  # ties take the earliest entry
        ([[1, 10], [2, 20], [3, 30], [4, 40]], [[5, 50]], [[6.0, 60.0]]),
        ([[1, 5], [1, 7]], [[1, 8]], [[1.0, 9.0]]),
        ([[1, 10], [2, 20], [3, 30]], [[2, 20]], [[3.0, 30.0]]),  # exact match keeps the row
    ],
)
def test_one_step_continues_the_memory(memory, last, expected):
    assert remembering(memory, last).predict(1) == expected


@pytest.mark.parametrize(
    "memory, last, steps, expected",
    [
        ([1, 2, 3, 4], [5], 3, [6.0, 7.0, 8.0]),  # the move shrinks with the step number
        ([1, 2, 3, 4], [7], 3, [10.0, 13.0, 16.0]),
        ([1, 2, 1, 2], [1], 3, [2.0, 1.0, 2.0]),
        ([5, 4, 3, 2], [1], 3, [0.0, -1.0, -2.0]),
        ([[1, 10], [2, 20], [3, 30]], [[2, 20]], 3, [[3.0, 30.0]] * 3),
        ([[1, 10], [2, 20], [3, 30], [2, 20]], [[1, 10]], 4, [[2.0, 20.0], [3.0, 30.0], [2.0, 20.0], [3.0, 30.0]]),
    ],
)
def test_several_steps_feed_each_output_back(memory, last, steps, expected):
    predictor = remembering(memory, last)
    assert predictor.predict(predictions=steps) == expected
    # nothing of the predictor changes
    assert getattr(predictor, PREFIX + "long_term_memory") == memory
    assert getattr(predictor, PREFIX + "last_tensor") == last


@pytest.mark.parametrize(
    "series, expected",
    [
        ([1, 2, 1, 2, 1], [2.0, 1.0, 2.0]),
        ([5, 4, 3, 2, 1], [0.0, -1.0, -2.0]),
        ([[1, 10], [2, 20], [3, 30], [2, 20]], [[3.0, 30.0], [3.0, 30.0], [3.0, 30.0]]),
    ],
)
def test_trained_series_continues(series, expected):
    predictor = VorlanTimeSeries()
    assert predictor.train(series) is True
    assert predictor.predict(3) == expected


def test_a_long_term_memory_outlives_later_trainings():
    predictor = VorlanTimeSeries()
    predictor.train([1, 2, 3, 4, 5])
    predictor.memory_type = "short_term"
    predictor.train([0, 3, 1, 6])
    # memory continuation of [1, 2, 3, 4] from the newest last tensor [6]
    assert predictor.predict(2) == [8.0, 10.0]


# ---------------------------------------------------------------- blending


@pytest.mark.parametrize(
    "memory, last, count, steps, expected",
    [
        ([1, 2, 3, 4], [5], 0, 3, [6.0, 7.0, 8.0]),
        ([1, 2, 3, 4], [5], 2, 3, [4.5, 5.5, 8.0]),
        # more memorisations than entries: unpaired predictions pass unchanged
        ([1, 2, 3, 4], [5], 9, 10, [3.5, 4.5, 5.5, 6.5, 10.0, 11.0, 12.0, 13.0, 14.0, 15.0]),
        # 16 steps over 4 entries: the memory is repeated twice as partners
        ([1, 2, 3, 4], [5], 9, 16, [3.5, 4.5, 5.5, 6.5, 5.5, 6.5, 7.5, 8.5] + [float(v) for v in range(14, 22)]),
        ([1, 2, 3, 4], [5], 2**80, 2, [3.5, 4.5]),
        ([[1, 10], [2, 20], [3, 30], [4, 40]], [[5, 50]], 2, 2, [[4.5, 45.0], [5.5, 55.0]]),
        ([[1, 10], [2, 20], [3, 30]], [[2, 20]], 1, 2, [[3.0, 30.0], [3.0, 30.0]]),
    ],
)
def test_first_predictions_are_averaged_with_the_latest_entries(memory, last, count, steps, expected):
    predictor = remembering(memory, last, count)
    assert predictor.predict(steps) == expected
    assert len(expected) == steps


# ---------------------------------------------------------------- arguments and rounding


@pytest.mark.parametrize(
    "predictions, decimal_places, expected",
    [
        (0, 8, [3.0]),
        (-5, 8, [3.0]),
        (None, 8, [3.0]),
        ("3", 8, [3.0]),
        (True, 8, [3.0]),
        (np.int64(5), 8, [3.0]),  # not exactly an int
        (2.9, 8, [3.0, 3.75]),
        (3, 8, [3.0, 3.75, 4.5]),
        (3, "2", [3.0, 3.75, 4.5]),
        (3, None, [3.0, 3.75, 4.5]),
        (3, 2.7, [3.0, 3.75, 4.5]),
        (3, True, [3.0, 3.8, 4.5]),  # one place, half to even
        (3, 0, [3, 4, 4]),  # whole numbers as integers, 4.5 to the even 4
    ],
)
def test_argument_normalisation_and_rounding(predictions, decimal_places, expected):
    result = remembering([0.5, 1.0, 1.5], [2.25]).predict(predictions, decimal_places)
    assert result == expected
    assert [type(value) for value in result] == [type(value) for value in expected]


def test_negative_places_round_to_tens():
    # collected [60.0, 75.0, 90.0]
    assert remembering([10, 20, 30], [45]).predict(3, decimal_places=-1) == [60, 80, 90]


# ---------------------------------------------------------------- roll-out


def answering(recorded, answers, middle=()):
    predictor, core = recorded()
    core.answer = lambda input_layer: answers[repr(input_layer)]
    setattr(predictor, PREFIX + "last_tensor", [4])
    setattr(predictor, PREFIX + "middle_tensor", list(middle))
    return predictor, core


@pytest.mark.parametrize("places, expected", [(2, [4.5, 5.0]), (0, [4, 5])])
def test_roll_out_is_pulled_toward_the_middle_tensor(recorded, places, expected):
    predictor, core = answering(recorded, {"[4]": [5.0], "[4.5]": [5.5]}, middle=[3.25])
    assert predictor.predict(predictions=2, decimal_places=places) == expected
    assert core.named("predict") == [{"input_layer": [4], "decimal_places": places},
                                     {"input_layer": [4.5], "decimal_places": places}]


def test_roll_out_without_middle_tensor_collects_the_answers(recorded):
    # every item of an answer is collected
    predictor, core = answering(recorded, {"[4]": [5.0], "[5.0]": [6.0, 7.0], "[6.0, 7.0]": [8.5]})
    assert predictor.predict(3) == [5.0, 6.0, 7.0, 8.5]


def test_core_answer_is_the_next_input_unchanged(recorded):
    predictor, core = answering(recorded, {"[4]": [5], "[5]": [6]})
    assert predictor.predict(2, 0) == [5, 6]
    assert getattr(predictor, PREFIX + "last_tensor") == [4]


def test_input_handed_to_the_core_is_a_copy(recorded):
    predictor, core = recorded()
    setattr(predictor, PREFIX + "last_tensor", [[1, 2]])

    def spoil(input_layer):
        input_layer[0].append(9)
        return [[3, 4]]

    core.answer = spoil
    assert predictor.predict(1) == [[3.0, 4.0]]
    assert getattr(predictor, PREFIX + "last_tensor") == [[1, 2]]


@pytest.mark.parametrize("answer", [None, 5, False])
def test_an_answer_that_is_not_a_list_fails(recorded, capsys, answer):
    predictor, core = recorded()
    core.answer = lambda input_layer: answer
    assert predictor.predict(2) is False
    assert capsys.readouterr().out.startswith("ERROR in VorlanTimeSeries.predict: ")


def test_untrained_predictor_predicts_nothing(capsys):
    assert VorlanTimeSeries().predict(3) == []
    assert capsys.readouterr().out == ""


def test_trained_core_predicts_through_the_middle_tensor():
    predictor = VorlanTimeSeries()
    predictor.memory_type = "short_term"
    predictor.train([0, 1, 2, 3, 4, 5, 6, 7])
    first = predictor.predict(1, 6)
    middle = getattr(predictor, PREFIX + "middle_tensor")[0]
    # the core answers 8 for 7; averaged with the middle and moved by half of 7 - middle
    assert first == [round((8 + middle) / 2 + (7 - middle) / 2, 6)]


# ---------------------------------------------------------------- failures


@pytest.mark.parametrize(
    "value, expected",
    [
        (9.2e18, [9200000000000000000]),
        (-9223372036854775808.0, [-9223372036854775808]),
        (9.3e18, False),
        (-9.3e18, False),
        (float("inf"), False),
        (float("nan"), False),
    ],
)
def test_whole_number_rounding_never_wraps(recorded, capsys, value, expected):
    predictor, core = recorded()
    core.answer = lambda input_layer: [value]
    assert predictor.predict(1, 0) == expected
    if expected is False:
        assert "64-bit" in capsys.readouterr().out
    # kept as floats, the same values round without fault
    assert np.array_equal(predictor.predict(1, 2), [value], equal_nan=True)


@pytest.mark.parametrize(
    "memory, last",
    [
        ([[1, 2], [3, 4]], [[1, 2, 3]]),  # entries and input do not broadcast
        (["a", "b"], [1]),
        ([[1, 2], [3]], [1]),
    ],
)
def test_unusable_memories_fail(capsys, memory, last):
    assert remembering(memory, last).predict(2) is False
    assert capsys.readouterr().out.startswith("ERROR in VorlanTimeSeries.predict: ")


def test_a_partly_built_predictor_fails(capsys):
    predictor = VorlanTimeSeries()
    del predictor.__dict__[PREFIX + "last_tensor"]
    assert predictor.predict() is False
    assert "_VorlanTimeSeries__last_tensor" in capsys.readouterr().out
