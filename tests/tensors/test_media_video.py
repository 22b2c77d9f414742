import base64
import os

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")


def level(index):
    # Away from multiples of ten, so that a codec's ±1 does not change the standardized value.
    return 20 * index + 15


def standardized(value):
    return value if value < 10 else value // 10 * 10


def make_video(path, frames, size=(32, 24)):
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 10, size)
    assert writer.isOpened()
    for index in range(frames):
        writer.write(np.full((size[1], size[0], 3), level(index), np.uint8))
    writer.release()
    return path.read_bytes()


@pytest.fixture
def video(tmp_path):
    """The bytes of an AVI of `frames` uniform frames, frame i at level(i)."""
    return lambda frames=10: make_video(tmp_path / ("made-%d.avi" % frames), frames)


@pytest.mark.parametrize("frames, middle", [(1, 0), (2, 1), (3, 1), (10, 5)])
def test_the_middle_frame_is_the_one_embedded(model, video, tmp_path, frames, middle):
    path = tmp_path / "clip.avi"
    path.write_bytes(video(frames))
    vector = model._VorlanTensors__get_video_file_embeddings(file_path=str(path))
    assert vector == [standardized(level(middle))] * 50
    assert all(type(v) is int for v in vector)


def test_a_video_gives_the_same_vector_by_path_web_address_and_base64(
    model, video, tmp_path, dataset_server, system_temp
):
    data = video()
    path = tmp_path / "clip.AVI"
    path.write_bytes(data)
    expected = [standardized(level(5))] * 50
    assert model._VorlanTensors__get_video_file_embeddings(str(path)) == expected
    dataset_server.serve("/clips/movie.WebM", data)
    address = dataset_server.url("/clips/movie.WebM") + "?token=1"
    assert model._VorlanTensors__get_video_file_embeddings(file_path=address) == expected
    assert dataset_server.paths == ["/clips/movie.WebM?token=1"]
    text = base64.b64encode(data).decode()
    for kind in ["avi", " ..AVI ", ".Mkv"]:
        attachment = {"base64_string": text, "type": kind}
        assert model._VorlanTensors__get_video_base64_embeddings(base64_dictionary=attachment) == expected
    assert list(system_temp.iterdir()) == []


@pytest.mark.parametrize(
    "name, make",
    [
        ("garbage.mp4", lambda video: b"this is no video"),
        ("empty.avi", lambda video: b""),
        ("clip.mp4.part", lambda video: video()),
        (".mp4", lambda video: video()),
        ("clip", lambda video: video()),
        ("missing.mp4", None),
    ],
)
def test_unusable_local_sources_give_an_empty_list_quietly(model, video, tmp_path, capsys, name, make):
    path = tmp_path / name
    if make is not None:
        path.write_bytes(make(video))
    assert model._VorlanTensors__get_video_file_embeddings(file_path=str(path)) == []
    assert capsys.readouterr().out == ""


def test_sources_that_are_no_regular_file_never_reach_the_capture(model, tmp_path, monkeypatch, capsys):
    os.mkfifo(tmp_path / "pipe.mp4")
    (tmp_path / "folder.mp4").mkdir()
    opened = []
    monkeypatch.setattr(cv2, "VideoCapture", lambda *args: opened.append(args))
    for source in [tmp_path / "pipe.mp4", tmp_path / "folder.mp4", "rtsp://127.0.0.1:9/live.mp4", "  "]:
        assert model._VorlanTensors__get_video_file_embeddings(file_path=str(source)) == []
    assert opened == [] and capsys.readouterr().out == ""


def test_a_web_address_without_a_video_extension_is_not_downloaded(model, dataset_server):
    dataset_server.serve("/clip", b"x")
    assert model._VorlanTensors__get_video_file_embeddings(dataset_server.url("/clip") + "?f=a.mp4") == []
    assert dataset_server.paths == []


def test_a_failed_download_is_reported_and_leaves_no_file(model, dataset_server, capsys, system_temp):
    assert model._VorlanTensors__get_video_file_embeddings(dataset_server.url("/absent.mp4")) == []
    out = capsys.readouterr().out
    assert out.startswith("ERROR in VorlanTensors.__get_video_file_embeddings: ") and "404" in out
    assert list(system_temp.iterdir()) == []


