"""The configuration file: the host json text, a write that never destroys
the previous file, the reader's failures and its one-time reload of a model
whose file went missing."""

import json
import os

import pytest

P = "_VorlanTensors"

CONFIGURATION = {
    "precision": 0.5,
    "end_tag": "fím ✓",
    "delay": 0.005,
    "generalization": True,
    "generation": 3,
    "vorlan_configuration": [True, "linear", 0.0, 1.0, False, []],
}


def write(model, tensors, path):
    return getattr(model, P + "__save_tensors_dictionary")(tensors, path)


def read(model, path):
    return getattr(model, P + "__load_tensors_dictionary")(tensors_path=path)


def test_round_trip_with_the_host_layout(model, tmp_path):
    path = tmp_path / "new" / "dirs" / "configuration.json"
    assert write(model, CONFIGURATION, f"  {path}\t") is True
    text = path.read_bytes().decode("utf-8")
    assert text == json.dumps(CONFIGURATION, ensure_ascii=False, indent="\t")
    assert '"vorlan_configuration": [\n\t\ttrue,' in text and "\t\t[]\n\t]\n}" in text
    assert read(model, str(path)) == CONFIGURATION

    assert write(model, {"only": 1}, str(path)) is True
    assert read(model, str(path)) == {"only": 1}
    assert os.listdir(path.parent) == ["configuration.json"]


@pytest.mark.parametrize("tensors, path", [({}, "x.json"), (CONFIGURATION, ""), (CONFIGURATION, "  \t"), ([], "x.json")])
def test_nothing_to_write(model, tmp_path, monkeypatch, capsys, tensors, path):
    monkeypatch.chdir(tmp_path)
    assert write(model, tensors, path) is False
    assert os.listdir(tmp_path) == [] and capsys.readouterr().out == ""


def test_an_unencodable_value_keeps_the_previous_file(model, tmp_path, capsys):
    path = tmp_path / "configuration.json"
    write(model, CONFIGURATION, str(path))
    before = path.read_bytes()
    assert write(model, {"precision": 1.0, "vorlan_configuration": [object()]}, str(path)) is False
    assert "is not JSON serializable" in capsys.readouterr().out
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["configuration.json"]


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o700])
def test_the_new_content_never_has_more_permissions_than_the_file_it_replaces(model, tmp_path, monkeypatch, mode):
    path = tmp_path / "configuration.json"
    write(model, {"old": 1}, str(path))
    path.chmod(mode)
    modes = []
    real_fsync = os.fsync

    def fsync(descriptor):
        # the new content is all written by now, before the final chmod
        modes.append(os.fstat(descriptor).st_mode & 0o777)
        return real_fsync(descriptor)

    monkeypatch.setattr(os, "fsync", fsync)
    old_mask = os.umask(0o022)
    try:
        assert write(model, {"new": 2}, str(path)) is True
    finally:
        os.umask(old_mask)
    assert modes and all(seen & ~mode == 0 for seen in modes[:1])
    assert os.stat(path).st_mode & 0o777 == mode and read(model, str(path)) == {"new": 2}


@pytest.mark.parametrize(
    "content, message",
    [
        (b"{not json", "Expecting property name enclosed in double quotes"),
        (b"\xef\xbb\xbf{}", "Unexpected UTF-8 BOM"),
        (b'{"a": "\xff"}', "can't decode byte 0xff"),
    ],
)
def test_unreadable_files_give_an_empty_mapping(model, tmp_path, capsys, content, message):
    path = tmp_path / "configuration.json"
    path.write_bytes(content)
    assert read(model, str(path)) == {}
    out = capsys.readouterr().out
    assert out.startswith("ERROR in VorlanTensors.__load_tensors_dictionary: ") and message in out


def test_an_oversized_file_is_not_read(model, tmp_path, capsys):
    path = tmp_path / "configuration.json"
    path.write_text(json.dumps({"end_tag": "x" * (16 << 20)}), encoding="utf-8")
    assert read(model, str(path)) == {}
    assert "the configuration file is larger than 16777216 characters" in capsys.readouterr().out


def test_a_pipe_is_not_read(model, tmp_path, capsys):
    path = tmp_path / "configuration.json"
    os.mkfifo(path)
    assert read(model, str(path)) == {}
    assert "not a regular file" in capsys.readouterr().out


def test_an_empty_path_touches_nothing(model, monkeypatch):
    monkeypatch.setattr(model, "loadModel", lambda **kwargs: pytest.fail("no reload"), raising=False)
    assert read(model, "") == {} and read(model, None) == {}


@pytest.fixture
def loaded(model, tmp_path):
    """An instance with an unsaved work directory and an extraction directory
    whose configuration file went missing."""
    work = tmp_path / "work"
    (work / "inputs").mkdir(parents=True)
    extraction = tmp_path / "extraction"
    (extraction / "sub").mkdir(parents=True)
    setattr(model, P + "__files_path", str(work))
    setattr(model, P + "__extraction_directory", str(extraction))
    setattr(model, P + "__model_path", str(tmp_path / "m.vortensors"))
    return model, work, extraction


@pytest.mark.parametrize("archive_has_it", [True, False])
def test_a_missing_file_reloads_the_model_once(loaded, tmp_path, archive_has_it):
    model, work, extraction = loaded
    calls = []

    def load_model(model_path="", progress=True):
        calls.append((model_path, progress, extraction.exists()))
        extraction.mkdir()
        if archive_has_it:
            (extraction / "configuration.json").write_text('{"end_tag": "again"}')
        # the load reads its configuration; that read must not reload again
        read(model, str(extraction / "configuration.json"))
        return True

    model.loadModel = load_model
    expected = {"end_tag": "again"} if archive_has_it else {}
    assert read(model, str(extraction / "configuration.json")) == expected
    assert calls == [(str(tmp_path / "m.vortensors"), False, False)]
    assert (work / "inputs").is_dir()  # the unsaved training stays

    # the limit lasts only while the reload runs
    (extraction / "configuration.json").unlink(missing_ok=True)
    read(model, str(extraction / "configuration.json"))
    assert len(calls) == 2


def test_a_failed_clearing_is_reported_as_close(loaded, monkeypatch, capsys):
    model, work, extraction = loaded
    import shutil

    def refuse(path, *args, **kwargs):
        raise PermissionError(13, "Permission denied", str(path))

    monkeypatch.setattr(shutil, "rmtree", refuse)
    loads = []
    model.loadModel = lambda **kwargs: loads.append(kwargs) or True
    assert read(model, str(extraction / "configuration.json")) == {}
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.close: [Errno 13] Permission denied")
    assert loads == [{"model_path": getattr(model, P + "__model_path"), "progress": False}]
