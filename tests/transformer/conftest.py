import sys
import types

import pytest
import torch


@pytest.fixture
def device_calls(monkeypatch):
    """Replaces the device-selection sibling by one that records the `device`
    keyword of every getDevice call and answers the CPU (or a torch.device it
    is given)."""
    calls = []

    class DeviceDetection:
        def getDevice(self, device=None):
            calls.append(device)
            return device if isinstance(device, torch.device) else torch.device("cpu")

    stand_in = types.ModuleType("vorlan._device_detection")
    stand_in.DeviceDetection = DeviceDetection
    monkeypatch.setitem(sys.modules, "vorlan._device_detection", stand_in)
    return calls


@pytest.fixture
def errors(capsys):
    """The error-report lines printed since the last call."""

    def read():
        return [line for line in capsys.readouterr().out.splitlines() if line.startswith("ERROR in ")]

    return read


@pytest.fixture(autouse=True)
def one_thread():
    """The models here are tiny: one thread runs them fastest on a busy machine."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)
