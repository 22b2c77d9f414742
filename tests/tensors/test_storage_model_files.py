"""Saving and loading model archives: a model directory filled by the storage
methods saved and loaded back, the numbered names, the restored
configuration, the extraction directories and the failures that must leave
neither a half-made model nor a lost archive."""

import base64
import json
import os
import stat
import tempfile

import pytest
from tests.tensors.conftest import count_unpackings  # noqa: E402

P = "_VorlanTensors"
HEADER = b"000x 000x 000x 000x 000x 000x 000x 000x"

CONFIGURATION = {
    "precision": 0.7,
    "end_tag": "fim",
    "delay": 0.01,
    "generalization": True,
    "generation": 4,
    "vorlan_configuration": [True, "linear", 0.0, 1.0, False, True],
}


def call(model, name, *args, **kwargs):
    return getattr(model, P + name)(*args, **kwargs)


def train(model, work, configuration=CONFIGURATION):
    """What training leaves behind: both token dictionaries, a sample and the
    configuration file, written by the storage methods."""
    setattr(model, P + "__files_path", str(work))
    call(model, "__save_key_value", ["hello", "there"], str(work / "inputs"))
    call(model, "__save_key_value", ["general", "kenobi"], str(work / "outputs"))
    prompt = call(model, "__value_to_key", ["hello", "there"], str(work / "inputs"))
    answer = call(model, "__value_to_key", ["general", "kenobi"], str(work / "outputs"))
    assert call(model, "__save_tensor", embeddings_vectors=[prompt, answer], save_path=str(work))
    setattr(model, P + "__adjusted_model",
            call(model, "__save_tensors_dictionary", configuration, str(work / "configuration.json")))


def extraction_of(archive):
    name = base64.b64encode(os.path.basename(str(archive)).encode()).decode()
    return os.path.join(tempfile.gettempdir(), name)


# Extraction directories go below each test's own temporary directory.
pytestmark = pytest.mark.usefixtures("private_tmp")


def test_save_and_load_round_trip(make_model, tmp_path):
    first = make_model()
    work = tmp_path / "work"
    train(first, work)
    assert first.saveModel(model_path=" runs/chat ", progress=False) is True
    archive = tmp_path / "runs" / "chat.vortensors"
    assert archive.read_bytes()[:41] == HEADER + b"\x1f\x8b"
    assert not work.exists() and os.listdir(tmp_path / "runs") == ["chat.vortensors"]

    second = make_model()
    assert second.loadModel("runs", progress=False) is True
    directory = getattr(second, P + "__extraction_directory")
    assert directory == extraction_of(archive) and getattr(second, P + "__model_path") == "runs/chat.vortensors"
    assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
    assert (second.precision, second.end_tag, second.delay, second.generalization) == (0.7, "fim", 0.01, True)
    assert getattr(second, P + "__generation") == 4 and getattr(second, P + "__add_hidden_layer") is True
    assert getattr(second, P + "__vorlan_configuration") == CONFIGURATION["vorlan_configuration"]
    keys = call(second, "__value_to_key", ["general", "kenobi"], os.path.join(directory, "outputs"))
    assert call(second, "__key_to_value", keys, os.path.join(directory, "outputs")) == ["general", "kenobi"]
    assert getattr(second, P + "__loaded_model") is True

    assert second.close() is True and not os.path.exists(directory)


@pytest.mark.parametrize(
    "given, looked_up",
    [("", "model.vortensors"), ("archive", "archive.vortensors"), ("archive.bin", "archive.bin.vortensors"),
     ("archive.VORTENSORS", "archive.VORTENSORS.vortensors")],
)
def test_missing_archives_change_nothing(model, tmp_path, capsys, given, looked_up):
    (tmp_path / "archive.bin").write_text("x")
    before = dict(vars(model))
    assert model.loadModel(given) is False
    assert capsys.readouterr().out == f'The path to the model "{looked_up}" does not exist.\n'
    assert vars(model) == before


def test_a_directory_gives_its_first_archive(make_model, tmp_path):
    for name in ("b/second", "a/first", "a/.hidden"):
        trainer = make_model()
        train(trainer, tmp_path / "work" / name)
        assert trainer.saveModel(f"models/{name}", progress=False)
    model = make_model()
    assert model.loadModel("models", progress=False) is True
    assert getattr(model, P + "__model_path") == "models/a/first.vortensors"


@pytest.fixture
def archive(make_model, tmp_path):
    trainer = make_model()
    train(trainer, tmp_path / "work")
    assert trainer.saveModel("saved/model", progress=False)
    return tmp_path / "saved" / "model.vortensors"


