"""Tensors of a model file or a parameter dictionary are judged by their
metadata before anything reads their data: a view that promises more elements
than its storage holds, or a layout other than plain strided, is refused and
the network stays as it was; dense tensors, transposed or sliced, still load."""

import io
import os
import time
import zipfile

import pytest
import torch

from vorlan._vorlan_torch import VorlanTorch

pytestmark = pytest.mark.filterwarnings("ignore:Sparse:UserWarning")

INPUTS = [[1.0, 2.0], [2.0, 0.5], [0.0, 1.0]]
OUTPUTS = [[3.0], [2.5], [1.0]]


@pytest.fixture
def trained():
    network = VorlanTorch()
    assert network.train(INPUTS, OUTPUTS, method="pseudo-inverse") is True
    network.predict(INPUTS)  # the weights are now in the tensor form
    return network


def state_of(network):
    return {key: repr(value) for key, value in vars(network).items() if key.startswith("_VorlanTorch__")}


def expanded(rows, columns):
    return torch.zeros(1).expand(rows, columns)  # one stored value


def overlapping():
    return torch.zeros(2000).as_strided((1000, 1000), (1, 1))  # 2,000 stored, 1,000,000 read


def interleaved():
    return torch.arange(10.0).as_strided((4, 4), (2, 1))  # rows step into each other


def sparse():
    return torch.sparse_coo_tensor(torch.zeros((2, 0), dtype=torch.long), torch.zeros(0), (65536, 65536))


def sparse_rows():
    return torch.sparse_csr_tensor(
        torch.zeros(4097, dtype=torch.long), torch.zeros(0, dtype=torch.long), torch.zeros(0), (4096, 4096)
    )


REFUSED = {
    # the reported file: one stored value read as 65536 x 65536
    "expanded-16-GiB": ({"method": "pseudo-inverse", "weights_matrix": expanded(65536, 65536)}, "share places"),
    "expanded-rows": ({"method": "division", "weights_list": torch.ones(3).expand(1000, 3)}, "share places"),
    "overlapping": ({"method": "pseudo-inverse", "weights_matrix": overlapping()}, "share places"),
    "interleaved": ({"method": "pseudo-inverse", "weights_matrix": interleaved()}, "share places"),
    "sparse": ({"method": "pseudo-inverse", "weights_matrix": sparse()}, "layout torch.sparse_coo"),
    "sparse-rows": ({"method": "pseudo-inverse", "weights_matrix": sparse_rows()}, "layout torch.sparse_csr"),
    "in-a-list": ({"method": "division", "weights_list": [torch.ones(2), expanded(2048, 2048)]}, "share places"),
    "in-a-tuple-in-a-list": ({"hidden_weights": [(expanded(2048, 2048),)]}, "share places"),
    "a-dict-key": ({"hidden_biases": [{expanded(2048, 2048): 1}]}, "share places"),
    "in-a-set": ({"hidden_biases": [{expanded(2048, 2048)}]}, "share places"),
    "under-a-foreign-key": ({"method": "division", "notes": {"x": [expanded(2048, 2048)]}}, "share places"),
}


@pytest.mark.parametrize("progress", [False, True])
@pytest.mark.parametrize("content, message", REFUSED.values(), ids=REFUSED.keys())
def test_model_file_with_a_tensor_beyond_its_storage_is_refused(tmp_path, trained, capsys, content, message, progress):
    path = tmp_path / "crafted.vorlantorch"
    torch.save(content, path)
    assert os.path.getsize(path) < 600_000
    before, answer = state_of(trained), trained.predict(INPUTS)
    capsys.readouterr()
    started = time.monotonic()
    assert trained.loadModel(str(path), progress=progress) is False
    assert time.monotonic() - started < 2.0
    out = capsys.readouterr().out
    assert out.startswith("ERROR in VorlanTorch.loadModel: the parameters hold a tensor") and message in out
    assert state_of(trained) == before
    assert trained.predict(INPUTS) == answer


def deflated(path, content):
    """`content` saved by torch, then every member compressed."""
    saved = io.BytesIO()
    torch.save(content, saved)
    source = zipfile.ZipFile(saved)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as written:
        for name in source.namelist():
            written.writestr(name, source.read(name))


@pytest.mark.parametrize("progress", [False, True])
def test_model_file_with_compressed_members_is_refused_before_it_is_inflated(tmp_path, trained, capsys, progress):
    path = tmp_path / "deflated.vorlantorch"
    deflated(path, {"method": "division", "weights_list": torch.zeros(16 << 20, dtype=torch.uint8)})
    assert os.path.getsize(path) < 100_000  # 16 MiB of data once inflated
    before, answer = state_of(trained), trained.predict(INPUTS)
    capsys.readouterr()
    assert trained.loadModel(str(path), progress=progress) is False
    out = capsys.readouterr().out
    assert out.startswith("ERROR in VorlanTorch.loadModel: the model file holds a compressed member: ")
    assert state_of(trained) == before
    assert trained.predict(INPUTS) == answer


@pytest.mark.parametrize(
    "content, message",
    [REFUSED[name] for name in ("expanded-rows", "overlapping", "sparse", "in-a-tuple-in-a-list")],
    ids=["expanded-rows", "overlapping", "sparse", "in-a-tuple-in-a-list"],
)
def test_parameters_with_a_tensor_beyond_its_storage_are_refused(trained, capsys, content, message):
    before, answer = state_of(trained), trained.predict(INPUTS)
    capsys.readouterr()
    assert trained.setParameters(content) is False
    out = capsys.readouterr().out
    assert out.startswith("ERROR in VorlanTorch.setParameters: the parameters hold a tensor") and message in out
    assert state_of(trained) == before
    assert trained.predict(INPUTS) == answer


def dense_forms(weights):
    """The trained matrix as a transposed view of a contiguous copy, and as a
    column slice with gaps of a larger matrix: every element has its own place."""
    transposed = weights.t().contiguous().t()
    wide = torch.zeros(weights.shape[0], weights.shape[1] * 3)
    wide[:, ::3] = weights
    gapped = wide[:, ::3]
    assert not transposed.is_contiguous() and not gapped.is_contiguous()
    return {"transposed": transposed, "gapped": gapped}


@pytest.mark.parametrize("form", ["transposed", "gapped"])
def test_dense_views_still_load_and_predict(tmp_path, form):
    trained = VorlanTorch()
    assert trained.train(INPUTS, [[3.0, 1.0], [2.5, 0.0], [1.0, 2.0]], method="pseudo-inverse") is True
    trained.predict(INPUTS)
    parameters = trained.getParameters()
    parameters["weights_matrix"] = dense_forms(parameters["weights_matrix"])[form]
    torch.save(parameters, tmp_path / "dense.vorlantorch")
    copy = VorlanTorch()
    assert copy.loadModel(str(tmp_path / "dense")) is True
    assert copy.predict(INPUTS) == trained.predict(INPUTS)


def test_tensors_without_elements_are_taken_whatever_their_strides(trained):
    assert trained.setParameters({"hidden_biases": [torch.zeros(1).expand(0, 5)]}) is True
