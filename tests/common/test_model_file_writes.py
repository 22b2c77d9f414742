"""The shared model-file writer, through both networks' saveModel: any valid
name saves, the replaced file's permission bits and symbolic links stay, the
data reach the disk before the rename, and a file the user may not write is
refused."""

import os
import stat

import pytest
import torch

from vorlan._vorlan_ import Vorlan
from vorlan._vorlan_torch import VorlanTorch


def tensor_network():
    network = VorlanTorch()
    assert network.train([[1.0, 2.0], [2.0, 1.0]], [[3.0], [3.0]], method="pseudo-inverse") is True
    return network


def core_network():
    network = Vorlan()
    assert network.train(input_layer=[1, 2, 3], output_layer=[2, 4, 6]) is True
    return network


NETWORKS = {"tensor": (tensor_network, ".vorlantorch"), "core": (core_network, ".vorlan")}


@pytest.fixture(params=sorted(NETWORKS))
def saved(request, tmp_path):
    """(network, suffix, save(path) -> result)"""
    make, suffix = NETWORKS[request.param]
    network = make()
    return network, suffix, lambda path: network.saveModel(str(path))


def test_any_valid_name_saves(tmp_path, saved):
    network, suffix, save = saved
    path = tmp_path / ("n" * (255 - len(suffix)) + suffix)  # the longest name the system takes
    assert save(path) is True
    assert save(path) is True  # and replaces itself
    assert os.listdir(tmp_path) == [path.name]


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755])
def test_replaced_file_keeps_its_permission_bits(tmp_path, saved, mode):
    network, suffix, save = saved
    path = tmp_path / ("model" + suffix)
    path.write_bytes(b"old")
    path.chmod(mode)
    assert save(path) is True
    assert stat.S_IMODE(path.stat().st_mode) == mode and path.read_bytes() != b"old"


@pytest.mark.parametrize("dangling", [False, True])
def test_symbolic_link_stays_and_its_file_is_written(tmp_path, saved, dangling):
    network, suffix, save = saved
    elsewhere = tmp_path / "store"
    elsewhere.mkdir()
    real = elsewhere / ("model" + suffix)
    if not dangling:
        real.write_bytes(b"old")
    link = tmp_path / ("link" + suffix)
    link.symlink_to(real)
    assert save(link) is True
    assert link.is_symlink() and os.readlink(link) == str(real)
    assert real.is_file() and real.read_bytes() != b"old"
    assert sorted(os.listdir(elsewhere)) == [real.name] and sorted(os.listdir(tmp_path)) == sorted([link.name, "store"])


def test_data_reach_the_disk_before_the_rename_and_the_folder_after(tmp_path, saved, monkeypatch):
    network, suffix, save = saved
    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(descriptor):
        events.append(("fsync", "folder" if stat.S_ISDIR(os.fstat(descriptor).st_mode) else "file"))
        return real_fsync(descriptor)

    def replace(source, target, **kwargs):
        events.append(("replace", os.path.basename(target)))
        return real_replace(source, target, **kwargs)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    assert save(tmp_path / ("model" + suffix)) is True
    assert events == [("fsync", "file"), ("replace", "model" + suffix), ("fsync", "folder")]


def test_file_the_user_may_not_write_is_refused(tmp_path, saved, monkeypatch, capsys):
    network, suffix, save = saved
    path = tmp_path / ("locked" + suffix)
    path.write_bytes(b"old")
    path.chmod(0o444)
    real_access = os.access
    # What the system answers a user other than root (root may write anything).
    monkeypatch.setattr(os, "access", lambda p, mode, **kw: False if mode & os.W_OK else real_access(p, mode, **kw))
    assert save(path) is False
    out = capsys.readouterr().out
    assert "Permission denied" in out and str(path) in out
    assert path.read_bytes() == b"old" and os.listdir(tmp_path) == [path.name]


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write any file")
def test_read_only_file_is_refused_for_an_ordinary_user(tmp_path, saved):
    network, suffix, save = saved
    path = tmp_path / ("locked" + suffix)
    path.write_bytes(b"old")
    path.chmod(0o444)
    assert save(path) is False
    assert path.read_bytes() == b"old"
