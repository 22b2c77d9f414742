"""Model archives: the header rule, the members, the byte progress bars, the
search for the gzip stream, and the refusal of hostile archives before
anything is written."""

import gzip
import io
import os
import tarfile

import pytest
import tqdm

P = "_VorlanTensors"
HEADER = b"000x 000x 000x 000x 000x 000x 000x 000x"


def pack(model, directory, archive, progress=False):
    return getattr(model, P + "__compact_model")(str(directory), str(archive), progress)


def unpack(model, archive, destination, progress=False):
    return getattr(model, P + "__decompact_model")(file_path=str(archive), model_path=str(destination), progress=progress)


@pytest.fixture
def model_directory(tmp_path):
    root = tmp_path / "model"
    for name, content in [("configuration.json", b"{}"), ("2.tensor", b"x" * 3000), ("inputs/k.index", b"k"),
                          ("inputs/v.index", b"v"), ("outputs/k.index", b"ok")]:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(content)
    (root / "empty").mkdir()
    return root


def tree(root):
    return {os.path.relpath(os.path.join(d, f), root): open(os.path.join(d, f), "rb").read()
            for d, _, files in os.walk(root) for f in files}


def members(archive):
    data = open(archive, "rb").read()
    with tarfile.open(fileobj=io.BytesIO(data[data.index(b"\x1f\x8b"):]), mode="r:gz") as tar:
        return [(m.name, m.size, m.mode, tar.extractfile(m).read()) for m in tar]


@pytest.mark.parametrize(
    "name, header",
    [("m.vortensors", True), ("m.model", True), ("m.zorvtensor", True), ("m.ZORV", True), ("m.submodel", True),
     ("m.zorvik", True), ("m.zorvtensors", True), ("m.VORTENSORS", False), ("m.tar.gz", False), ("m", False)],
)
def test_header_rule(model, model_directory, tmp_path, name, header):
    archive = tmp_path / "out" / "deeper" / name
    assert pack(model, model_directory, f" {archive} ") is True
    data = archive.read_bytes()
    offset = 39 if header else 0
    assert data[:offset] == (HEADER if header else b"") and data[offset:offset + 2] == b"\x1f\x8b"
    assert data[offset + 3] & 0x08 == 0  # no file name in the gzip header


def test_members_in_walk_order_and_both_ways_alike(model, model_directory, tmp_path):
    assert pack(model, model_directory, tmp_path / "a.vortensors", progress=False) is True
    assert pack(model, model_directory, tmp_path / "b.vortensors", progress=True) is True
    quiet, shown = members(tmp_path / "a.vortensors"), members(tmp_path / "b.vortensors")
    assert quiet == shown
    walked = [os.path.relpath(os.path.join(d, f), model_directory) for d, _, files in os.walk(model_directory)
              for f in files]
    assert [m[0] for m in quiet] == walked and "empty" not in {m[0].split("/")[0] for m in quiet}


def test_nothing_to_pack_and_a_file_to_pack(model, tmp_path, capsys):
    assert pack(model, tmp_path / "missing", tmp_path / "new" / "x.vortensors") is False
    assert not (tmp_path / "new").exists() and capsys.readouterr().out == ""
    plain = tmp_path / "plain"
    plain.write_text("x")
    assert pack(model, plain, tmp_path / "x.vortensors") is True and members(tmp_path / "x.vortensors") == []
    assert pack(model, plain, str(tmp_path) + "/") is False
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.__compact_model: ")


class RecordingBar:
    made = []

    def __init__(self, **kwargs):
        self.kwargs, self.n, self.updates, self.closed = kwargs, 0, [], False
        RecordingBar.made.append(self)

    def update(self, count):
        self.updates.append(count)

    def refresh(self):
        pass

    def close(self):
        self.closed = True


def test_progress_bars_labels_and_totals(model, model_directory, tmp_path, monkeypatch):
    monkeypatch.setattr(tqdm, "tqdm", RecordingBar)
    monkeypatch.setenv("COLUMNS", "97")
    RecordingBar.made = []
    archive = tmp_path / "m.vortensors"
    assert pack(model, model_directory, archive, progress="shown") is True
    assert unpack(model, archive, tmp_path / "back", progress=None) is True
    coding, decoding = RecordingBar.made
    common = {"unit": "B", "unit_scale": True, "disable": False, "dynamic_ncols": False, "ncols": 97}
    size = sum(len(v) for v in tree(model_directory).values())
    assert coding.kwargs == dict(common, total=size, desc="Coding")
    assert sum(coding.updates) == size and coding.n == size and coding.closed
    assert decoding.kwargs == dict(common, total=archive.stat().st_size - 39, desc="Decoding")
    assert sum(decoding.updates) > 0 and decoding.n == archive.stat().st_size - 39 and decoding.closed
    assert tree(tmp_path / "back") == tree(model_directory)


