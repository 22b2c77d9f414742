"""Device selection used by the networks at construction."""

import pytest
import torch

from vorlan._device_detection import DeviceDetection

CPU = torch.device("cpu")


@pytest.mark.parametrize(
    "device, expected",
    [
        (" CPU ", CPU),
        ("cpu:0", CPU),
        (torch.device("cpu", 0), CPU),
        ("meta", CPU),
        (torch.device("meta"), CPU),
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


def test_every_cpu_device_is_the_plain_cpu():
    # A model file holding tensors saved from "cpu" must load onto the chosen device.
    for given in ("cpu:0", torch.device("cpu", 0), "CPU"):
        chosen = DeviceDetection().getDevice(given)
        assert chosen == CPU and chosen.index is None
        torch.load(_saved_tensor(), map_location=chosen, weights_only=True)


def _saved_tensor():
    import io

    buffer = io.BytesIO()
    torch.save({"w": torch.ones(2)}, buffer)
    buffer.seek(0)
    return buffer


@pytest.mark.skipif(torch.cuda.is_available(), reason="needs a machine without CUDA")
@pytest.mark.parametrize("given", ["cuda", "cuda:1", torch.device("cuda"), torch.device("cuda", 0)])
def test_missing_accelerator_falls_back_to_cpu(given):
    assert DeviceDetection().getDevice(given) == CPU