def with_configuration(make_model, tmp_path, configuration):
    trainer = make_model()
    work = tmp_path / "cwork"
    train(trainer, work, configuration)
    assert trainer.saveModel("custom/model", progress=False)
    return "custom/model.vortensors"


@pytest.mark.parametrize(
    "configuration, expected",
    [
        ({"precision": 1.5, "delay": -1, "generation": 0}, {"precision": 1.0, "delay": 0.0, "generation": 1}),
        ({"precision": -0.2, "delay": "0.5", "generation": 2.9}, {"precision": 0.0, "delay": 0.5, "generation": 2}),
        ({"precision": 0, "generation": "x"}, {"precision": 0, "generation": 3}),
        ({"precision": "0.7", "generation": "7"}, {"precision": 0.7, "generation": 7}),
        ({"precision": None, "end_tag": None}, {"precision": None, "end_tag": "None"}),
        ({"precision": 0.4}, {"precision": 0.4, "end_tag": "", "delay": 0.005, "generalization": False,
                              "generation": 3, "vorlan_configuration": [], "add_hidden_layer": "kept"}),
        ({"vorlan_configuration": "ab"}, {"vorlan_configuration": ["a", "b"], "add_hidden_layer": True}),
        ({"vorlan_configuration": 5}, {"vorlan_configuration": [], "add_hidden_layer": "kept"}),
        ({"vorlan_configuration": [1, 0]}, {"add_hidden_layer": False}),
    ],
)
def test_configuration_values_are_converted(make_model, tmp_path, configuration, expected):
    path = with_configuration(make_model, tmp_path, configuration)
    model = make_model()
    setattr(model, P + "__add_hidden_layer", "kept")
    assert model.loadModel(path, progress=False) is True
    seen = {
        "precision": model.precision, "end_tag": model.end_tag, "delay": model.delay,
        "generalization": model.generalization, "generation": getattr(model, P + "__generation"),
        "vorlan_configuration": getattr(model, P + "__vorlan_configuration"),
        "add_hidden_layer": getattr(model, P + "__add_hidden_layer"),
    }
    for key, value in expected.items():
        assert seen[key] == value and type(seen[key]) is type(value), key


@pytest.mark.parametrize("configuration", [{"precision": "high"}, {"delay": None}, {"delay": [1]}])
def test_a_malformed_configuration_assigns_nothing(make_model, tmp_path, capsys, configuration):
    path = with_configuration(make_model, tmp_path, dict(configuration, end_tag="new"))
    model = make_model()
    setattr(model, P + "__loaded_model", True)
    assert model.loadModel(path, progress=False) is False
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.loadModel: ")
    assert model.end_tag == "" and model.precision is None and model.delay == 0.005
    assert getattr(model, P + "__loaded_model") is False


@pytest.mark.parametrize(
    "content",
    [b"no marker at all", HEADER + b"\x1f\x8b\x08\x00garbage", HEADER + b"\x1f\x8b" + b"\x00" * 30],
)
def test_a_broken_archive_loads_nothing_and_leaves_no_directory(model, tmp_path, private_tmp, content):
    (tmp_path / "broken.vortensors").write_bytes(content)
    model.precision = 0.3
    assert model.loadModel("broken.vortensors", progress=False) is False
    assert getattr(model, P + "__loaded_model") is False and model.precision == 0.3
    assert os.listdir(private_tmp) == []


