import os
import sys
import types

import pytest


class FakeVorlan:
    """Stands in for the core network: records what it was given."""

    fail_with = None  # set to an exception to make construction raise

    def __init__(self, architecture="multi_layer", fx=False):
        if FakeVorlan.fail_with is not None:
            raise FakeVorlan.fail_with
        self.architecture = architecture
        self.fx = fx
        self.requests = []

    def addHiddenLayer(self, num_neurons=1):
        self.requests.append(num_neurons)
        if num_neurons == "boom":
            raise ValueError("cannot add that layer")
        return type(num_neurons) is int and num_neurons >= 1


@pytest.fixture
def network(monkeypatch):
    """The core network sibling replaced by FakeVorlan for this test."""
    module = types.ModuleType("vorlan._vorlan_")
    module.Vorlan = FakeVorlan
    monkeypatch.setitem(sys.modules, "vorlan._vorlan_", module)
    monkeypatch.setattr(FakeVorlan, "fail_with", None)
    return FakeVorlan


@pytest.fixture
def make_model(network):
    from vorlan._tensors import VorlanTensors

    return VorlanTensors


@pytest.fixture
def model(make_model):
    return make_model()



# ---------------------------------------------------------------- storage
# Reading LMDB files directly, and lmdb.open wrapped so that a test can make
# chosen write transactions of one file fail.
import lmdb  # noqa: E402

def _read_database(path):
    """Every (key, value) pair of a single-file database, in key order."""
    env = lmdb.open(os.fspath(path), readonly=True, lock=False, subdir=False)
    try:
        with env.begin() as txn:
            return list(txn.cursor())
    finally:
        env.close()


class _FailingTransaction:
    def __init__(self, txn, error):
        self._txn, self._error = txn, error

    def put(self, *args, **kwargs):
        raise self._error

    def __getattr__(self, name):
        return getattr(self._txn, name)


class _WrappedEnvironment:
    """Forwards to a real environment; the write transactions whose numbers
    (1-based, per file) are listed fail on their first put."""

    def __init__(self, env, failing, error):
        self._env, self._failing, self._error = env, failing, error
        self.writes = 0

    def begin(self, *args, **kwargs):
        txn = self._env.begin(*args, **kwargs)
        if kwargs.get("write"):
            self.writes += 1
            if self.writes in self._failing:
                return _FailingTransaction(txn, self._error)
        return txn

    def __getattr__(self, name):
        return getattr(self._env, name)


def _fail_writes(monkeypatch, file_name, failing, error=None):
    """Makes lmdb.open wrap the environment of `file_name` so that its listed
    write transactions fail."""
    real_open = lmdb.open
    error = error or lmdb.MapFullError("MDB_MAP_FULL: Environment mapsize limit reached")

    def fake_open(path, *args, **kwargs):
        env = real_open(path, *args, **kwargs)
        if os.path.basename(os.fspath(path)) == file_name:
            return _WrappedEnvironment(env, failing, error)
        return env

    monkeypatch.setattr(lmdb, "open", fake_open)


@pytest.fixture
def read_database():
    return _read_database


@pytest.fixture
def fail_writes(monkeypatch):
    return lambda file_name, failing, error=None: _fail_writes(monkeypatch, file_name, failing, error)


@pytest.fixture
def sample_file_opens(monkeypatch):
    """`sample_file_opens()` wraps lmdb.open from then on and gives the list of
    the sample files (".tensor") it opens, in order."""

    def start():
        opened, original = [], lmdb.open

        def counting(path, *args, **kwargs):
            if str(path).endswith(".tensor"):
                opened.append(str(path))
            return original(path, *args, **kwargs)

        monkeypatch.setattr(lmdb, "open", counting)
        return opened

    return start


# Answering with scripted neighbours (tests of the answering procedure and its callers).

import time  # noqa: E402

PROCEDURE = "_VorlanTensors__inference"


class Scripted:
    """A loaded model whose neighbours are scripted: the prompt's tokens get the
    keys 1, 2, 3, ...; the search answers through `finds(keys)`; the answer's
    keys turn into the words of `answer`."""

    def __init__(self, model, answer="stored answer here", finds=lambda keys: [1]):
        self.model = model
        self.answer = answer
        self.finds = finds
        self.searched = []
        model._VorlanTensors__loaded_model = True
        model._VorlanTensors__extraction_directory = "/nonexistent/model"
        model._VorlanTensors__value_to_key = self.value_to_key
        model._VorlanTensors__get_similarity = self.similarity
        model._VorlanTensors__key_to_value = self.key_to_value

    keys = None

    def value_to_key(self, tokens, save_path):
        assert save_path == "/nonexistent/model/inputs"
        return list(self.keys) if self.keys is not None else list(range(1, len(tokens) + 1))

    def similarity(self, input_embeddings, file_embeddings, save_path, precision):
        self.searched.append((list(input_embeddings), precision))
        return self.finds(input_embeddings)

    def key_to_value(self, keys, save_path):
        assert save_path == "/nonexistent/model/outputs"
        return self.answer.split(" ") if self.answer is not None else []

    def ask(self, content="alpha beta gamma delta epsilon", stream=False, precision=None, **message):
        return getattr(self.model, PROCEDURE)(
            messages=[{"role": "user", "content": content, **message}], stream=stream, precision=precision
        )


