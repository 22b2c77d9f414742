"""Small attachments whose headers declare an image, volume or sound far larger
than they hold: what a reader would decode is measured from the header and
refused past the 2 GiB cap before any of it is decoded. Files of ordinary size
keep their vectors."""
import base64
import gzip
import io
import struct
import zlib

import numpy as np
import pytest

nibabel = pytest.importorskip("nibabel")
pydicom = pytest.importorskip("pydicom")
sitk = pytest.importorskip("SimpleITK")
soundfile = pytest.importorskip("soundfile")
pytest.importorskip("librosa")

from tests.tensors.conftest import dicom_meta  # noqa: E402

CAP = 2 << 30
REFUSAL = "the decoded data is larger than the cap of %d bytes" % CAP
VOXELS = np.arange(64, dtype=np.uint16).reshape(4, 4, 4)


def nrrd(sizes, kind="uint16"):
    header = ("NRRD0004\ntype: %s\ndimension: %d\nsizes: %s\nencoding: gzip\nendian: little\n\n"
              % (kind, len(sizes), " ".join(map(str, sizes))))
    return header.encode() + gzip.compress(VOXELS.tobytes())


def metaimage(sizes, kind="MET_USHORT"):
    header = ("ObjectType = Image\nNDims = %d\nDimSize = %s\nElementType = %s\nCompressedData = True\n"
              "ElementDataFile = LOCAL\n" % (len(sizes), " ".join(map(str, sizes)), kind))
    return header.encode() + zlib.compress(VOXELS.tobytes())


def nifti(shape):
    """A NIfTI-1 file declaring `shape` of float32 but holding only 64 voxels."""
    header = nibabel.Nifti1Header()
    header.set_data_dtype(np.float32)
    header.set_data_shape(shape)
    out = io.BytesIO()
    header.write_to(out)
    out.write(b"\0" * (352 - out.tell()))
    return out.getvalue() + VOXELS.astype(np.float32).tobytes()


def flac(declared_frames=None):
    """A short FLAC sound; with `declared_frames`, its stream header claims that many."""
    out = io.BytesIO()
    tone = np.sin(np.arange(4000) / 5.0).astype(np.float32)
    soundfile.write(out, tone, 8000, format="FLAC")
    data = bytearray(out.getvalue())
    if declared_frames is not None:
        # "fLaC", a 4-byte block header, then the stream information: the
        # 36-bit sample count ends the 8 bytes that start 10 bytes into it.
        (packed,) = struct.unpack(">Q", data[18:26])
        packed = (packed & ~((1 << 36) - 1)) | declared_frames
        data[18:26] = struct.pack(">Q", packed)
    return bytes(data)


def dicom(rows, columns, frames=1):
    """An RLE-compressed DICOM image declaring rows x columns x frames of 16 bits
    while its fragment holds one short segment."""
    from pydicom.dataset import Dataset
    from pydicom.encaps import encapsulate
    from pydicom.uid import RLELossless

    dataset = Dataset()
    dataset.file_meta = dicom_meta(RLELossless)
    dataset.SOPClassUID = dataset.file_meta.MediaStorageSOPClassUID
    dataset.SOPInstanceUID = dataset.file_meta.MediaStorageSOPInstanceUID
    dataset.Rows, dataset.Columns, dataset.NumberOfFrames = rows, columns, frames
    dataset.SamplesPerPixel = 1
    dataset.PhotometricInterpretation = "MONOCHROME2"
    dataset.BitsAllocated = dataset.BitsStored = 16
    dataset.HighBit = 15
    dataset.PixelRepresentation = 0
    segment = struct.pack("<16I", 2, 64, 68, *([0] * 13)) + b"\x01\0\0\0\x01\0\0\0"
    dataset.PixelData = encapsulate([segment] * frames)
    dataset["PixelData"].VR = "OB"
    out = io.BytesIO()
    dataset.save_as(out, enforce_file_format=True)
    return out.getvalue()


