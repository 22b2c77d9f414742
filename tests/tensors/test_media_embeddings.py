import base64
import gzip
import io
import os
import tempfile
import wave

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")
nibabel = pytest.importorskip("nibabel")
pydicom = pytest.importorskip("pydicom")
sitk = pytest.importorskip("SimpleITK")
zstandard = pytest.importorskip("zstandard")
librosa = pytest.importorskip("librosa")  # imported once here: the first import is slow

from tests.tensors.conftest import dicom_file  # noqa: E402


# ---- fixtures made here -------------------------------------------------

def gradient(rows=40, columns=60, seed=3):
    """An 8-bit image with uneven columns and rows, so that the crop and the
    axis of the means both show."""
    rng = np.random.default_rng(seed)
    base = np.add.outer(np.arange(rows) * 2, np.arange(columns) * 3)
    return ((base + rng.integers(0, 40, size=(rows, columns))) % 256).astype(np.uint8)


def encoded(image, extension=".png"):
    ok, data = cv2.imencode(extension, image)
    assert ok
    return data.tobytes()


def wav_bytes(seconds=0.25, rate=8000):
    t = np.arange(int(seconds * rate)) / rate
    samples = (np.sin(2 * np.pi * 440 * t) * 12000).astype("<i2")
    out = io.BytesIO()
    with wave.open(out, "wb") as writer:
        writer.setnchannels(1)
        writer.setsampwidth(2)
        writer.setframerate(rate)
        writer.writeframes(samples.tobytes())
    return out.getvalue()


def nifti_bytes(array):
    return nibabel.Nifti1Image(np.asarray(array, dtype=np.float32), np.eye(4)).to_bytes()


def itk_bytes(array, extension):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "image" + extension)
        sitk.WriteImage(sitk.GetImageFromArray(np.asarray(array, dtype=np.float32)), path)
        with open(path, "rb") as file:
            return file.read()


SLICE = gradient(64, 48).astype(np.float32) * 7 + 100  # any range: it is scaled to 0..255


def reference_image_vector(gray):
    """The image vector steps written out with numpy and OpenCV."""
    size = (50, 50)
    resized = cv2.resize(gray, size, interpolation=cv2.INTER_LINEAR)
    crop = cv2.resize(resized[12:37, 12:37], size, interpolation=cv2.INTER_LINEAR)
    means = (resized.astype(np.float32).mean(axis=0) + crop.astype(np.float32).mean(axis=0)) / 2
    return [int(str(round(float(v)))[:-1] + "0") if round(float(v)) >= 10 else round(float(v)) for v in means]


def reference_medical_vector(plane):
    plane = plane.astype(np.float32)
    low, high = plane.min(), plane.max()
    scaled = ((plane - low) / (high - low) * 255).astype(np.float32)
    size = (50, 50)
    resized = cv2.resize(scaled, size, interpolation=cv2.INTER_LINEAR)
    crop = cv2.resize(resized[12:37, 12:37], size, interpolation=cv2.INTER_LINEAR)
    return ((resized.mean(axis=0) + crop.mean(axis=0)) / 2).tolist()


@pytest.fixture
def embed(model, tmp_path):
    """Writes bytes to a file of the given name and returns its file vector."""

    def run(name, data):
        path = tmp_path / name
        path.write_bytes(data)
        return model._VorlanTensors__get_file_embeddings(file_path=str(path))

    return run


@pytest.fixture
def from_base64(model):
    def run(data, kind):
        text = base64.b64encode(data).decode()
        return model._VorlanTensors__get_base64_embeddings(base64_dictionary={"base64_string": text, "type": kind})

    return run


# ---- images --------------------------------------------------------------

def test_a_gray_image_gives_fifty_standardized_integers(embed):
    assert embed("gray.png", encoded(np.full((30, 20), 127, np.uint8))) == [120] * 50
    assert embed("dot.bmp", encoded(np.full((1, 1), 57, np.uint8), ".bmp")) == [50] * 50


@pytest.mark.parametrize("name, extension", [("a.png", ".png"), ("b.JPG", ".jpg"), ("c.tiff", ".tiff"),
                                             ("png-under-jpeg-name.jpeg", ".png")])
def test_image_vectors_follow_the_image_vector_steps(embed, name, extension):
    image = gradient()
    data = encoded(image, extension)
    expected = reference_image_vector(cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_GRAYSCALE))
    vector = embed(name, data)
    assert vector == expected
    assert len(vector) == 50 and all(type(v) is int for v in vector)
    assert embed(name, data) == vector


