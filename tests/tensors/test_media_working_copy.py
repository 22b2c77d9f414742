"""Small attachments whose decoded array fits under the 2 GiB cap but whose
pipeline would hold far more at its peak (the reader's buffers, the array, its
float32 slice and the scaling of it): refused from the header, before any of
the data is decoded, so that the process never grows past 200 MB."""
import io
import json
import os
import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

nibabel = pytest.importorskip("nibabel")
pydicom = pytest.importorskip("pydicom")
pytest.importorskip("SimpleITK")
pytest.importorskip("cv2")
pytest.importorskip("librosa")

from tests.tensors.conftest import dicom_meta  # noqa: E402

CAP = 2 << 30
REFUSAL = "ERROR in VorlanTensors.__get_file_embeddings: the decoded data is larger than the cap of %d bytes\n" % CAP
SIDE = 24000  # 24000 x 24000 bytes: 576 MB decoded, 2.3 GB as float32


def deflated_zeros(count, wbits=15, stream=None):
    """`count` zero bytes deflated (wbits 15: zlib, 31: gzip), or put through
    `stream`, without holding them."""
    stream = stream or zlib.compressobj(9, zlib.DEFLATED, wbits)
    chunk = bytes(1 << 22)
    parts = [stream.compress(chunk) for _ in range(count // len(chunk))]
    parts += [stream.compress(bytes(count % len(chunk))), stream.flush()]
    return b"".join(parts)


def nrrd_gzip():
    header = b"NRRD0004\ntype: uint8\ndimension: 2\nsizes: %d %d\nencoding: gzip\n\n" % (SIDE, SIDE)
    return header + deflated_zeros(SIDE * SIDE, 31)


def metaimage_compressed():
    data = deflated_zeros(SIDE * SIDE, 15)
    header = ("ObjectType = Image\nNDims = 2\nDimSize = %d %d\nElementType = MET_UCHAR\nCompressedData = True\n"
              "CompressedDataSize = %d\nElementDataFile = LOCAL\n" % (SIDE, SIDE, len(data)))
    return header.encode() + data


def nifti_gzip():
    """16000 x 16000 bytes: get_fdata's float64 array is 2.05 GB, just under the cap."""
    side = 16000
    header = nibabel.Nifti1Header()
    header.set_data_dtype(np.uint8)
    header.set_data_shape((side, side))
    header["vox_offset"] = 352
    head = header.binaryblock + b"\0" * 4
    return gzip_member(head) + deflated_zeros(side * side, 31)


def gzip_member(data):
    stream = zlib.compressobj(9, zlib.DEFLATED, 31)
    return stream.compress(data) + stream.flush()


def gray_frame(dataset):
    """Describes one 8-bit gray frame of SIDE x SIDE on `dataset`."""
    dataset.Rows = dataset.Columns = SIDE
    dataset.SamplesPerPixel = 1
    dataset.PhotometricInterpretation = "MONOCHROME2"
    dataset.BitsAllocated = dataset.BitsStored = 8
    dataset.HighBit = 7
    dataset.PixelRepresentation = 0


def dicom_rle():
    """One 8-bit frame of SIDE x SIDE in RLE runs of 128 zeros."""
    from pydicom.dataset import Dataset
    from pydicom.encaps import encapsulate
    from pydicom.uid import RLELossless

    dataset = Dataset()
    dataset.file_meta = dicom_meta(RLELossless)
    dataset.SOPClassUID = dataset.file_meta.MediaStorageSOPClassUID
    dataset.SOPInstanceUID = dataset.file_meta.MediaStorageSOPInstanceUID
    gray_frame(dataset)
    segment = struct.pack("<16I", 1, 64, *([0] * 14)) + b"\x81\x00" * (SIDE * SIDE // 128)
    dataset.PixelData = encapsulate([segment])
    dataset["PixelData"].VR = "OB"
    out = io.BytesIO()
    dataset.save_as(out, enforce_file_format=True)
    return out.getvalue()


def native_dicom_parts(syntax):
    """The file meta group in `syntax`, and a data set of one 8-bit frame of
    SIDE x SIDE up to the start of its pixels."""
    from pydicom.dataset import Dataset
    from pydicom.filebase import DicomBytesIO
    from pydicom.filewriter import write_dataset, write_file_meta_info

    dataset = Dataset()
    dataset.SOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    dataset.SOPInstanceUID = "1.2.3.4.5"
    gray_frame(dataset)
    head, body = DicomBytesIO(), DicomBytesIO()
    for stream in (head, body):
        stream.is_little_endian, stream.is_implicit_VR = True, False
    head.write(b"\0" * 128 + b"DICM")
    write_file_meta_info(head, dicom_meta(syntax), enforce_standard=True)
    write_dataset(body, dataset)
    return head.getvalue(), body.getvalue() + b"\xe0\x7f\x10\x00OB\0\0" + struct.pack("<I", SIDE * SIDE)


def dicom_deflated():
    from pydicom.uid import DeflatedExplicitVRLittleEndian

    meta, data_set = native_dicom_parts(DeflatedExplicitVRLittleEndian)
    stream = zlib.compressobj(9, zlib.DEFLATED, -15)
    return meta + stream.compress(data_set) + deflated_zeros(SIDE * SIDE, stream=stream)


def dicom_zstd():
    from pydicom.uid import ExplicitVRLittleEndian

    zstandard = pytest.importorskip("zstandard")
    meta, data_set = native_dicom_parts(ExplicitVRLittleEndian)
    stream = zstandard.ZstdCompressor().compressobj()
    return stream.compress(meta + data_set) + deflated_zeros(SIDE * SIDE, stream=stream)


def segment(marker, body):
    return b"\xff" + bytes([marker]) + struct.pack(">H", len(body) + 2) + body


def progressive_jpeg(side=18000):
    """Three full-size components in one progressive scan of their DC
    differences, all zero: three bits a block, while the decoder keeps every
    coefficient of every component (2.3 GB here)."""
    frame = struct.pack(">BHHB", 8, side, side, 3) + b"".join(bytes([c, 0x11, 0]) for c in (1, 2, 3))
    blocks = 3 * ((side + 7) // 8) ** 2
    one_code = b"\x00" + b"\x01" + b"\x00" * 15 + b"\x00"  # DC table 0: the difference 0 coded "0"
    scan = b"\x03\x01\x00\x02\x00\x03\x00\x00\x00\x00"
    return (b"\xff\xd8" + segment(0xDB, b"\x00" + b"\x01" * 64) + segment(0xC2, frame) + segment(0xC4, one_code)
            + segment(0xDA, scan) + bytes((blocks + 7) // 8) + b"\xff\xd9")


CRAFTED = {
    "nrrd gzip": ("scan.nrrd", nrrd_gzip),
    "metaimage compressed": ("scan.mha", metaimage_compressed),
    "nifti gzip": ("scan.nii.gz", nifti_gzip),
    "dicom rle": ("scan.dcm", dicom_rle),
    "dicom deflated": ("scan.dcm", dicom_deflated),
    "dicom zstd": ("scan.dcm.zst", dicom_zstd),
    "progressive jpeg": ("scan.jpg", progressive_jpeg),
}

# Runs one file through the file method in a fresh interpreter, with every
# library the pipelines use already imported; its address space is bounded so
# that a pipeline that does decode fails early instead of filling the machine.
# The peak is the interpreter's own high-water mark (VmHWM): ru_maxrss of a
# child starts from its parent's resident size at the fork.
CHILD = textwrap.dedent(
    """
    import json, resource, sys
    import numpy, cv2, librosa, librosa.feature, SimpleITK, nibabel, pydicom
    from vorlan._tensors import VorlanTensors

    def status(field):
        with open("/proc/self/status") as lines:
            return next(int(line.split()[1]) for line in lines if line.startswith(field + ":")) * 1024

    limit = status("VmSize") + (3 << 29)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    model = VorlanTensors()
    loaded = status("VmHWM")
    vector = model._VorlanTensors__get_file_embeddings(file_path=sys.argv[1])
    print(json.dumps([vector, loaded, status("VmHWM")]))
    """
)


def run_alone(path):
    import vorlan

    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(vorlan.__file__)))
    done = subprocess.run([sys.executable, "-P", "-c", CHILD, str(path)], capture_output=True, text=True,
                          env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines(keepends=True)
    vector, loaded, peak = json.loads(lines[-1])
    return "".join(lines[:-1]), vector, loaded, peak


@pytest.mark.parametrize("case", list(CRAFTED))
def test_a_working_copy_past_the_cap_is_refused_before_decoding(tmp_path, case):
    name, make = CRAFTED[case]
    data = make()
    assert len(data) < 10 << 20
    path = tmp_path / name
    path.write_bytes(data)
    report, vector, loaded, peak = run_alone(path)
    assert (report, vector) == (REFUSAL, [])
    # What the libraries take when imported (about 170 MB here) differs with
    # their builds and the interpreter; the refusal itself adds next to nothing.
    assert peak - loaded < 32 << 20
