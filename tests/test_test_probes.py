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


def test_every_probe_is_imported_through_probe_module():
    """Another way of importing a probe (importorskip, a plain import) would
    skip or fail without the CI rule."""
    import pathlib
    import re

    root = pathlib.Path(__file__).parent
    other = re.compile(r"importorskip\(\s*[\"']vorlan\._\w*probe|import\s+vorlan\._\w*probe|from\s+vorlan\s+import\s+_\w*probe"
                       r"|from\s+vorlan\._\w*probe\s+import")
    found = [f"{path.relative_to(root)}:{number}" for path in sorted(root.rglob("*.py")) if path.name != "test_test_probes.py"
             for number, line in enumerate(path.read_text().splitlines(), 1) if other.search(line)]
    assert found == []
