"""The module glue every extension module shares: start-up rules, classes
built at execution, argument normalisation, the error report, lazy iterators."""

import importlib
import sys

import pytest

from tests.conftest import probe_module

probe = probe_module("_glue_probe")

MODULES = ["_activations", "_device_detection", "_glue_probe"]


@pytest.mark.parametrize("name", MODULES)
def test_second_initialisation_is_refused(run_python, name):
    result = run_python(
        f"""
        import importlib, sys
        first = importlib.import_module("vorlan.{name}")
        assert importlib.reload(first) is first          # same object: nothing happens
        del sys.modules["vorlan.{name}"]
        try:
            importlib.import_module("vorlan.{name}")
        except RuntimeError as error:
            print(error)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        f"Module '{name}' has already been imported. Re-initialisation is not supported."
    )


def test_sub_interpreter_is_refused_and_main_still_loads(run_python):
    # A second interpreter made with the host's defaults ("isolated" from 3.12,
    # with its own lock) is refused by the module itself, in the same words on
    # every version; the main interpreter loads the module afterwards.
    result = run_python(
        """
        import sys
        if sys.version_info >= (3, 13):
            import _interpreters as interpreters
        else:
            import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            failure = interpreters.run_string(interp, "import vorlan._activations")
            # 3.13 returns what the code raised; earlier versions raise it here.
            print(f"{failure.type.__name__}: {failure.msg}" if failure else "loaded")
        except Exception as error:
            print(error)
        finally:
            interpreters.destroy(interp)
        import vorlan._activations as loaded
        print(loaded.ActivationFunctions.__name__)
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.strip().splitlines()
    assert "ImportError" in lines[0]
    assert lines[0].endswith(
        ": Interpreter change detected - this module can only be loaded "
        "into one interpreter per process."
    )
    assert lines[1] == "ActivationFunctions"


def test_version_warning_wording():
    assert probe.version_warning("_tensors", 3, 11, 3, 12) == (
        "compile time Python version 3.11 of module '_tensors' does not match runtime version 3.12"
    )


class StrFails(Exception):
    def __str__(self):
        raise ValueError("no text")


def raiser(error):
    def function():
        raise error

    return function


@pytest.mark.parametrize(
    "message, traceback, expect_out, expect_trace",
    [
        (True, False, "ERROR in Probe.call: bad value 42\n", False),
        (True, True, "ERROR in Probe.call: bad value 42\n", True),
        (False, True, "", False),
        (False, False, "", False),
    ],
)
def test_error_report_variants(capsys, message, traceback, expect_out, expect_trace):
    result = probe.guarded_call(raiser(ValueError("bad value 42")), message, traceback)
    out, err = capsys.readouterr()
    assert result == "<fallback>"
    assert out == expect_out
    if expect_trace:
        assert err.startswith("Traceback (most recent call last):")
        assert "in function" in err and err.rstrip().endswith("ValueError: bad value 42")
        assert "NoneType: None" not in err
    else:
        assert err == ""


def test_error_report_survives_odd_failures(capsys, monkeypatch):
    assert probe.guarded_call(raiser(StrFails())) == "<fallback>"
    assert capsys.readouterr().out == "ERROR in Probe.call: <exception str() failed>\n"

    def broken_print(*args, **kwargs):
        raise OSError("stdout closed")

    monkeypatch.setattr("builtins.print", broken_print)
    assert probe.guarded_call(raiser(ValueError("x")), True, True) == "<fallback>"


def test_handled_exception_is_restored():
    try:
        raise KeyError("outer")
    except KeyError:
        probe.guarded_call(raiser(ValueError("inner")), False)
        assert isinstance(sys.exc_info()[1], KeyError)


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_interrupts_pass_through(capsys, error):
    with pytest.raises(error):
        probe.guarded_call(raiser(error()), True, True)
    assert capsys.readouterr() == ("", "")


def test_lazy_iterator_runs_only_as_iterated():
    log = []
    items = probe.lazy_scaled([1, 2, 3], log)
    assert log == []
    assert iter(items) is items
    assert next(items) == 10
    assert log == ["start", 1]
    assert list(items) == [20, 30]
    assert log == ["start", 1, 2, 3, "end"]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(items)


@pytest.mark.parametrize(
    "source, expected",
    [
        ([1, object(), 3], [10, "<fallback>"]),  # failure inside the body
        (5, ["<fallback>"]),                      # source not iterable
    ],
)
def test_lazy_iterator_failure_gives_one_fallback(capsys, source, expected):
    assert list(probe.lazy_scaled(source, [], True)) == expected
    out, err = capsys.readouterr()
    assert out.startswith("ERROR in Probe.scaled: ")
    assert "TypeError" in err


def test_lazy_iterator_interrupt_ends_it():
    def source():
        yield 1
        raise KeyboardInterrupt

    items = probe.lazy_scaled(source(), [])
    assert next(items) == 10
    with pytest.raises(KeyboardInterrupt):
        next(items)
    assert list(items) == []


def test_lazy_iterator_close_stops_the_body():
    log = []
    items = probe.lazy_scaled([1, 2], log)
    next(items)
    items.close()
    assert list(items) == [] and log == ["start", 1]


@pytest.mark.parametrize(
    "cls, name, mangled",
    [
        ("VorlanTensors", "__files_path", "_VorlanTensors__files_path"),
        ("VorlanTensors", "___normalize_spaces", "_VorlanTensors___normalize_spaces"),
        ("_Private", "__x", "_Private__x"),
        ("VorlanTensors", "__init__", "__init__"),
        ("VorlanTensors", "_single", "_single"),
        ("VorlanTensors", "public", "public"),
        ("___", "__x", "__x"),
    ],
)
def test_mangling_matches_the_host(cls, name, mangled):
    assert probe.mangle(cls, name) == mangled
    if cls != "___":  # the host leaves names in all-underscore classes alone, too
        namespace = {}
        exec(f"class {cls}:\n    def {name}(self): pass", namespace)
        assert mangled in vars(namespace[cls])


def test_built_class_is_a_real_class_with_shared_defaults():
    Holder = probe.Holder
    assert Holder.__module__ == "vorlan._glue_probe" and Holder.__qualname__ == "Holder"
    assert "_Holder__echo" in vars(Holder)
    first = Holder(value=3)
    assert first.value() == 3 and first.__dict__ == {"_Holder__value": 3}
    shared = first._Holder__echo(1)
    assert Holder()._Holder__echo(item=2) is shared and shared == [1, 2]
    assert first._Holder__echo(3, []) == [3]

    class Sub(Holder):
        pass

    assert Sub(value="x").value() == "x"


@pytest.mark.parametrize(
    "value, is_number, number, integer, flag, as_list",
    [
        (True, True, 1.0, 1, True, [True]),
        (3, True, 3.0, 3, False, [3]),
        (2.9, True, 2.9, 2, False, [2.9]),
        (-2.9, True, -2.9, -2, False, [-2.9]),
        ("3", False, -1.5, -7, False, ["3"]),
        (None, False, -1.5, -7, False, [None]),
        ((1, 2), False, -1.5, -7, False, [1, 2]),
        ([1], False, -1.5, -7, False, [1]),
    ],
)
def test_argument_normalisation(value, is_number, number, integer, flag, as_list):
    class IntLike(int):
        pass

    result = probe.normalise(value)
    assert result == {
        "is_number": is_number,
        "number_or": number,
        "integer_or": integer,
        "bool_or": flag,
        "as_list": as_list,
    }
    assert probe.normalise(IntLike(4))["is_number"] is False  # exact types only


def test_list_argument_is_kept_as_the_same_object():
    data = [1, 2]
    assert probe.normalise(data)["as_list"] is data


@pytest.mark.parametrize("value", ["  ÀÉ Straße ", "İ", 12, None, "\u2003x\u2003"])
def test_text_follows_host_rules(value):
    assert probe.text_lower_strip(value) == str(value).lower().strip()


def test_sibling_modules_are_found_in_the_package():
    assert probe.import_sibling("_activations") is importlib.import_module("vorlan._activations")


def test_failed_execution_reaches_the_importer_and_may_be_retried(run_python):
    result = run_python(
        """
        import importlib, sys
        torch = importlib.import_module("torch")
        sys.modules["torch"] = None                      # the tensor library is missing
        try:
            import vorlan._activations
        except ImportError as error:
            print(type(error).__name__, "torch" in str(error))
        sys.modules["torch"] = torch
        import vorlan._activations as loaded
        print(loaded.ActivationFunctions.__name__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["ModuleNotFoundError True", "ActivationFunctions"]


class Resource:
    def __init__(self, raises=None):
        self.raises = raises
        self.released = 0

    def release(self):
        self.released += 1
        if self.raises:
            raise self.raises("from release")


def succeeds():
    return "result"


def fails():
    raise ValueError("from the body")


@pytest.mark.parametrize(
    "release_raises, body, outcome",
    [
        (None, succeeds, "result"),
        (OSError, succeeds, "result"),                # an ordinary clean-up error is dropped
        (OSError, fails, ValueError),                 # ... and never hides the body's error
        (KeyboardInterrupt, succeeds, KeyboardInterrupt),
        (KeyboardInterrupt, fails, KeyboardInterrupt),  # an interrupt takes the body's error's place
        (SystemExit, fails, SystemExit),
    ],
)
def test_clean_up_drops_ordinary_errors_and_lets_interrupts_pass(release_raises, body, outcome):
    resource = Resource(release_raises)
    if isinstance(outcome, str):
        assert probe.released_after(resource, body) == outcome
    else:
        with pytest.raises(outcome):
            probe.released_after(resource, body)
    assert resource.released == 1