@pytest.fixture
def scripted(model):
    return Scripted(model)


@pytest.fixture
def sleeps(monkeypatch):
    pauses = []
    monkeypatch.setattr(time, "sleep", pauses.append)
    return pauses


# ---- the system temporary directory, moved where the test can watch it ----

import tempfile  # noqa: E402


@pytest.fixture
def system_temp(tmp_path, monkeypatch):
    """The folder `tempfile` hands out for this test: work directories and
    temporary files made through it land here, and a test can check that
    they are gone afterwards."""
    folder = tmp_path / "system-temp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.fixture
def private_tmp(system_temp, tmp_path, monkeypatch):
    """The system temporary folder of `system_temp`, with the test's own
    folder as the working directory: extraction directories go below it."""
    monkeypatch.chdir(tmp_path)
    return system_temp


# ---- archives of small trained models ----

import json  # noqa: E402
import pathlib  # noqa: E402


def save_trained_archive(dataset, pairs, archive):
    """Writes `pairs` as a JSON dataset to `dataset`, saves to `archive` what
    a new model's fit learned from it, and returns the archive's path."""
    from vorlan._tensors import VorlanTensors

    dataset = pathlib.Path(dataset)
    dataset.parent.mkdir(parents=True, exist_ok=True)
    dataset.write_text(json.dumps([{"input": prompt, "output": answer} for prompt, answer in pairs]))
    trainer = VorlanTensors()
    assert trainer.fit(dataset_path=str(dataset), progress=False)
    assert trainer.saveModel(model_path=str(archive), progress=False)
    trainer.close()
    return str(archive)


# ---- progress bars, recorded instead of drawn ----

class RecordedBar:
    """Stands in for tqdm.tqdm: keeps the options it was made with, the count
    `update` adds up, the count at each `refresh` and whether it was closed."""

    def __init__(self, made, **options):
        self.options, self.n, self.closed, self.positions = options, 0, False, []
        self.total = options.get("total")
        made.append(self)

    def update(self, count):
        self.n += count

    def refresh(self):
        self.positions.append(self.n)

    def close(self):
        self.closed = True


@pytest.fixture
def progress_bars(monkeypatch):
    """`progress_bars(columns)` replaces tqdm.tqdm with RecordedBar under a
    terminal `columns` wide; it returns the list of the bars made, in order."""
    import tqdm

    def record(columns):
        made = []
        monkeypatch.setattr(tqdm, "tqdm", lambda **options: RecordedBar(made, **options))
        monkeypatch.setenv("COLUMNS", str(columns))
        return made

    return record


# ---- DICOM files, made with pydicom (imported when one is made) ----

import io  # noqa: E402


def dicom_meta(syntax):
    """A file meta group for one secondary-capture image in `syntax`."""
    from pydicom.dataset import FileMetaDataset

    info = FileMetaDataset()
    info.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    info.MediaStorageSOPInstanceUID = "1.2.3.4.5"
    info.TransferSyntaxUID = syntax
    return info


def dicom_file(pixels=None, syntax=None):
    """The bytes of a DICOM file in `syntax` (explicit VR little endian by
    default) holding `pixels` as one 16-bit monochrome plane, or no pixel data.
    A plain function, so that tables of cases can call it at collection."""
    from pydicom.dataset import Dataset
    from pydicom.uid import ExplicitVRLittleEndian

    dataset = Dataset()
    dataset.file_meta = dicom_meta(syntax or ExplicitVRLittleEndian)
    dataset.SOPClassUID = dataset.file_meta.MediaStorageSOPClassUID
    dataset.SOPInstanceUID = dataset.file_meta.MediaStorageSOPInstanceUID
    if pixels is not None:
        dataset.Rows, dataset.Columns = pixels.shape
        dataset.SamplesPerPixel = 1
        dataset.PhotometricInterpretation = "MONOCHROME2"
        dataset.BitsAllocated = dataset.BitsStored = 16
        dataset.HighBit = 15
        dataset.PixelRepresentation = 0
        dataset.PixelData = pixels.astype("<u2").tobytes()
    out = io.BytesIO()
    dataset.save_as(out, enforce_file_format=True)
    return out.getvalue()


def count_unpackings(model):
    """The keyword arguments of every unpacking `model` makes from now on."""
    calls = []
    original = getattr(model, "_VorlanTensors__decompact_model")

    def counting(**kwargs):
        calls.append(kwargs)
        return original(**kwargs)

    setattr(model, "_VorlanTensors__decompact_model", counting)
    return calls


def listing_order(root, ending=".tensor"):
    """The files with the ending below `root`, as paths relative to it, in the
    order a walk meets them: folders last in, first out, entries in the order
    the file system lists them, links passed over."""
    folders, found = [root], []
    while folders:
        with os.scandir(folders.pop()) as listing:
            for entry in listing:
                if entry.is_dir(follow_symlinks=False):
                    folders.append(entry.path)
                elif entry.is_file(follow_symlinks=False) and entry.name.endswith(ending):
                    found.append(os.path.relpath(entry.path, root))
    return found