@pytest.mark.parametrize("outer, inner, expected", [(10, 8, 8), (11, 9, 10)])
def test_column_means_are_rounded_half_to_even(embed, outer, inner, expected):
    # Rows 12 to 36 (the crop) hold `inner`, the rest `outer`: the whole has the
    # mean (outer + inner) / 2, the crop `inner`, and their average ends in .5.
    image = np.full((50, 50), outer, np.uint8)
    image[12:37] = inner
    assert embed("halves.png", encoded(image)) == [expected] * 50


# ---- the same file by path, web address and base64 -----------------------

MEDIA = [
    ("image.png", "PNG", lambda: encoded(gradient())),
    ("sound.wav", "wav", wav_bytes),
    ("scan.dcm", "dcm", lambda: dicom_file(SLICE.astype(np.uint16))),
    ("scan.dcm.zst", ".DCM.ZST", lambda: zstandard.ZstdCompressor().compress(dicom_file(SLICE.astype(np.uint16)))),
    ("scan.dicom.zst", "dicom.zst",
     lambda: zstandard.ZstdCompressor(write_content_size=False).compress(dicom_file(SLICE.astype(np.uint16)))),
    ("scan.nii", "nii", lambda: nifti_bytes(SLICE)),
    ("scan.NII.GZ", "nii.gz", lambda: gzip.compress(nifti_bytes(SLICE))),
    ("scan.nrrd", "nrrd", lambda: itk_bytes(SLICE, ".nrrd")),
    ("scan.mha", " .MHA ", lambda: itk_bytes(SLICE, ".mha")),
]


@pytest.mark.parametrize("name, kind, make", MEDIA, ids=[m[0] for m in MEDIA])
def test_a_file_gives_the_same_vector_locally_over_http_and_as_base64(
    embed, from_base64, model, dataset_server, system_temp, name, kind, make
):
    data = make()
    vector = embed(name, data)
    assert len(vector) == 50
    number_type = int if name.endswith(".png") else float
    assert all(type(v) is number_type for v in vector)
    assert all(v >= 0 for v in vector)
    if number_type is float:
        assert all(np.float32(v) == v for v in vector)  # 32-bit values
    dataset_server.serve("/files/" + name, data)
    address = dataset_server.url("/files/" + name) + "?size=full#top"
    assert model._VorlanTensors__get_file_embeddings(file_path="  " + address + " ") == vector
    assert dataset_server.paths[-1] == "/files/" + name + "?size=full"
    assert from_base64(data, kind) == vector
    assert list(system_temp.iterdir()) == []


def test_medical_readers_agree_and_scale_the_slice_to_0_255(embed):
    expected = reference_medical_vector(SLICE)
    assert embed("scan.nii", nifti_bytes(SLICE)) == pytest.approx(expected, abs=1e-3)
    assert embed("scan.dcm", dicom_file(SLICE.astype(np.uint16))) == pytest.approx(expected, abs=1e-3)


def test_audio_gives_a_flattened_5_by_10_mel_spectrogram(embed):
    data = wav_bytes()
    signal, rate = librosa.load(io.BytesIO(data), sr=None)
    mel = librosa.feature.melspectrogram(y=signal, sr=rate).astype(np.float32)
    expected = cv2.resize(mel, (10, 5), interpolation=cv2.INTER_LINEAR).flatten().tolist()
    assert embed("sound.WAV", data) == expected
    assert len(embed("tiny.wav", wav_bytes(seconds=0.01))) == 50


# ---- medical slices ------------------------------------------------------

def volume(shape, middle_index):
    """A volume whose every slice is a flipped SLICE except the one at `middle_index`."""
    data = np.empty(shape + SLICE.shape, np.float32)
    data[...] = SLICE[::-1, ::-1]
    data[middle_index] = SLICE
    return data


@pytest.mark.parametrize(
    "array",
    [volume((5,), (2,)), volume((4,), (2,)), volume((2, 5), (1, 2)), SLICE[np.newaxis]],
    ids=["5 slices", "4 slices", "2x5 slices", "one slice"],
)
def test_a_volume_is_reduced_to_its_middle_slice(embed, array):
    assert embed("volume.nii", nifti_bytes(array)) == embed("plane.nii", nifti_bytes(SLICE))


