"""Tests that need a test probe skip when it is not built, except under CI,
where a lost probe must fail the run instead of hiding untested glue."""

import importlib

import pytest

from tests.conftest import probe_module

MISSING = "_no_such_probe"


@pytest.mark.parametrize("value", ["true", "True", "1", "yes"])
def test_missing_probe_fails_under_ci(monkeypatch, value):
    monkeypatch.setenv("CI", value)
    with pytest.raises(pytest.fail.Exception, match="vorlan._no_such_probe is not built"):
        probe_module(MISSING)


@pytest.mark.parametrize("value", [None, "", "false", "0"])
def test_missing_probe_skips_elsewhere(monkeypatch, value):
    if value is None:
        monkeypatch.delenv("CI", raising=False)
    else:
        monkeypatch.setenv("CI", value)
    with pytest.raises(pytest.skip.Exception, match="vorlan._no_such_probe is not built") as skipped:
        probe_module(MISSING)
    assert skipped.value.allow_module_level


@pytest.mark.parametrize("ci", ["true", "false"])
def test_a_probe_missing_something_it_needs_is_an_error(monkeypatch, ci):
    """Only the probe itself being absent counts as 'not built'."""
    monkeypatch.setenv("CI", ci)

    def import_module(name):
        raise ModuleNotFoundError("No module named 'needed_by_probe'", name="needed_by_probe")

    monkeypatch.setattr(importlib, "import_module", import_module)
    with pytest.raises(ModuleNotFoundError, match="needed_by_probe"):
        probe_module("_glue_probe")