class FakeCapture:
    """A capture reporting a chosen frame count and recording the position asked for."""

    count = 0
    positions = []

    def __init__(self, path):
        self.path = path

    def isOpened(self):
        return True

    def get(self, prop):
        return FakeCapture.count

    def set(self, prop, value):
        FakeCapture.positions.append(value)

    def read(self):
        return True, np.full((4, 4, 3), 127, np.uint8)

    def release(self):
        FakeCapture.positions.append("released")


@pytest.mark.parametrize(
    "count, expected, positions, reported",
    [
        (0, [], ["released"], False),
        (-3, [], ["released"], False),
        (0.9, [], ["released"], False),
        (7.8, [120] * 50, [3, "released"], False),
        (float("nan"), [], ["released"], True),
    ],
)
def test_frame_counts(model, tmp_path, monkeypatch, capsys, count, expected, positions, reported):
    path = tmp_path / "clip.mov"
    path.write_bytes(b"anything")
    monkeypatch.setattr(cv2, "VideoCapture", FakeCapture)
    monkeypatch.setattr(FakeCapture, "count", count)
    monkeypatch.setattr(FakeCapture, "positions", [])
    assert model._VorlanTensors__get_video_file_embeddings(str(path)) == expected
    assert FakeCapture.positions == positions
    out = capsys.readouterr().out
    assert out.startswith("ERROR in VorlanTensors.__get_video_file_embeddings: ") if reported else out == ""


@pytest.mark.parametrize(
    "attachment, reported",
    [
        ({"base64_string": "AAAA", "type": ". mp4"}, False),
        ({"base64_string": "AAAA", "type": "  "}, False),
        ({"base64_string": "AAAA", "type": "png"}, False),
        ({"base64_string": "AAA", "type": "png"}, False),
        ({"base64_string": "AAA", "type": "mp4"}, True),
        ({"type": "mp4"}, False),
        ({"base64_string": base64.b64encode(b"no video").decode(), "type": "mp4"}, False),
        ([{"base64_string": "AAAA", "type": "mp4"}], False),
        ("AAAA", False),
        ({}, False),
    ],
)
def test_base64_video_attachments_that_give_nothing(model, capsys, system_temp, attachment, reported):
    assert model._VorlanTensors__get_video_base64_embeddings(attachment) == []
    out = capsys.readouterr().out
    assert out.startswith("ERROR in VorlanTensors.__get_video_base64_embeddings: ") if reported else out == ""
    assert list(system_temp.iterdir()) == []


def test_with_errors_hidden_nothing_is_printed(make_model, capsys, dataset_server):
    quiet = make_model(show_errors=False, display_error_point=True)
    assert quiet._VorlanTensors__get_video_file_embeddings(dataset_server.url("/absent.mp4")) == []
    assert quiet._VorlanTensors__get_video_base64_embeddings({"base64_string": "A", "type": "mp4"}) == []
    assert capsys.readouterr() == ("", "")


def test_downloaded_and_decoded_videos_reach_the_capture_as_whole_files_then_go(
    model, video, dataset_server, monkeypatch, system_temp
):
    data = video(3)
    seen = []
    real = cv2.VideoCapture

    def spy(path):
        with open(path, "rb") as file:
            seen.append((os.path.dirname(path), os.path.splitext(path)[1], file.read() == data))
        return real(path)

    monkeypatch.setattr(cv2, "VideoCapture", spy)
    dataset_server.serve("/v.mkv", data)
    assert model._VorlanTensors__get_video_file_embeddings(dataset_server.url("/v.mkv")) == [30] * 50
    attachment = {"base64_string": base64.b64encode(data).decode(), "type": "OGV"}
    assert model._VorlanTensors__get_video_base64_embeddings(attachment) == [30] * 50
    assert seen == [(str(system_temp), ".mkv", True), (str(system_temp), ".ogv", True)]
    assert list(system_temp.iterdir()) == []
