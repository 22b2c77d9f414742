"""Device selection used by the networks at construction."""

import pytest
import torch

from vorlan._device_detection import DeviceDetection

CPU = torch.device("cpu")


@pytest.mark.parametrize(
    "device, expected",
    [
        (" CPU ", CPU),
        ("cpu:0", torch.device("cpu", 0)),
        ("no such device", CPU),
        (42, CPU),
        ([], CPU),
    ],
)
def test_texts_and_unusable_values(device, expected):
    assert DeviceDetection().getDevice(device=device) == expected


def test_none_picks_an_available_device():
    chosen = DeviceDetection().getDevice()
    assert isinstance(chosen, torch.device)
    if not torch.cuda.is_available():
        assert chosen.type in ("cpu", "mps")


def test_device_object_comes_back_as_is():
    meta = torch.device("meta")
    assert DeviceDetection().getDevice(meta) is meta


@pytest.mark.skipif(torch.cuda.is_available(), reason="needs a machine without CUDA")
def test_missing_accelerator_falls_back_to_cpu():
    assert DeviceDetection().getDevice("cuda") == CPU
