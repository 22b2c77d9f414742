"""MetaImage and NRRD headers can name a data file elsewhere on the machine;
an attachment that does so must not make the reader open it."""
import base64

import numpy as np
import pytest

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