@pytest.mark.parametrize("name", ["with.vortensors", "without.tgz"])
def test_unpacking_finds_the_stream_after_any_header(model, model_directory, tmp_path, name):
    archive = tmp_path / name
    pack(model, model_directory, archive)
    destination = tmp_path / "dest"
    destination.mkdir()
    (destination / "other").write_text("stays")
    (destination / "configuration.json").write_text("overwritten")
    assert unpack(model, archive, destination) is True
    assert tree(destination) == dict(tree(model_directory), other=b"stays")


def test_a_marker_across_the_chunk_boundary(model, model_directory, tmp_path):
    archive = tmp_path / "a.tgz"
    pack(model, model_directory, archive)
    shifted = tmp_path / "shifted.bin"
    shifted.write_bytes(b"\x00" * (1048576 - 1) + archive.read_bytes())
    assert unpack(model, shifted, tmp_path / "dest") is True
    assert tree(tmp_path / "dest") == tree(model_directory)


@pytest.mark.parametrize("content", [b"", b"no marker here" * 100000])
def test_no_marker(model, tmp_path, capsys, content):
    path = tmp_path / "plain.vortensors"
    path.write_bytes(content)
    assert unpack(model, path, tmp_path / "dest") is False
    assert os.listdir(tmp_path / "dest") == [] and capsys.readouterr().out == ""
    assert unpack(model, tmp_path / "missing", tmp_path / "never") is False
    assert not (tmp_path / "never").exists()


def test_a_stray_marker_fails_in_the_reader(model, tmp_path, capsys):
    path = tmp_path / "foreign.vortensors"
    path.write_bytes(b"abc\x1f\x8bnot gzip at all" * 10)
    assert unpack(model, path, tmp_path / "dest") is False
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.__decompact_model: ")
    assert os.listdir(tmp_path / "dest") == []


