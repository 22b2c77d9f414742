import logging
import os
import sys
import types
import warnings

import pytest

REDIRECTS_LOGGER = "torch.distributed.elastic.multiprocessing.redirects"


@pytest.fixture(autouse=True)
def isolated_process_settings():
    """The constructor quiets warnings and logging and writes to the environment
    for the whole process; put everything back after each test."""
    filters = list(warnings.filters)
    disabled = logging.root.manager.disable
    logger = logging.getLogger(REDIRECTS_LOGGER)
    level = logger.level
    environ = dict(os.environ)
    yield
    warnings.filters[:] = filters
    warnings._filters_mutated()
    logging.disable(disabled)
    logger.setLevel(level)
    os.environ.clear()
    os.environ.update(environ)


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
