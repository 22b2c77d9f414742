"""Model files and parameter dictionaries from elsewhere: refused whole, never
half taken over, never crashing the interpreter; saves that never lose a model."""

import io
import os
import zipfile

import pytest
import torch

from vorlan._vorlan_torch import VorlanTorch

INPUTS = [[1.0, 2.0], [2.0, 0.5], [0.0, 1.0]]
OUTPUTS = [[3.0], [2.5], [1.0]]


@pytest.fixture
def trained():
    network = VorlanTorch()
    assert network.train(INPUTS, OUTPUTS, method="pseudo-inverse") is True
    return network


def deep_list(levels):
    value = [1.0]
    for _ in range(levels):
        value = [value]
    return value


def wrapping_chain(count):
    """Lists that each wrap the one before, all held by one list: every list is
    met once more through its wrapper, and the deepest is `count` + 2 levels."""
    chain = [[1.0]]
    for _ in range(count):
        chain.append([chain[-1]])
    return chain


def looped_list():
    loop = [1.0]
    loop.append(loop)
    return loop


def looped_dict():
    loop = {}
    loop["self"] = loop
    return [loop]


def deep_model_file(path, levels):
    """A file torch.load(weights_only=True) accepts: a weight entry of a tensor
    and a list nested `levels` deep (too deep for the pickler to write)."""
    buffer = io.BytesIO()
    torch.save({"weights_matrix": [torch.ones(2), "MARKER"]}, buffer)
    archive = zipfile.ZipFile(io.BytesIO(buffer.getvalue()))
    name = next(entry for entry in archive.namelist() if entry.endswith("data.pkl"))
    marker = b"X" + len(b"MARKER").to_bytes(4, "little") + b"MARKER"
    data = archive.read(name)
    assert marker in data
    # EMPTY_LIST `levels` times, then APPEND each into the one before it.
    data = data.replace(marker, b"]" * levels + b"a" * (levels - 1))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as written:
        for entry in archive.namelist():
            written.writestr(entry, data if entry == name else archive.read(entry))


def state_of(network):
    return {key: repr(value) for key, value in vars(network).items() if key.startswith("_VorlanTorch__w")}


@pytest.mark.parametrize(
    "content",
    [
        {"method": "division", "weights_matrix": [[1.0]], "vector_length": float("inf")},
        {"weights_list": [[2.0]], "vector_length": float("nan")},
        {"method": "x", "weights_matrix": [torch.ones(2), deep_list(200_000)]},
        {"method": "x", "weights_list": looped_list()},
        {"method": "x", "hidden_weights": looped_dict()},
        {"method": "x", "weights_vector": deep_list(65)},
        {"method": "x", "weights_list": wrapping_chain(100)},
    ],
    ids=["inf-length", "nan-length", "deep", "list-loop", "dict-loop", "65-levels", "shared-chain"],
)
def test_refused_parameters_change_nothing(trained, content, capsys):
    answer = trained.predict(INPUTS)  # leaves the weights in the tensor form
    before = state_of(trained)
    assert trained.setParameters(content) is False
    assert "ERROR in VorlanTorch.setParameters: " in capsys.readouterr().out
    assert state_of(trained) == before and trained._VorlanTorch__method == "pseudo-inverse"
    assert trained.predict(INPUTS) == answer


def test_parameters_nested_as_deep_as_a_tensor_can_be_are_taken(trained):
    assert trained.setParameters({"weights_vector": deep_list(63)}) is True


@pytest.mark.parametrize("progress", [False, True])
def test_refused_model_file_keeps_the_trained_network(tmp_path, trained, progress, capsys):
    path = tmp_path / "refused.vorlantorch"
    torch.save({"weights_matrix": [[9.0], [9.0]], "vector_length": float("inf")}, path)
    answer = trained.predict(INPUTS)
    assert trained.loadModel(str(path), progress=progress) is False
    assert "ERROR in VorlanTorch.loadModel: " in capsys.readouterr().out
    assert trained.predict(INPUTS) == answer


def test_deeply_nested_model_file_is_refused(tmp_path, trained, capsys):
    path = tmp_path / "deep.vorlantorch"
    deep_model_file(path, 200_000)
    assert os.path.getsize(path) < 1_000_000
    assert trained.loadModel(str(path)) is False
    assert "nested more than 64 levels" in capsys.readouterr().out


@pytest.mark.parametrize("value", [deep_list(100_000), looped_list()], ids=["deep", "loop"])
def test_deeply_nested_samples_are_refused(value, capsys):
    network = VorlanTorch()
    assert network.train([value], [[1.0]]) is False
    assert network.train([[1.0]], [value]) is False
    assert network.predict([value]) == []
    out = capsys.readouterr().out
    assert out.count("ERROR in VorlanTorch.train: ") == 2 and out.count("ERROR in VorlanTorch.predict: ") == 1


def test_save_writes_nothing_when_the_parameters_cannot_be_read(tmp_path, trained, capsys):
    path = tmp_path / "kept.vorlantorch"
    assert trained.saveModel(str(path)) is True
    before = path.read_bytes()
    del vars(trained)["_VorlanTorch__weights_matrix"]  # getParameters now falls back
    assert trained.saveModel(str(path)) is False
    out = capsys.readouterr().out
    assert "ERROR in VorlanTorch.getParameters: " in out and "ERROR in VorlanTorch.saveModel: " in out
    assert path.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["kept.vorlantorch"]


def test_a_replaced_get_parameters_is_what_is_saved(tmp_path, trained):
    vars(trained)["getParameters"] = lambda: {"method": "division"}
    assert trained.saveModel(str(tmp_path / "own")) is True
    assert torch.load(tmp_path / "own.vorlantorch", weights_only=True) == {"method": "division"}


@pytest.mark.parametrize("progress", [False, True])
@pytest.mark.parametrize("kind", ["fifo", "device-link", "directory"])
def test_only_regular_files_are_read(tmp_path, trained, kind, progress, capsys):
    path = tmp_path / "special.vorlantorch"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device-link":
        os.symlink("/dev/zero", path)
    else:
        path.mkdir()
    answer = trained.predict(INPUTS)
    assert trained.loadModel(str(path), progress=progress) is False  # returns at once
    assert capsys.readouterr().out.startswith("ERROR in VorlanTorch.loadModel: ")
    assert trained.predict(INPUTS) == answer


def test_link_to_a_model_file_is_read(tmp_path, trained):
    trained.saveModel(str(tmp_path / "real"))
    os.symlink(tmp_path / "real.vorlantorch", tmp_path / "link.vorlantorch")
    copy = VorlanTorch()
    assert copy.loadModel(str(tmp_path / "link")) is True
    assert copy.predict(INPUTS) == trained.predict(INPUTS)