def crafted(path, entries):
    """A gzip tar whose members are (TarInfo fields, content) pairs, written as given."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for fields, content in entries:
            fields = dict(fields)
            info = tarfile.TarInfo(fields.pop("name"))
            for key, value in fields.items():
                setattr(info, key, value)
            info.size = len(content) if info.type == tarfile.REGTYPE else 0
            tar.addfile(info, io.BytesIO(content) if info.type == tarfile.REGTYPE else None)
    path.write_bytes(HEADER + gzip.compress(buffer.getvalue()))
    return path


GOOD = ({"name": "configuration.json"}, b"{}")


@pytest.mark.parametrize(
    "bad, why",
    [
        ({"name": "../evil"}, "its path leaves the destination"),
        ({"name": "inputs/../../evil"}, "its path leaves the destination"),
        ({"name": "/tmp/evil-absolute"}, "its path leaves the destination"),
        ({"name": "link", "type": tarfile.SYMTYPE, "linkname": "/etc/passwd"}, "it is a link"),
        ({"name": "sub/link", "type": tarfile.SYMTYPE, "linkname": "../../outside"}, "it is a link"),
        ({"name": "hard", "type": tarfile.LNKTYPE, "linkname": "../outside"}, "it is a link"),
        ({"name": "hard", "type": tarfile.LNKTYPE, "linkname": "/etc/passwd"}, "it is a link"),
        ({"name": "tty", "type": tarfile.CHRTYPE, "devmajor": 5, "devminor": 0}, "a device, a pipe"),
        ({"name": "disk", "type": tarfile.BLKTYPE, "devmajor": 8, "devminor": 0}, "a device, a pipe"),
        ({"name": "pipe", "type": tarfile.FIFOTYPE}, "a device, a pipe"),
        # repeated names: any number of members from a few compressed bytes
        ({"name": "configuration.json"}, "its name appears twice"),
        ({"name": "./configuration.json"}, "its name appears twice"),
    ],
)
def test_hostile_members_refuse_the_whole_archive(model, tmp_path, capsys, bad, why):
    archive = crafted(tmp_path / "evil.vortensors", [GOOD, (bad, b"payload")])
    destination = tmp_path / "a" / "b" / "dest"
    assert unpack(model, archive, destination) is False
    out = capsys.readouterr().out
    assert out.startswith("ERROR in VorlanTensors.__decompact_model: refused archive member") and why in out
    assert os.listdir(destination) == []  # not even the good member before it
    assert not (tmp_path / "a" / "b" / "evil").exists() and not (tmp_path / "evil").exists()
    assert not os.path.exists("/tmp/evil-absolute")


def test_a_link_chain_through_the_disk_is_caught(model, tmp_path, capsys):
    # each link alone stays inside; together "x" would lead to the parent
    archive = crafted(tmp_path / "chain.vortensors", [
        ({"name": "y", "type": tarfile.SYMTYPE, "linkname": "."}, b""),
        ({"name": "x", "type": tarfile.SYMTYPE, "linkname": "y/.."}, b""),
        ({"name": "x/escaped"}, b"out"),
    ])
    assert unpack(model, archive, tmp_path / "dest") is False
    assert "refused archive member" in capsys.readouterr().out
    assert not (tmp_path / "escaped").exists()


def test_declared_sizes_above_the_cap_refuse_before_reading(model, tmp_path, capsys):
    info = tarfile.TarInfo("huge")
    info.size = 65 << 30
    archive = tmp_path / "bomb.vortensors"
    archive.write_bytes(gzip.compress(info.tobuf(tarfile.PAX_FORMAT)))
    assert unpack(model, archive, tmp_path / "dest") is False
    assert "more data than may be extracted" in capsys.readouterr().out
    assert os.listdir(tmp_path / "dest") == []


@pytest.mark.parametrize(
    "declared, why",
    [
        # added to the first member's 100 bytes, wraps a 64-bit total round
        (str((1 << 63) - 10), "more data than may be extracted"),
        (str(10 ** 30), "more data than may be extracted"),
        ("-100", "its size is negative"),
    ],
)
def test_declared_sizes_that_no_count_can_hold_refuse_the_archive(run_python, tmp_path, declared, why):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as tar:
        first = tarfile.TarInfo("first")
        first.size = 100
        tar.addfile(first, io.BytesIO(b"x" * 100))
        second = tarfile.TarInfo("second")
        second.pax_headers = {"size": declared}
        tar.addfile(second)
    archive = tmp_path / "sizes.vortensors"
    archive.write_bytes(HEADER + gzip.compress(buffer.getvalue()))
    # in a child process: a reader told to skip such a size never returns
    done = run_python(f"""
        from vorlan._tensors import VorlanTensors
        model = VorlanTensors()
        print(model.{P}__decompact_model(file_path={str(archive)!r}, model_path={str(tmp_path / 'dest')!r},
                                          progress=False))
    """, timeout=60)
    assert why in done.stdout and done.stdout.endswith("False\n"), done.stdout + done.stderr
    assert os.listdir(tmp_path / "dest") == []


def test_a_file_that_shrank_after_its_size_was_taken_ends_the_search(run_python, tmp_path):
    archive = tmp_path / "shrunk.vortensors"
    archive.write_bytes(b"\0" * (1 << 20))  # no marker; the last chunk is a single byte
    done = run_python(f"""
        import os.path
        from vorlan._tensors import VorlanTensors
        os.path.getsize = lambda path: 4 << 20  # the size as it was before the file shrank
        model = VorlanTensors()
        print(model.{P}__decompact_model(file_path={str(archive)!r}, model_path={str(tmp_path / 'dest')!r},
                                          progress=False))
    """, timeout=60)
    assert done.stdout == "False\n", done.stdout + done.stderr


@pytest.mark.parametrize("where", ["member", "global"])
def test_an_extended_header_too_large_to_hold_refuses_the_archive(model, tmp_path, capsys, where):
    # the reader would hold the whole header in memory; a few compressed
    # bytes can declare gigabytes of it
    record = {"comment": "x" * (2 << 20)}
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT,
                      pax_headers=record if where == "global" else None) as tar:
        info = tarfile.TarInfo("configuration.json")
        info.size = 2
        if where == "member":
            info.pax_headers = record
        tar.addfile(info, io.BytesIO(b"{}"))
    archive = tmp_path / "long.vortensors"
    archive.write_bytes(HEADER + gzip.compress(buffer.getvalue()))
    assert unpack(model, archive, tmp_path / "dest") is False
    assert "refused archive: an extended header declares" in capsys.readouterr().out
    assert os.listdir(tmp_path / "dest") == []