# 1024 x 1024 x 1025 voxels of 2 bytes are 2 MiB past the cap.
OVER = [1024, 1024, 1025]
HUGE = {
    "nrrd": ("scan.nrrd", lambda: nrrd(OVER)),
    "nrrd of doubles": ("scan.nrrd", lambda: nrrd([1024, 1024, 257], "double")),
    "metaimage": ("scan.mha", lambda: metaimage(OVER)),
    "metaimage with channels": ("scan.mha", lambda: metaimage([1024, 1024, 257]).replace(
        b"CompressedData", b"ElementNumberOfChannels = 4\nCompressedData")),
    "nifti": ("scan.nii", lambda: nifti((1024, 1024, 257))),
    "gzipped nifti": ("scan.nii.gz", lambda: gzip.compress(nifti((1024, 1024, 257)))),
    "flac": ("sound.flac", lambda: flac(declared_frames=600_000_000)),
    "dicom": ("scan.dcm", lambda: dicom(65535, 65535)),
    "dicom frames": ("scan.dcm", lambda: dicom(1024, 1024, frames=1025)),
}


@pytest.mark.parametrize("case", list(HUGE))
def test_a_header_declaring_more_than_the_cap_is_refused_before_decoding(model, tmp_path, capsys, case):
    name, make = HUGE[case]
    data = make()
    assert len(data) < 1 << 20
    path = tmp_path / name
    path.write_bytes(data)
    assert model._VorlanTensors__get_file_embeddings(file_path=str(path)) == []
    assert capsys.readouterr().out == "ERROR in VorlanTensors.__get_file_embeddings: %s\n" % REFUSAL
    extension = name.split(".", 1)[1]
    attachment = {"base64_string": base64.b64encode(data).decode(), "type": extension}
    assert model._VorlanTensors__get_base64_embeddings(base64_dictionary=attachment) == []
    assert capsys.readouterr().out == "ERROR in VorlanTensors.__get_base64_embeddings: %s\n" % REFUSAL


def test_a_sound_refused_over_the_web_too(model, dataset_server, capsys):
    url = dataset_server.add("/sound.flac", flac(declared_frames=600_000_000))
    assert model._VorlanTensors__get_file_embeddings(file_path=url) == []
    assert REFUSAL in capsys.readouterr().out


@pytest.mark.parametrize(
    "name, data",
    [
        ("scan.nrrd", nrrd([4, 4, 4])),
        ("scan.mha", metaimage([4, 4, 4])),
        ("scan.nii", nifti((4, 4, 4))),
        ("scan.nii.gz", gzip.compress(nifti((4, 4, 4)))),
    ],
    ids=["nrrd", "mha", "nii", "nii.gz"],
)
def test_volumes_of_ordinary_size_are_read(model, tmp_path, capsys, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    vector = model._VorlanTensors__get_file_embeddings(file_path=str(path))
    assert capsys.readouterr().out == "" and len(vector) == 50


def test_a_sound_of_ordinary_size_is_read(model, tmp_path, capsys):
    path = tmp_path / "sound.flac"
    path.write_bytes(flac())
    vector = model._VorlanTensors__get_file_embeddings(file_path=str(path))
    assert capsys.readouterr().out == "" and len(vector) == 50


def test_only_the_middle_slice_is_converted_to_floats(model, tmp_path):
    """The decoded volume is held once by the pipeline, not again as floats four times its size."""
    import tracemalloc

    header = b"NRRD0004\ntype: uint8\ndimension: 3\nsizes: 256 256 512\nencoding: gzip\n\n"
    path = tmp_path / "scan.nrrd"
    path.write_bytes(header + gzip.compress(bytes(range(256)) * (256 * 512)))
    decoded = 256 * 256 * 512
    tracemalloc.start()
    try:
        vector = model._VorlanTensors__get_file_embeddings(file_path=str(path))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert len(vector) == 50
    assert peak < decoded * 1.5



def test_an_interrupt_while_reading_a_gzipped_nifti_header_passes(model, tmp_path, monkeypatch):
    """Only the header read (the first 540 bytes) is interrupted, as by Ctrl-C;
    the whole decompression after it would succeed."""
    path = tmp_path / "scan.nii.gz"
    path.write_bytes(gzip.compress(nifti((4, 4, 4))))
    real = gzip.GzipFile

    class HeaderInterrupted(real):
        def read(self, size=-1):
            if size == 540:
                raise KeyboardInterrupt
            return super().read(size)

    monkeypatch.setattr(gzip, "GzipFile", HeaderInterrupted)
    with pytest.raises(KeyboardInterrupt):
        model._VorlanTensors__get_file_embeddings(file_path=str(path))
