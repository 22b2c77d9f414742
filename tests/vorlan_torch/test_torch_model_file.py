"""The network model file: paths, round trips, progress and refused content."""

import os

import pytest
import torch

from vorlan._vorlan_torch import VorlanTorch

INPUTS = [[1.0, 2.0, 0.5], [2.0, 0.5, 1.0], [0.0, 1.0, 1.0], [1.5, 1.5, 0.0]]
OUTPUTS = [[a + b, b - c] for a, b, c in INPUTS]


@pytest.fixture
def trained():
    network = VorlanTorch()
    network.addHiddenLayer(4, "tanh")
    assert network.train(INPUTS, OUTPUTS, method="pseudo-inverse") is True
    return network


def files(directory):
    return sorted(os.listdir(directory))


@pytest.mark.parametrize("save_progress", [False, True])
@pytest.mark.parametrize("load_progress", [False, True])
def test_round_trip(tmp_path, capsys, trained, save_progress, load_progress):
    path = str(tmp_path / "net.vorlantorch")
    assert trained.saveModel(path, progress=save_progress) is True
    loaded = VorlanTorch()
    assert loaded.loadModel(path, progress=load_progress) is True
    assert loaded._VorlanTorch__load_model is True
    assert loaded.predict(INPUTS) == trained.predict(INPUTS)
    err = capsys.readouterr().err
    assert ("Saving model" in err) == save_progress and ("Loading model" in err) == load_progress
    assert files(tmp_path) == ["net.vorlantorch"]


def test_files_saved_with_and_without_progress_load_alike(tmp_path, trained):
    trained.saveModel(str(tmp_path / "a"))
    trained.saveModel(str(tmp_path / "b"), progress=1)
    first, second = VorlanTorch(), VorlanTorch()
    first.loadModel(str(tmp_path / "a"))
    second.loadModel(str(tmp_path / "b"), progress=2.5)
    assert first.getParameters().keys() == second.getParameters().keys()
    assert first.predict(INPUTS) == second.predict(INPUTS)


@pytest.mark.parametrize(
    "given, written",
    [
        ("weights", "weights.vorlantorch"),
        ("  spaced.vorlantorch  ", "spaced.vorlantorch"),
        ("upper.VORLANTORCH", "upper.VORLANTORCH.vorlantorch"),
        (None, "None.vorlantorch"),
        ("", "model.vorlantorch"),
    ],
)
def test_paths(tmp_path, monkeypatch, given, written):
    monkeypatch.chdir(tmp_path)
    network = VorlanTorch()
    assert network.saveModel(given) is True
    assert files(tmp_path) == [written]
    assert VorlanTorch().loadModel(given) is True


def test_defaults_use_the_working_directory(tmp_path, monkeypatch, trained):
    monkeypatch.chdir(tmp_path)
    assert trained.saveModel() is True
    loaded = VorlanTorch()
    assert loaded.loadModel() is True
    assert loaded.predict(INPUTS) == trained.predict(INPUTS)


def test_saved_after_training_holds_lists(tmp_path, trained):
    trained.saveModel(str(tmp_path / "m"))
    content = torch.load(str(tmp_path / "m.vorlantorch"), weights_only=True)
    assert content == trained.getParameters()
    assert isinstance(content["weights_matrix"], list)


@pytest.mark.parametrize("show_errors", [True, False])
def test_missing_file_is_always_reported(tmp_path, capsys, show_errors):
    network = VorlanTorch(show_errors=show_errors)
    path = str(tmp_path / "absent")
    assert network.loadModel(path) is False
    assert capsys.readouterr().out == f"The model was not found on the path: {path}.vorlantorch\n"
    assert network.getParameters() == VorlanTorch().getParameters()


@pytest.mark.parametrize("show_errors", [True, False])
def test_directory_in_place_of_a_file(tmp_path, capsys, show_errors):
    (tmp_path / "dir.vorlantorch").mkdir()
    network = VorlanTorch(show_errors=show_errors)
    assert network.loadModel(str(tmp_path / "dir")) is False
    assert capsys.readouterr().out.startswith("ERROR in VorlanTorch.loadModel: ") == show_errors
    assert network._VorlanTorch__load_model is False


