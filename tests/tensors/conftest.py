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