@pytest.mark.parametrize(
    "plane",
    [
        np.full((8, 8), 42.0),
        np.full((8, 8), np.nan),
        np.where(np.eye(8) > 0, 5.0, np.nan),
        np.where(np.eye(8) > 0, np.inf, 3.0),
    ],
    ids=["constant", "all NaN", "one finite value", "inf beside one value"],
)
def test_a_slice_without_two_finite_values_gives_fifty_zeros(embed, plane):
    assert embed("flat.nii", nifti_bytes(plane)) == [0.0] * 50


def test_non_finite_values_take_the_finite_minimum(embed):
    spoiled = SLICE.copy()
    spoiled[3, 4], spoiled[10, 20], spoiled[30, 1] = np.nan, np.inf, -np.inf
    cleaned = spoiled.copy()
    cleaned[~np.isfinite(cleaned)] = SLICE[np.isfinite(spoiled)].min()
    vector = embed("spoiled.nii", nifti_bytes(spoiled))
    assert not any(np.isnan(vector))
    assert vector == embed("clean.nii", nifti_bytes(cleaned))


def test_extreme_finite_values_do_not_overflow_into_nan(embed):
    plane = np.full((8, 8), -3e38, np.float32)
    plane[:, 4:] = 3e38
    vector = embed("extreme.nii", nifti_bytes(plane))
    assert not any(np.isnan(vector)) and max(vector) == pytest.approx(255.0)


# ---- quiet empty results and error reports -------------------------------

@pytest.mark.parametrize(
    "name, data",
    [
        ("text.png", b"this is not an image"),
        ("no-pixels.dcm", dicom_file()),
        ("line.nii", nifti_bytes(np.arange(300.0).reshape(1, 300))),
    ],
)
def test_content_without_a_picture_gives_an_empty_list_quietly(embed, capsys, name, data):
    assert embed(name, data) == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "name, data",
    [
        ("broken.dcm", b"not a dicom file at all"),
        ("broken.nii", b"\x00" * 400),
        ("broken.nii.gz", b"\x1f\x8b not gzip"),
        ("truncated.nii.gz", gzip.compress(nifti_bytes(SLICE))[:-20]),
        ("truncated.dcm.zst", zstandard.ZstdCompressor(write_content_size=False).compress(
            dicom_file(SLICE.astype(np.uint16)))[:-30]),
        ("broken.nrrd", b"NRRD0004\nnonsense\n\n"),
        ("separate.mhd", b"ObjectType = Image\nNDims = 2\nDimSize = 4 4\nElementType = MET_UCHAR\n"
                         b"ElementDataFile = elsewhere.raw\n"),
        ("noise.wav", b"RIFF\x00\x00\x00\x00WAVEjunk"),
    ],
)
def test_a_damaged_file_is_reported_and_leaves_no_temporary_file(embed, capsys, system_temp, name, data):
    assert embed(name, data) == []
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.__get_file_embeddings: ")
    assert list(system_temp.iterdir()) == []


# ---- which paths are read ------------------------------------------------

@pytest.mark.parametrize("path", ["", "   ", 5, "notes.txt", "archive.tar.gz", "photo.tif", "clip.mp4",
                                  "no-extension", "folder/.png", "http://127.0.0.1:9/picture"])
def test_unsupported_paths_give_an_empty_list_without_reading(model, capsys, monkeypatch, path):
    opened = []
    monkeypatch.setattr(os, "open", lambda *args: opened.append(args))
    monkeypatch.setattr("requests.get", lambda *args, **kwargs: opened.append(args))
    assert model._VorlanTensors__get_file_embeddings(file_path=path) == []
    assert opened == [] and capsys.readouterr().out == ""


def special_files(tmp_path):
    os.mkfifo(tmp_path / "pipe.png")
    (tmp_path / "folder.png").mkdir()
    os.symlink("/dev/zero", tmp_path / "zeros.wav")
    return {
        "missing": (tmp_path / "missing.png", "No such file or directory"),
        "pipe": (tmp_path / "pipe.png", "not a regular file"),
        "directory": (tmp_path / "folder.png", "not a regular file"),
        "device": (tmp_path / "zeros.wav", "not a regular file"),
    }


@pytest.mark.parametrize("which", ["missing", "pipe", "directory", "device"])
def test_a_supported_name_that_is_no_regular_file_is_reported(model, capsys, tmp_path, which):
    path, message = special_files(tmp_path)[which]
    assert model._VorlanTensors__get_file_embeddings(file_path=str(path)) == []
    out = capsys.readouterr().out
    assert out.startswith("ERROR in VorlanTensors.__get_file_embeddings: ") and message in out


