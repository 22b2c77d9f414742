"""The shared forms for three host operations: `from module import name`
looked up at every call, ownership of a new reference from the C API, and a
private method of an instance found on the instance at every call."""

import builtins
import os
import sys

import pytest

from tests.conftest import probe_module

probe = probe_module("_host_probe")


def host_import_error(statement):
    with pytest.raises(ImportError) as host:
        exec(statement, {})
    return host


# ---------------------------------------------------------------- import_from


def test_a_name_is_looked_up_at_every_call(monkeypatch):
    real = os.path.join
    assert probe.import_from("os.path", "join") is real
    replaced = lambda *parts: "replaced"
    monkeypatch.setattr(os.path, "join", replaced)
    assert probe.import_from("os.path", "join") is replaced
    monkeypatch.undo()
    assert probe.import_from("os.path", "join") is real


@pytest.mark.parametrize(
    "module, name, blocked",
    [
        ("os", "no_such_name_here", None),  # a missing name
        ("json", "loads", "json"),  # a module the host blocked
        ("email.mime", "text", "email.mime.text"),  # a submodule the host blocked
    ],
)
def test_failures_are_the_hosts_import_errors(monkeypatch, module, name, blocked):
    __import__(module)
    if blocked:
        monkeypatch.setitem(sys.modules, blocked, None)
        if "." in blocked:
            monkeypatch.delattr(sys.modules[module], name, raising=False)
    host = host_import_error(f"from {module} import {name}")
    with pytest.raises(ImportError) as ours:
        probe.import_from(module, name)
    assert type(ours.value) is type(host.value)
    assert str(ours.value) == str(host.value)


@pytest.fixture
def package(tmp_path, monkeypatch):
    """A package `hostprobe_pkg` with a submodule, neither imported yet."""
    root = tmp_path / "hostprobe_pkg"
    root.mkdir()
    (root / "__init__.py").write_text("VALUE = 1\n")
    (root / "sub.py").write_text("NAME = 'sub'\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in ("hostprobe_pkg", "hostprobe_pkg.sub"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    yield "hostprobe_pkg"
    for name in ("hostprobe_pkg", "hostprobe_pkg.sub"):
        sys.modules.pop(name, None)


def test_a_module_or_submodule_not_imported_yet_is_imported(package):
    assert probe.import_from(package, "VALUE") == 1
    assert "hostprobe_pkg.sub" not in sys.modules
    # The package is imported now, but its submodule is not an attribute yet.
    sub = probe.import_from(package, "sub")
    assert sub is sys.modules["hostprobe_pkg.sub"] and sub.NAME == "sub"


def test_a_replaced_import_function_is_called_as_the_statement_calls_it(monkeypatch):
    calls = []
    real = builtins.__import__

    def recording(name, globals=None, locals=None, fromlist=(), level=0):
        calls.append((name, tuple(fromlist or ()), level))
        return real(name, globals, locals, fromlist, level)

    monkeypatch.setattr(builtins, "__import__", recording)
    assert probe.import_from("os", "sep") == os.sep  # already imported, still asked
    monkeypatch.undo()
    assert calls == [("os", ("sep",), 0)]
    assert probe.import_from("os", "sep") == os.sep
    assert len(calls) == 1


# ---------------------------------------------------------------- steal


class FailingIteration:
    def __init__(self, error):
        self.error = error

    def __iter__(self):
        raise self.error


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1, 2], (1, 2)),
        ("ab", ("a", "b")),
        (5, TypeError),
        (FailingIteration(ValueError("broken")), ValueError),
        (FailingIteration(KeyboardInterrupt()), KeyboardInterrupt),
    ],
)
def test_a_new_reference_is_owned_or_its_error_raised(value, expected):
    if isinstance(expected, tuple):
        assert probe.stolen_tuple(value) == expected
        return
    with pytest.raises(expected) as ours:
        probe.stolen_tuple(value)
    with pytest.raises(expected) as host:
        tuple(value)
    assert str(ours.value) == str(host.value)


# ---------------------------------------------------------------- private methods


@pytest.fixture
def counter():
    return probe.Counter()


def test_the_classs_own_private_method_is_called_and_recognised(counter):
    assert probe.call_private(counter, "__step", 2) == 2
    assert probe.call_private(counter, "__step") == 1
    assert probe.is_own_method(counter, "__step") is True


@pytest.mark.parametrize("where", ["instance", "class", "other instance"])
def test_a_method_a_host_put_in_place_is_the_one_called(monkeypatch, counter, where):
    if where == "instance":
        counter._Counter__step = lambda by=1: ("instance", by)
        expected = ("instance", 5)
    elif where == "class":
        monkeypatch.setattr(probe.Counter, "_Counter__step", lambda self, by=1: ("class", by))
        expected = ("class", 5)
    else:
        other = probe.Counter()
        other._Counter__count = 100
        counter._Counter__step = other._Counter__step
        expected = 105
    assert probe.call_private(counter, "__step", 5) == expected
    assert probe.is_own_method(counter, "__step") is False


class Guarded:
    def __init__(self, error):
        self.error = error

    @property
    def _Counter__probe(self):
        raise self.error


@pytest.mark.parametrize(
    "instance, outcome",
    [
        (probe.Counter(), "fallback"),  # no such method
        (Guarded(ValueError("lookup failed")), "fallback"),
        (Guarded(KeyboardInterrupt()), KeyboardInterrupt),
    ],
)
def test_the_fallback_form_gives_the_fallback_only_for_ordinary_failures(instance, outcome):
    method = "__probe"
    fallback = object()
    if outcome == "fallback":
        assert probe.private_method_or(instance, method, fallback) is fallback
        with pytest.raises(Exception):
            probe.call_private(instance, method)
    else:
        with pytest.raises(outcome):
            probe.private_method_or(instance, method, fallback)
