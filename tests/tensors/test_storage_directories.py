"""Work directory names, directory removal and the model file finder."""

import hashlib
import os
import shutil
import tempfile
import time

import pytest

P = "_VorlanTensors"


def call(model, name, *args, **kwargs):
    return getattr(model, P + name)(*args, **kwargs)


def test_temp_directory_joins_a_fresh_hash_of_the_clock(model, monkeypatch):
    clock = iter([1700000000123456789, 1700000000123456790])
    monkeypatch.setattr(time, "time_ns", lambda: next(clock))
    first = call(model, "__get_system_temp_directory")
    second = call(model, "__get_system_temp_directory")
    assert first == os.path.join(tempfile.gettempdir(), hashlib.sha256(b"1700000000123456789").hexdigest())
    assert second != first and len(os.path.basename(second)) == 64


@pytest.mark.parametrize(
    "environment, expected",
    [
        ({}, "/tmp"),
        ({"TMPDIR": "", "TEMP": "/from/temp"}, "/from/temp"),
        ({"TMP": "/from/tmp"}, "/from/tmp"),
        ({"TMPDIR": "/a", "TEMP": "/b"}, "/a"),
        ({"TMPDIR": ""}, ""),
    ],
)
def test_temp_directory_falls_back_to_the_environment(model, monkeypatch, environment, expected):
    def broken():
        raise FileNotFoundError("No usable temporary directory found")

    monkeypatch.setattr(tempfile, "gettempdir", broken)
    for name in ("TMPDIR", "TEMP", "TMP"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(time, "time_ns", lambda: 5)
    assert call(model, "__get_system_temp_directory") == os.path.join(expected, hashlib.sha256(b"5").hexdigest())


def test_timestamp_keeps_whole_seconds_and_falls_back(model, monkeypatch, capsys):
    monkeypatch.setattr(time, "time", lambda: 1700000000.987)
    assert call(model, "__get_current_timestamp") == "1700000000"
    monkeypatch.setattr(time, "time", lambda: float("nan"))
    assert call(model, "__get_current_timestamp") == "0000000000000"
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.__get_current_timestamp: ")


def test_delete_directory(model, tmp_path, capsys):
    tree = tmp_path / "parent" / "tree"
    (tree / "deep").mkdir(parents=True)
    (tree / "deep" / "file").write_text("x")
    for blank in ("", "   ", str(tmp_path / "missing")):
        assert call(model, "__delete_directory", blank) is True
    assert call(model, "__delete_directory", f"  {tree} ") is True
    assert not tree.exists() and tree.parent.is_dir()

    plain = tmp_path / "plain"
    plain.write_text("x")
    assert call(model, "__delete_directory", str(plain)) is False
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.__delete_directory: ")
    assert plain.exists()


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda path, target: os.symlink(target, path), "Cannot call rmtree on a symbolic link"),
        (lambda path, target: path.write_text("x"), "[Errno 20] Not a directory: "),
        (lambda path, target: os.mkfifo(path), "[Errno 20] Not a directory: "),
    ],
    ids=["link to a folder", "plain file", "pipe"],
)
def test_delete_directory_removes_nothing_but_a_folder(model, tmp_path, capsys, make, message):
    target = tmp_path / "target"
    (target / "inner").mkdir(parents=True)
    entry = tmp_path / "entry"
    make(entry, target)
    assert call(model, "__delete_directory", str(entry)) is False
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.__delete_directory: " + message)
    assert os.path.lexists(entry) and (target / "inner").is_dir()


@pytest.fixture
def tree(tmp_path):
    for name in ("b.vortensors", "a-c.vortensors", "a/b.vortensors", "bigmodel.vortensors",
                 "model.vortensors", ".hidden.vortensors", ".cache/m.vortensors", "x.vortensors/in.vortensors",
                 "M.VORTENSORS", "notes.txt"):
        path = tmp_path / "models" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("x")
    return tmp_path / "models"


@pytest.mark.parametrize(
    "extension, disregard, expected",
    [
        (".vortensors", [], ".cache/m.vortensors"),
        (".vortensors", [".cache/m.vortensors"], "a/b.vortensors"),
        (".vortensors", ("m.vortensors", "a/b.vortensors", "a-c.vortensors", "b.vortensors"), "bigmodel.vortensors"),
        (".vortensors", ["m.vortensors", "b.vortensors", "a-c.vortensors", "bigmodel.vortensors"], "model.vortensors"),
        (".vortensors", ["m.vortensors", "b.vortensors", "a-c.vortensors", "model.vortensors"], "bigmodel.vortensors"),
        (".vortensors", ["m.vortensors", "b.vortensors", "a-c.vortensors", "bigmodel.vortensors", " model.vortensors "],
         "x.vortensors/in.vortensors"),
        (".vortensors", "", None),
        (".vortensors", [""], None),
        (".txt", None, "notes.txt"),
        (".VORTENSORS", [], "M.VORTENSORS"),
        ("", ["m.vortensors"], "M.VORTENSORS"),
    ],
)
def test_finder_in_a_directory(model, tree, extension, disregard, expected):
    found = call(model, "__find_file", data_path=f" {tree}/ ", extension=extension, disregard=disregard)
    assert found == (f"{tree}/" if expected is None else f"{tree}/{expected}")


def test_finder_paths_that_are_not_searched(model, tree, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    assert call(model, "__find_file", data_path="   ") == ""
    assert call(model, "__find_file", data_path=None) == "None"
    assert call(model, "__find_file", data_path=" models/.hidden.vortensors ", extension=".x",
                disregard=["hidden.vortensors"]) == "models/.hidden.vortensors"
    assert call(model, "__find_file", data_path="./models/a", extension=".vortensors") == "models/a/b.vortensors"
    assert call(model, "__find_file", data_path=" nowhere ", extension=".vortensors") == "nowhere"
    shutil.rmtree(tree / ".cache")
    (tree / "a" / "b.vortensors").unlink()
    assert call(model, "__find_file", data_path="models/a", extension=".vortensors") == "models/a"
    assert capsys.readouterr().out == ""


def test_finder_failure_returns_the_path(model, tree, monkeypatch, capsys):
    import pathlib

    def broken(self, pattern):
        raise OSError("walk failed")

    monkeypatch.setattr(pathlib.Path, "rglob", broken)
    assert call(model, "__find_file", data_path=f" {tree} ", extension=".vortensors") == str(tree)
    assert capsys.readouterr().out == "ERROR in VorlanTensors.__find_file: walk failed\n"