def test_an_error_status_is_reported(model, capsys, dataset_server):
    assert model._VorlanTensors__get_file_embeddings(file_path=dataset_server.url("/absent.png")) == []
    assert "404" in capsys.readouterr().out


def test_reports_follow_the_flags(make_model, capsys, tmp_path):
    missing = str(tmp_path / "missing.png")
    quiet = make_model(show_errors=False, display_error_point=True)
    assert quiet._VorlanTensors__get_file_embeddings(missing) == []
    assert capsys.readouterr() == ("", "")
    loud = make_model(show_errors=True, display_error_point=True)
    assert loud._VorlanTensors__get_file_embeddings(missing) == []
    out, err = capsys.readouterr()
    assert out.startswith("ERROR in VorlanTensors.__get_file_embeddings: ")
    assert "FileNotFoundError" in err
    del loud._VorlanTensors__show_errors
    assert loud._VorlanTensors__get_file_embeddings(missing) == []


# ---- base64 --------------------------------------------------------------

PNG_TEXT = base64.b64encode(encoded(np.full((4, 4), 127, np.uint8))).decode()


@pytest.mark.parametrize(
    "attachment, expected, reported",
    [
        ({"base64_string": PNG_TEXT, "type": " .PNG "}, [120] * 50, False),
        ({"base64_string": "\n".join(PNG_TEXT[i:i + 76] for i in range(0, len(PNG_TEXT), 76)), "type": "..png"},
         [120] * 50, False),
        ({"base64_string": PNG_TEXT, "type": "mp4"}, [], False),
        ({"base64_string": PNG_TEXT, "type": "image/png"}, [], False),
        ({"base64_string": PNG_TEXT, "type": None}, [], False),
        ({"base64_string": PNG_TEXT}, [], False),
        ({"base64_string": "***", "type": " . "}, [], False),
        ({"type": "png"}, [], False),
        ({"base64_string": base64.b64encode(b"plain text").decode(), "type": "jpg"}, [], False),
        ({"base64_string": PNG_TEXT[:-1], "type": "mp4"}, [], True),
        ({"base64_string": PNG_TEXT.encode(), "type": "png"}, [], None),
        ({}, [], False),
        (None, [], False),
        ([{"base64_string": PNG_TEXT, "type": "png"}], [], False),
        ("text", [], False),
    ],
)
def test_base64_attachments(model, capsys, attachment, expected, reported):
    assert model._VorlanTensors__get_base64_embeddings(attachment) == expected
    out = capsys.readouterr().out
    if reported is not None:  # None: the outcome is either
        assert out.startswith("ERROR in VorlanTensors.__get_base64_embeddings: ") if reported else out == ""


def test_base64_of_a_dict_subclass_is_read_and_the_argument_left_alone(model):
    class Attachment(dict):
        pass

    attachment = Attachment(base64_string=PNG_TEXT, type="png", extra=1)
    assert model._VorlanTensors__get_base64_embeddings(base64_dictionary=attachment) == [120] * 50
    assert attachment == {"base64_string": PNG_TEXT, "type": "png", "extra": 1}
    assert model._VorlanTensors__get_base64_embeddings() == []


@pytest.mark.parametrize(
    "name, data, module, reader, suffix",
    [
        ("scan.nii.gz", lambda: gzip.compress(nifti_bytes(SLICE)), nibabel, "load", ".nii"),
        ("scan.mha", lambda: itk_bytes(SLICE, ".mha"), sitk, "ReadImage", ".mha"),
    ],
)
def test_readers_get_a_whole_closed_temporary_file_that_is_removed_after(
    embed, monkeypatch, system_temp, name, data, module, reader, suffix
):
    seen = []
    real = getattr(module, reader)

    def spy(path, *args, **kwargs):
        with open(path, "rb") as file:
            seen.append((os.path.dirname(path), path.endswith(suffix), len(file.read())))
        return real(path, *args, **kwargs)

    monkeypatch.setattr(module, reader, spy)
    content = data()
    assert len(embed(name, content)) == 50
    expected_size = len(gzip.decompress(content)) if name.endswith(".gz") else len(content)
    assert seen == [(str(system_temp), True, expected_size)]
    assert list(system_temp.iterdir()) == []