def test_a_truncated_archive_leaves_no_directory(model, archive, tmp_path, private_tmp):
    data = archive.read_bytes()
    archive.write_bytes(data[: len(data) // 2])
    assert model.loadModel(str(archive), progress=False) is False
    assert os.listdir(private_tmp) == []


def test_an_extraction_directory_is_reused_only_when_it_is_this_archives(make_model, archive, tmp_path):
    model = make_model()
    calls = count_unpackings(model)
    assert model.loadModel(str(archive), progress=False) is True
    first = getattr(model, P + "__extraction_directory")
    assert model.loadModel(str(archive), progress=False) is True
    assert len(calls) == 1 and getattr(model, P + "__extraction_directory") == first

    # same base name, other folder: never the first archive's directory
    other = tmp_path / "elsewhere" / "model.vortensors"
    other.parent.mkdir()
    other.write_bytes(archive.read_bytes())
    assert model.loadModel(str(other), progress=False) is True
    beside = getattr(model, P + "__extraction_directory")
    assert len(calls) == 2 and beside.startswith(first + "-") and os.path.isdir(first)

    # the archive changed: unpacked anew
    os.utime(archive, ns=(1, 1))
    assert model.loadModel(str(archive), progress=False) is True
    assert len(calls) == 3 and getattr(model, P + "__extraction_directory") not in (first, beside)

    # close removes every directory this instance made
    made = [first, beside, getattr(model, P + "__extraction_directory")]
    assert model.close() is True
    assert not any(os.path.exists(path) for path in made)


@pytest.mark.parametrize("planted", ["empty directory", "foreign marker", "link"])
def test_a_planted_directory_is_not_trusted(make_model, archive, tmp_path, planted):
    target = extraction_of(archive)
    decoy = tmp_path / "decoy"
    decoy.mkdir()
    (decoy / "configuration.json").write_text(json.dumps({"end_tag": "planted"}))
    if planted == "link":
        os.symlink(decoy, target)
    elif planted == "empty directory":
        os.mkdir(target)
    else:
        (decoy / ".provenance").write_text(json.dumps({"archive": "/elsewhere", "size": 1, "mtime_ns": 1}))
        os.rename(decoy, target)
    model = make_model()
    assert model.loadModel(str(archive), progress=False) is True
    assert model.end_tag == "fim" and getattr(model, P + "__extraction_directory") != target
    assert os.path.lexists(target)


@pytest.mark.skipif(os.geteuid() != 0, reason="handing a directory to another user needs root")
def test_a_directory_of_another_user_is_not_trusted(make_model, archive):
    first = make_model()
    assert first.loadModel(str(archive), progress=False)
    directory = getattr(first, P + "__extraction_directory")
    os.chown(directory, 4242, 4242)
    second = make_model()
    calls = count_unpackings(second)
    assert second.loadModel(str(archive), progress=False) is True
    assert len(calls) == 1 and getattr(second, P + "__extraction_directory").startswith(directory + "-")


def test_an_archive_without_configuration_reloads_once(make_model, tmp_path):
    trainer = make_model()
    work = tmp_path / "work"
    train(trainer, work)
    (work / "configuration.json").unlink()
    assert trainer.saveModel("bare", progress=False)
    model = make_model()
    model.end_tag = "previous"
    calls = count_unpackings(model)
    assert model.loadModel("bare", progress=False) is True
    assert len(calls) == 2 and model.end_tag == "previous"


def test_a_deleted_configuration_file_is_unpacked_again(make_model, archive):
    model = make_model()
    assert model.loadModel(str(archive), progress=False) is True
    os.remove(os.path.join(getattr(model, P + "__extraction_directory"), "configuration.json"))
    model.end_tag = "changed"
    assert model.loadModel(str(archive), progress=False) is True
    assert model.end_tag == "fim"


# ---------------------------------------------------------------- saving


def listing(directory):
    return sorted(name for name in os.listdir(directory) if not name.startswith("."))


def stem_files(directory, names):
    directory.mkdir(exist_ok=True)
    for name in names:
        (directory / f"{name}.vortensors").write_text(name)


@pytest.mark.parametrize(
    "present, written, renamed",
    [
        ([], "model", {}),
        (["model"], "model-2", {"model": "model-1"}),
        (["model-1", "model-2"], "model-3", {}),
        ([f"model-{i}" for i in range(1, 9)], "model-9", {}),
        ([f"model-{i}" for i in range(1, 10)], "model-10", {f"model-{i}": f"model-0{i}" for i in range(1, 10)}),
        ([f"model-{i:02d}" for i in range(1, 11)], "model-11", {}),
        ([f"model-{i:02d}" for i in range(1, 100)], "model-100", {f"model-{i:02d}": f"model-{i:03d}" for i in range(1, 100)}),
        (["model-7"], "model-2", {"model-7": "model-1"}),
        (["model-01"], "model-2", {"model-01": "model-1"}),
        (["model2", "model-copy", "model-1x"], "model", {}),
        (["model-1", "model-3"], "model-4", {}),  # the next number is taken: the next free one
    ],
)
def test_numbered_names(make_model, tmp_path, present, written, renamed):
    target = tmp_path / "out"
    stem_files(target, present)
    model = make_model()
    train(model, tmp_path / "work")
    assert model.saveModel("out/model.vortensors", progress=False) is True
    expected = sorted([renamed.get(name, name) + ".vortensors" for name in present] + [written + ".vortensors"])
    assert listing(target) == expected
    for old, new in renamed.items():
        assert (target / f"{new}.vortensors").read_text() == old
    assert (target / f"{written}.vortensors").read_bytes()[:39] == HEADER


@pytest.mark.parametrize("stem", ["model", os.fsdecode(b"mod\xe9l")])
def test_numbering_among_names_in_another_encoding(make_model, tmp_path, stem):
    target = tmp_path / "out"
    target.mkdir()
    (target / os.fsdecode(b"\xff-latin.txt")).write_text("other")
    (target / f"{stem}.vortensors").write_text("first")
    model = make_model()
    train(model, tmp_path / "work")
    assert model.saveModel(f"out/{stem}", progress=False) is True
    assert (target / f"{stem}-1.vortensors").read_text() == "first"
    assert (target / f"{stem}-2.vortensors").read_bytes()[:39] == HEADER
    assert (target / os.fsdecode(b"\xff-latin.txt")).read_text() == "other"


def test_numbering_never_overwrites(make_model, tmp_path):
    # the unnumbered version and model-1 both want model-01
    present = ["model"] + [f"model-{i}" for i in range(1, 9)]
    target = tmp_path / "out"
    stem_files(target, present)
    (target / "model-10.vortensors").mkdir()  # a directory counts as a version
    model = make_model()
    train(model, tmp_path / "work")
    assert model.saveModel("out/model", progress=False) is True
    contents = {p.read_text() for p in target.iterdir() if p.is_file() and p.read_bytes()[:39] != HEADER}
    assert contents == set(present)
    assert len(listing(target)) == len(present) + 2
    assert (target / "model-11.vortensors").read_bytes()[:39] == HEADER


@pytest.fixture
def another_save(monkeypatch):
    """`another_save(target, renames, written)`: once a save has packed its
    archive and listed the versions in `target`, another save to the same path
    renames versions (old name to new name) and writes its own archive."""

    def arrange(target, renames, written):
        real = os.listdir

        def listdir(path="."):
            names = real(path)
            if os.path.abspath(path) == str(target) and any(n.startswith(".model.vortensors.") for n in names):
                monkeypatch.setattr(os, "listdir", real)
                for old, new in renames.items():
                    os.rename(target / f"{old}.vortensors", target / f"{new}.vortensors")
                (target / f"{written}.vortensors").write_text("other")
            return names

        monkeypatch.setattr(os, "listdir", listdir)

    return arrange


@pytest.mark.parametrize(
    "present, renames, other, written",
    [
        (["model-1", "model-2"], {}, "model-3", "model-4"),  # the number chosen is taken
        (["model"], {"model": "model-1"}, "model-2", "model-3"),  # the version to rename is gone
        ([f"model-{i}" for i in range(1, 10)], {f"model-{i}": f"model-0{i}" for i in range(1, 10)}, "model-10",
         "model-11"),
        ([f"model-{i}" for i in range(1, 10)], {}, "model-10", "model-11"),  # renamed to model-0x once, by this one
    ],
)
def test_another_save_to_the_path_meanwhile_leaves_this_one_the_next_number(make_model, tmp_path, capsys,
                                                                            another_save, present, renames,
                                                                            other, written):
    target = tmp_path / "out"
    stem_files(target, present)
    another_save(target, renames, other)
    model = make_model()
    train(model, tmp_path / "work")
    assert model.saveModel("out/model", progress=False) is True
    assert "ERROR" not in capsys.readouterr().out
    width = len(written) - len("model-")
    earlier = {f"model-{int(name[6:] or 1):0{width}d}": name for name in present}
    assert listing(target) == sorted(f"{name}.vortensors" for name in [*earlier, other, written])
    for name, content in earlier.items():
        assert (target / f"{name}.vortensors").read_text() == content
    assert (target / f"{other}.vortensors").read_text() == "other"
    assert (target / f"{written}.vortensors").read_bytes()[:39] == HEADER


def test_a_save_that_fails_after_another_took_its_number_puts_the_versions_back(make_model, tmp_path, capsys,
                                                                                another_save, monkeypatch):
    target = tmp_path / "out"
    stem_files(target, ["model"])
    another_save(target, {}, "model-2")  # this save renamed model to model-1, and then chose model-3
    model = make_model()
    train(model, tmp_path / "work")
    real = os.fsencode

    def fsencode(path):
        if os.path.basename(str(path)) == "model-3.vortensors":
            raise OSError("the disk went away")
        return real(path)

    monkeypatch.setattr(os, "fsencode", fsencode)
    assert model.saveModel("out/model", progress=False) is False
    assert "the disk went away" in capsys.readouterr().out
    assert sorted(os.listdir(target)) == ["model-2.vortensors", "model.vortensors"]
    assert (target / "model.vortensors").read_text() == "model"


def test_untrained_instances_save_nothing_and_remove_nothing(make_model, archive, tmp_path, capsys):
    model = make_model()
    assert model.loadModel(str(archive), progress=False)
    work = tmp_path / "unsaved"
    work.mkdir()
    setattr(model, P + "__files_path", str(work))
    assert model.saveModel("x", progress=False) is False
    assert capsys.readouterr().out == ""
    assert work.is_dir() and os.path.isdir(getattr(model, P + "__extraction_directory"))
    assert not (tmp_path / "x.vortensors").exists()


def test_a_second_save_without_training_renames_nothing(make_model, tmp_path):
    model = make_model()
    train(model, tmp_path / "work")
    assert model.saveModel(progress=False) is True
    assert model.saveModel(progress=False) is False
    assert listing(tmp_path) == ["model.vortensors", "system-temp"]


@pytest.mark.parametrize("failure", ["false", "raises"])
def test_a_failed_packing_renames_nothing_and_leaves_no_file(make_model, tmp_path, capsys, failure):
    target = tmp_path / "out"
    stem_files(target, ["model"])
    model = make_model()
    work = tmp_path / "work"
    train(model, work)
    seen = []

    def failing(directory, path, progress):
        seen.append((directory, path, progress))
        with open(path, "wb") as file:
            file.write(b"partial")
        if failure == "raises":
            raise OSError("disk full")
        return False

    setattr(model, P + "__compact_model", failing)
    assert model.saveModel("out/model", progress=0) is False
    assert os.listdir(target) == ["model.vortensors"] and work.is_dir()
    ((directory, path, progress),) = seen
    assert directory == str(work) and progress is False
    assert os.path.dirname(path) == "out" and not path.endswith(".vortensors")
    assert os.path.basename(path).startswith(".")


@pytest.mark.parametrize("undo_error, raised", [(OSError, None), (KeyboardInterrupt, KeyboardInterrupt)])
def test_a_failed_final_rename_puts_the_versions_back_and_lets_interrupts_pass(make_model, tmp_path, capsys,
                                                                               monkeypatch, undo_error, raised):
    # the archive cannot take its numbered name; putting "model" back fails too
    target = tmp_path / "out"
    stem_files(target, ["model"])
    model = make_model()
    train(model, tmp_path / "work")
    real = os.fsencode
    renames = []

    def fsencode(path):
        name = os.path.basename(str(path))
        if name.startswith(".model"):
            raise OSError("the disk went away")
        if name == "model-1.vortensors":
            renames.append(name)
            if len(renames) == 2:  # the second time: the rename back
                raise undo_error("during the rename back")
        return real(path)

    monkeypatch.setattr(os, "fsencode", fsencode)
    if raised:
        with pytest.raises(raised):
            model.saveModel("out/model", progress=False)
    else:
        assert model.saveModel("out/model", progress=False) is False
        assert "the disk went away" in capsys.readouterr().out
    monkeypatch.undo()
    assert [name for name in listing(target) if not name.startswith(".")] == ["model-1.vortensors"]


@pytest.mark.parametrize(
    "given, written",
    [("runs/a", "runs/a.vortensors"), ("model.VORTENSORS", "model.VORTENSORS.vortensors"),
     ("out/", "out/.vortensors"), (None, "None.vortensors"), ("~user/m", "~user/m.vortensors")],
)
def test_save_names(make_model, tmp_path, given, written):
    model = make_model()
    train(model, tmp_path / "work")
    assert model.saveModel(given, progress=False) is True
    assert (tmp_path / written).read_bytes()[:39] == HEADER


def test_the_bare_extension_name_never_replaces_a_file(make_model, tmp_path, capsys):
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / ".vortensors").write_text("precious")
    model = make_model()
    train(model, tmp_path / "work")
    assert model.saveModel("out/", progress=False) is False
    assert "File exists" in capsys.readouterr().out
    assert (tmp_path / "out" / ".vortensors").read_text() == "precious"
    assert os.listdir(tmp_path / "out") == [".vortensors"] and (tmp_path / "work").is_dir()


def test_a_base_name_whose_base64_holds_a_slash(make_model, tmp_path, private_tmp):
    trainer = make_model()
    train(trainer, tmp_path / "work")
    assert trainer.saveModel("é?", progress=False)
    model = make_model()
    assert model.loadModel("é?", progress=False) is True
    directory = getattr(model, P + "__extraction_directory")
    assert directory == os.path.join(str(private_tmp), "w6k", "LnZvcnRlbnNvcnM=") and model.end_tag == "fim"
    assert stat.S_IMODE(os.stat(private_tmp / "w6k").st_mode) == 0o700
    assert model.close() is True and not os.path.exists(directory)
