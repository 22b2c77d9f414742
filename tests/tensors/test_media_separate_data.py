"""MetaImage and NRRD headers can name a data file elsewhere on the machine;
an attachment that does so must not make the reader open it."""
import base64

import numpy as np
import pytest
from tests.conftest import probe_module

sitk = pytest.importorskip("SimpleITK")
nibabel = pytest.importorskip("nibabel")

PIXELS = bytes(range(0, 256, 16))  # a 4 by 4 ramp


def meta(data_file, extra=b""):
    return (b"ObjectType = Image\nNDims = 2\nDimSize = 4 4\nElementType = MET_UCHAR\n" + extra
            + b"ElementDataFile = " + data_file + b"\n")


def nrrd(field):
    return b"NRRD0004\ntype: uint8\ndimension: 2\nsizes: 4 4\nencoding: raw\n" + field + b"\n\n"


def headers(elsewhere):
    path = str(elsewhere).encode()
    return {
        "mha absolute": (".mha", meta(path)),
        "mhd absolute": (".mhd", meta(path)),
        "mha list": (".mha", meta(b"LIST\n" + path)),
        "mha after a look-alike key": (".mha", meta(path, extra=b"elementdatafile = LOCAL\n")),
        "nrrd data file": (".nrrd", nrrd(b"data file: " + path)),
        "nrrd datafile": (".nrrd", nrrd(b"DataFile: " + path)),
        # every line end the readers take, and a key seen up to a NUL
        "nrrd carriage returns": (".nrrd", nrrd(b"data file: " + path).replace(b"\n", b"\r")),
        "nrrd carriage return line feeds": (".nrrd", nrrd(b"data file: " + path).replace(b"\n", b"\r\n")),
        "nrrd field cut at a NUL": (".nrrd", nrrd(b"data file: " + path + b"\0 trailing")),
        "mha key cut at a NUL": (".mha", meta(path).replace(b"ElementDataFile", b"ElementDataFile\0")),
        "mhd key cut at a NUL": (".mhd", meta(path).replace(b"ElementDataFile", b"ElementDataFile\0junk")),
        "mha carriage returns": (".mha", meta(path).replace(b"\n", b"\r")),
        "mha carriage return line feeds": (".mha", meta(path).replace(b"\n", b"\r\n")),
        "mha key after a blank key line": (".mha", meta(path).replace(b"ElementDataFile", b"\r\n  ElementDataFile")),
    }


CASES = list(headers("x"))


@pytest.fixture
def elsewhere(tmp_path):
    """A file outside the attachment that the reader would happily read."""
    path = tmp_path / "private.raw"
    path.write_bytes(PIXELS)
    return path


@pytest.mark.parametrize("case", CASES)
def test_a_header_naming_a_separate_data_file_is_refused(model, capsys, tmp_path, elsewhere, case):
    extension, header = headers(elsewhere)[case]
    path = tmp_path / ("scan" + extension)
    path.write_bytes(header)
    assert model._VorlanTensors__get_file_embeddings(file_path=str(path)) == []
    out = capsys.readouterr().out
    assert out.startswith("ERROR in VorlanTensors.__get_file_embeddings: ") and "separate data file" in out
    attachment = {"base64_string": base64.b64encode(header).decode(), "type": extension}
    assert model._VorlanTensors__get_base64_embeddings(base64_dictionary=attachment) == []
    out = capsys.readouterr().out
    assert out.startswith("ERROR in VorlanTensors.__get_base64_embeddings: ") and "separate data file" in out


@pytest.mark.parametrize("local", [b"LOCAL", b"Local", b"local"])
def test_data_inside_the_file_is_still_read(model, tmp_path, local):
    path = tmp_path / "scan.mha"
    path.write_bytes(meta(local) + PIXELS)
    ramp = tmp_path / "ramp.nii"
    ramp.write_bytes(nibabel.Nifti1Image(np.frombuffer(PIXELS, np.uint8).reshape(4, 4), np.eye(4)).to_bytes())
    expected = model._VorlanTensors__get_file_embeddings(file_path=str(ramp))
    assert len(expected) == 50
    assert model._VorlanTensors__get_file_embeddings(file_path=str(path)) == expected
    inline = tmp_path / "inline.nrrd"
    inline.write_bytes(nrrd(b"# data file: nowhere") + PIXELS)
    assert model._VorlanTensors__get_file_embeddings(file_path=str(inline)) == expected


@pytest.mark.parametrize("end", [b"\r\n", b"\r"], ids=["CR LF", "CR"])
def test_headers_with_other_line_ends_are_still_read(model, tmp_path, end):
    """A header whose lines end otherwise is read up to its empty line, and its data after it."""
    ramp = tmp_path / "ramp.nii"
    ramp.write_bytes(nibabel.Nifti1Image(np.frombuffer(PIXELS, np.uint8).reshape(4, 4), np.eye(4)).to_bytes())
    expected = model._VorlanTensors__get_file_embeddings(file_path=str(ramp))
    inline = tmp_path / "inline.nrrd"
    header = nrrd(b"# a comment").replace(b"\n", end)
    inline.write_bytes(header + PIXELS)
    assert model._VorlanTensors__get_file_embeddings(file_path=str(inline)) == expected


NRRD_START = b"NRRD0004\ntype: uint8\n"
META_START = b"ObjectType = Image\nNDims = 2\n"


@pytest.mark.parametrize(
    "header, separate",
    [
        # NRRD: lines end at LF, CR LF or a lone CR; the header ends at the first empty line
        (NRRD_START + b"data file: x\n\n", True),
        (NRRD_START.replace(b"\n", b"\r") + b"data file: x\r\r", True),
        (NRRD_START.replace(b"\n", b"\r\n") + b"  DATA FILE : x\r\n\r\n", True),
        (NRRD_START + b"datafile: x\0 the rest\n\n", True),
        (NRRD_START + b"\n" + b"data file: x\n", False),  # data after the header
        (NRRD_START + b"\r" + b"data file: x\n", False),
        (NRRD_START + b"\r\n" + b"data file: x\n", False),
        (NRRD_START + b"# data file: x\n\n", False),
        (NRRD_START + b"data file:=x\n\n", False),  # a key/value pair
        (b"NRRX0004\ndata file: x\n\n", False),  # not an NRRD header
        # MetaImage: a key ends at "=", ":" or a line end, and is seen up to a NUL
        (META_START + b"ElementDataFile = x\n", True),
        (META_START.replace(b"\n", b"\r") + b"ElementDataFile = x\r", True),
        (META_START + b"ElementDataFile\0 = x\n", True),
        (META_START + b"ElementDataFile\0junk: x\n", True),
        (META_START + b"\r\n\t ElementDataFile\t= x\n", True),
        (META_START + b"elementdatafile = LOCAL\nElementDataFile = x\n", True),
        (META_START + b"ElementDataFile = LOCAL\n" + b"ElementDataFile = x\n", False),  # the header ended
        (META_START + b"ElementDataFile = LOCAL\0junk\n", False),
        (META_START + b"ElementDataFile = Local\r\n", False),
        (META_START + b"Element DataFile = x\n", False),
        (META_START + b"ElementData\0File = x\n", False),
    ],
)
def test_header_rule(header, separate):
    probe = probe_module("_media_probe")
    assert probe.names_separate_data(header) is separate
