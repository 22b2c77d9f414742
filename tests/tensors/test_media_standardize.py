import math
from fractions import Fraction

import pytest


@pytest.fixture
def standardize(model):
    return model._VorlanTensors__standardize_numbers


@pytest.mark.parametrize(
    "numbers, expected",
    [
        ([127, 7, 0, 10, 99, 255], [120, 7, 0, 10, 90, 250]),
        ([2.5, 3.5, 9.5, 15.5, 12.5, 13.5], [2, 4, 10, 10, 10, 10]),
        ([-5, -9, -10, -47, -127, -0.4], [0, 0, -10, -40, -120, 0]),
        ([True, False, 5.0, 1234], [1, 0, 5, 1230]),
        ([Fraction(255, 2), 10**30 + 7, -(10**25) - 3], [120, 10**30, -(10**25)]),
        ([], []),
    ],
)
def test_numbers_are_rounded_then_lose_their_last_digit_in_place(standardize, numbers, expected):
    result = standardize(numbers)
    assert result is numbers
    assert result == expected
    assert all(type(item) is int for item in result)


def test_the_default_list_stays_the_shared_empty_list(standardize):
    first = standardize()
    assert first == [] and standardize() is first


@pytest.mark.parametrize(
    "numbers, expected, message",
    [
        ([5, 47, "x", 33], [5, 40, "x", 33], "type str doesn't define __round__ method"),
        ([float("nan"), 17], None, "cannot convert float NaN to integer"),
        ([float("inf")], None, "cannot convert float infinity to integer"),
        ((127,), (127,), "'tuple' object does not support item assignment"),
        (5, 5, "'int' object is not iterable"),
        (None, None, "'NoneType' object is not iterable"),
    ],
)
def test_a_failure_is_reported_and_the_argument_comes_back_as_it_stands(
    standardize, capsys, numbers, expected, message
):
    result = standardize(numbers)
    assert result is numbers
    if expected is not None:
        assert result == expected
    assert capsys.readouterr().out == "ERROR in VorlanTensors.__standardize_numbers: %s\n" % message


def test_the_report_never_raises_even_without_its_flags(make_model, capsys):
    model = make_model(show_errors=True, display_error_point=True)
    del model._VorlanTensors__show_errors
    del model._VorlanTensors__print_exc
    numbers = [17, "x"]
    assert model._VorlanTensors__standardize_numbers(numbers) == [10, "x"]
    quiet = make_model(show_errors=False, display_error_point=True)
    assert math.isnan(quiet._VorlanTensors__standardize_numbers([float("nan")])[0])
    assert capsys.readouterr().out == ""
