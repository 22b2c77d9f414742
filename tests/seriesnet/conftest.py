"""A recording stand-in for the core network, placed where the predictor
imports it from."""
import pytest

import vorlan._vorlan_
from vorlan._seriesnet import VorlanTimeSeries

CORE = "_VorlanTimeSeries__Vorlan"
MEMORIES = ("long_term_memory", "last_tensor", "middle_tensor")


class RecordingCore:
    """A core network that records every call (name and keyword arguments in
    the order given) and answers `predict` through `answer(input_layer)`."""

    def __init__(self, **kwargs):
        self.calls = [("__init__", kwargs)]
        self.memory = {}
        self.answer = lambda input_layer: []
        self.result = "core result"

    def _record(self, name, kwargs, result):
        self.calls.append((name, kwargs))
        if isinstance(result, Exception):
            raise result
        return result

    def addHiddenLayer(self, **kwargs):
        return self._record("addHiddenLayer", kwargs, self.result)

    def train(self, **kwargs):
        return self._record("train", kwargs, self.result)

    def predict(self, **kwargs):
        self.calls.append(("predict", kwargs))
        return self.answer(kwargs["input_layer"])

    def saveModel(self, **kwargs):
        return self._record("saveModel", kwargs, self.result)

    def loadModel(self, **kwargs):
        return self._record("loadModel", kwargs, self.result)

    def named(self, name):
        return [kwargs for called, kwargs in self.calls if called == name]


def _memory_property(key):
    def read(core):
        return core.memory.get(key, [])

    def write(core, value):
        core.memory[key] = value

    return property(read, write)


for _key in MEMORIES:
    setattr(RecordingCore, "_set_" + _key, _memory_property(_key))
    setattr(RecordingCore, "_get_" + _key, _memory_property(_key))


@pytest.fixture
def recorded(monkeypatch):
    """A predictor built around a RecordingCore: returns (predictor, core)."""
    monkeypatch.setattr(vorlan._vorlan_, "Vorlan", RecordingCore)

    def make(**kwargs):
        predictor = VorlanTimeSeries(**kwargs)
        return predictor, getattr(predictor, CORE)

    return make