class Payload:
    def __reduce__(self):
        return (os.mkdir, (self.marker,))


def test_crafted_file_is_refused_not_executed(tmp_path, capsys):
    marker = tmp_path / "executed"
    payload = Payload()
    payload.marker = str(marker)
    torch.save({"method": payload}, str(tmp_path / "evil.vorlantorch"))
    network = VorlanTorch()
    for progress in (False, True):
        assert network.loadModel(str(tmp_path / "evil"), progress=progress) is False
    assert not marker.exists()
    assert capsys.readouterr().out.count("ERROR in VorlanTorch.loadModel: ") == 2
    assert network._VorlanTorch__method == "division"
    # the file is a real threat: a full unpickling runs its payload
    torch.load(str(tmp_path / "evil.vorlantorch"), weights_only=False)
    assert marker.exists()


@pytest.mark.parametrize("content", [[1, 2, 3], {"vector_length": float("nan")}])
@pytest.mark.parametrize("show_errors", [True, False])
def test_rejected_content_is_a_failed_load(tmp_path, capsys, content, show_errors):
    torch.save(content, str(tmp_path / "odd.vorlantorch"))
    network = VorlanTorch(show_errors=show_errors)
    assert network.loadModel(str(tmp_path / "odd")) is False
    assert network._VorlanTorch__load_model is False
    assert ("ERROR in VorlanTorch.loadModel: " in capsys.readouterr().out) == show_errors


def test_saved_after_prediction_loads_the_same_network(tmp_path, trained):
    before = trained.predict(INPUTS)
    assert isinstance(trained.getParameters()["weights_matrix"], torch.Tensor)
    trained.saveModel(str(tmp_path / "after"))
    loaded = VorlanTorch()
    assert loaded.loadModel(str(tmp_path / "after")) is True
    assert loaded.predict(INPUTS) == before


def test_training_after_a_load_is_used_by_prediction(tmp_path, trained):
    trained.saveModel(str(tmp_path / "m"))
    network = VorlanTorch()
    network.loadModel(str(tmp_path / "m"))
    assert network.train([[1.0, 0.0], [0.0, 1.0]], [[3.0], [5.0]]) is True
    assert network._VorlanTorch__load_model is False
    assert network.predict([[2.0, 0.0], [0.0, 2.0]]) == [[6.0], [10.0]]


def test_failed_save_keeps_the_earlier_file(tmp_path, capsys, trained):
    path = tmp_path / "keep.vorlantorch"
    assert trained.saveModel(str(path)) is True
    earlier = path.read_bytes()
    broken = VorlanTorch()
    broken.getParameters = lambda: {"method": lambda: None}  # cannot be serialised
    for progress in (False, True):
        assert broken.saveModel(str(path), progress=progress) is False
    assert path.read_bytes() == earlier
    assert files(tmp_path) == ["keep.vorlantorch"]
    assert capsys.readouterr().out.count("ERROR in VorlanTorch.saveModel: ") == 2


@pytest.mark.parametrize(
    "given, error",
    [
        ("missing/m", "[Errno 2] No such file or directory: '{}/missing/m.vorlantorch'"),
        ("folder", "[Errno 21] Is a directory: '{}/folder.vorlantorch'"),
    ],
)
@pytest.mark.parametrize("show_errors", [True, False])
def test_failed_save_names_the_model_path(tmp_path, capsys, given, error, show_errors):
    (tmp_path / "folder.vorlantorch").mkdir()
    network = VorlanTorch(show_errors=show_errors)
    assert network.saveModel(str(tmp_path / given)) is False
    assert files(tmp_path) == ["folder.vorlantorch"]
    expected = f"ERROR in VorlanTorch.saveModel: {error.format(tmp_path)}\n" if show_errors else ""
    assert capsys.readouterr().out == expected
