"""A call that cannot be bound to a method of a kit class raises the host's
own TypeError, worded as for a def with the same parameters."""


import pytest

from vorlan._activations import ActivationFunctions
from vorlan._device_detection import DeviceDetection
from vorlan._tensors import VorlanTensors
from vorlan._vorlan_torch import VorlanTorch

from tests.conftest import probe_module

probe = probe_module("_glue_probe")


def equivalent(class_name, source):
    """A pure-Python class named like the kit's, holding the def `source`."""
    namespace = {}
    exec(f"class {class_name}:\n" + "".join("    " + line + "\n" for line in source.splitlines()), namespace)
    return namespace[class_name]


INFERENCE = "def inference(self, messages=[], stream=True, precision=None, force_result=True): pass"
TENSORS_INIT = (
    "def __init__(self, architecture='multi_layer', fx=True, show_errors=True, display_error_point=False): pass"
)
ECHO = "def __echo(self, item, items=[]): pass"
TRAIN = (
    "def train(self, input_layer=[], output_layer=[], activation_function='linear', bias=0.0, learning_rate=1.0,"
    " quantization=None, method='division', progress=False): pass"
)

# (kit class, equivalent def, how the method is reached, positional arguments, keyword arguments)
CASES = [
    (VorlanTensors, INFERENCE, "bound inference", (), {"bogus": 1}),
    (VorlanTensors, INFERENCE, "bound inference", (1, 2, 3, 4, 5), {}),
    (VorlanTensors, INFERENCE, "bound inference", (1, 2, 3, 4, 5, 6), {"x": 1}),
    (VorlanTensors, INFERENCE, "bound inference", ([],), {"messages": []}),
    (VorlanTensors, INFERENCE, "bound inference", (), {"messaes": []}),  # 3.13 suggests the name
    (VorlanTensors, INFERENCE, "class inference", (), {}),
    (VorlanTensors, INFERENCE, "class inference", (), {"self": 1, "stream": 2, "bogus": 3}),
    (VorlanTensors, "def close(self): pass", "bound close", (1,), {}),
    (VorlanTensors, "def close(self): pass", "class close", (), {}),
    (VorlanTensors, TENSORS_INIT, "construct", (1, 2, 3, 4, 5), {}),
    (VorlanTensors, TENSORS_INIT, "construct", (), {"show_error": False}),
    (VorlanTorch, TRAIN, "bound train", tuple(range(9)), {}),
    (VorlanTorch, TRAIN, "bound train", (), {"input_layer": [], "inputs": []}),
    (ActivationFunctions, "def __init__(self): pass", "construct", (1,), {}),
    (DeviceDetection, "def __init__(self): pass", "construct", (), {"device": "cpu"}),
    (probe.Holder, ECHO, "bound __echo", (), {}),
    (probe.Holder, ECHO, "class __echo", (), {}),
    (probe.Holder, ECHO, "bound __echo", (), {"items": []}),
    (probe.Holder, ECHO, "bound __echo", (1, 2, 3), {}),
]


def call(cls, how, args, kwargs):
    if how == "construct":
        return cls(*args, **kwargs)
    kind, member = how.split(" ")
    if member.startswith("__"):
        member = f"_{cls.__name__}{member}"
    if kind == "class":
        return getattr(cls, member)(*args, **kwargs)
    instance = cls() if cls is not probe.Holder else cls(value=1)
    return getattr(instance, member)(*args, **kwargs)


@pytest.mark.parametrize("cls, source, how, args, kwargs", CASES)
def test_unbindable_call_raises_the_hosts_type_error(cls, source, how, args, kwargs):
    with pytest.raises(TypeError) as expected:
        call(equivalent(cls.__name__, source), how, args, kwargs)
    with pytest.raises(TypeError) as raised:
        call(cls, how, args, kwargs)
    assert str(raised.value) == str(expected.value)
    assert str(raised.value).startswith(f"{cls.__name__}.")


def test_a_call_that_binds_still_reaches_the_method():
    holder = probe.Holder(value=7)
    assert holder.value() == 7
    assert holder._Holder__echo(1, items=[2]) is not None
    assert probe.Holder(7).value() == 7
