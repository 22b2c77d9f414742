"""A DICOM data set can be stored deflated, and its reader inflates it whole:
a small attachment must not expand past the decompression cap in memory."""
import zlib

import numpy as np
import pytest

from tests.conftest import probe_module

pydicom = pytest.importorskip("pydicom")
probe = probe_module("_media_probe")

from pydicom.filebase import DicomBytesIO  # noqa: E402
from pydicom.filewriter import write_file_meta_info  # noqa: E402
from pydicom.uid import DeflatedExplicitVRLittleEndian, ExplicitVRLittleEndian  # noqa: E402

from tests.tensors.conftest import dicom_file, dicom_meta  # noqa: E402

CAP = 2 << 30  # the decompression cap of the media methods
PLANE = (np.add.outer(np.arange(40) * 3, np.arange(30) * 5) % 4096).astype(np.uint16)


def zeros_deflated(size, step=1 << 20):
    """A raw deflate stream of `size` zero bytes (a multiple of `step`), made
    from one fully flushed piece repeated."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    piece = packer.compress(bytes(step)) + packer.flush(zlib.Z_FULL_FLUSH)
    return piece * (size // step) + packer.flush()


def deflated_bomb(size):
    """Preamble, file meta group naming the deflated syntax, then `size` zeros deflated."""
    out = DicomBytesIO()
    out.is_little_endian, out.is_implicit_VR = True, False
    out.write(b"\0" * 128 + b"DICM")
    write_file_meta_info(out, dicom_meta(DeflatedExplicitVRLittleEndian), enforce_standard=True)
    return out.getvalue() + zeros_deflated(size)


def test_a_deflated_dicom_gives_the_vector_of_its_plain_form(model, tmp_path):
    vectors = []
    for name, syntax in [("plain.dcm", ExplicitVRLittleEndian), ("deflated.dcm", DeflatedExplicitVRLittleEndian)]:
        (tmp_path / name).write_bytes(dicom_file(PLANE, syntax))
        vectors.append(model._VorlanTensors__get_file_embeddings(file_path=str(tmp_path / name)))
    assert len(vectors[0]) == 50 and vectors[1] == vectors[0]


def test_a_deflated_dicom_past_the_cap_is_refused_before_it_is_inflated(model, tmp_path, monkeypatch, capsys):
    inflated_whole = []

    def whole_inflation(data, *args, **kwargs):
        inflated_whole.append(len(data))
        raise MemoryError("inflated whole")

    path = tmp_path / "bomb.dcm"
    path.write_bytes(deflated_bomb(CAP + (1 << 20)))
    monkeypatch.setattr(zlib, "decompress", whole_inflation)
    assert model._VorlanTensors__get_file_embeddings(file_path=str(path)) == []
    assert capsys.readouterr().out == (
        "ERROR in VorlanTensors.__get_file_embeddings: the decompressed data is larger than the cap of %d bytes\n" % CAP
    )
    assert inflated_whole == []


@pytest.mark.parametrize(
    "data, cap, refused",
    [
        (zeros_deflated(4 << 20), 4 << 20, False),
        (zeros_deflated(4 << 20), (4 << 20) - 1, True),
        (zeros_deflated(1 << 20)[:-40], 1 << 20, False),  # cut short: measured as far as it goes
    ],
)
def test_inflated_size_is_measured_against_the_cap(data, cap, refused):
    if refused:
        with pytest.raises(ValueError, match="larger than the cap of %d bytes" % cap):
            probe.check_inflated_size(data, cap)
    else:
        probe.check_inflated_size(data, cap)


def test_only_a_deflated_data_set_is_measured():
    plain, deflated = dicom_file(PLANE, ExplicitVRLittleEndian), dicom_file(PLANE, DeflatedExplicitVRLittleEndian)
    probe.refuse_deflated_dicom_over(plain, 10)
    probe.refuse_deflated_dicom_over(deflated, PLANE.nbytes + 1000)
    with pytest.raises(ValueError, match="larger than the cap of 1000 bytes"):
        probe.refuse_deflated_dicom_over(deflated, 1000)
    with pytest.raises(zlib.error):
        probe.check_inflated_size(b"\xff" * 64, 1000)
