import gzip
import os
import time

import numpy as np
import pytest
import requests

from tests.conftest import probe_module

probe = probe_module("_media_probe")
zstandard = pytest.importorskip("zstandard")
cv2 = pytest.importorskip("cv2")

GIB = 1 << 30


def unannounced(body):
    """Answers with a body whose length is not announced: it ends when the connection closes."""

    def answer(request):
        request.send_response(200)
        request.send_header("Connection", "close")
        request.end_headers()
        request.wfile.write(body)
        request.close_connection = True

    return answer


def announced(length, then_wait=0.0):
    """Announces a body of `length` bytes, then sends none of it for `then_wait` seconds."""

    def answer(request):
        request.send_response(200)
        request.send_header("Content-Length", str(length))
        request.end_headers()
        request.wfile.flush()
        time.sleep(then_wait)
        request.close_connection = True

    return answer


def dripping(count, pause):
    """Sends `count` bytes one at a time, `pause` seconds apart."""

    def answer(request):
        request.send_response(200)
        request.send_header("Content-Length", str(count))
        request.end_headers()
        try:
            for _ in range(count):
                request.wfile.write(b"x")
                request.wfile.flush()
                time.sleep(pause)
        except OSError:
            pass

    return answer


# ---- the capped download ---------------------------------------------------

@pytest.mark.parametrize("cap, fits", [(1000, True), (999, False)])
def test_bytes_are_counted_against_the_cap_when_no_length_is_announced(dataset_server, cap, fits):
    body = os.urandom(1000)
    dataset_server.route("/body", unannounced(body))
    if fits:
        assert bytes(probe.capped_get(dataset_server.url("/body"), cap, 30.0)) == body
    else:
        with pytest.raises(ValueError, match="larger than the download cap of 999 bytes"):
            probe.capped_get(dataset_server.url("/body"), cap, 30.0)


def test_an_announced_length_over_the_cap_is_refused_before_the_body_is_read(dataset_server):
    dataset_server.route("/huge", announced(5000, then_wait=3.0))
    start = time.monotonic()
    with pytest.raises(ValueError, match="larger than the download cap of 100 bytes"):
        probe.capped_get(dataset_server.url("/huge"), 100, 30.0)
    assert time.monotonic() - start < 2.0


def test_a_slow_body_fails_at_the_deadline_although_every_wait_is_short(dataset_server):
    dataset_server.route("/slow", dripping(60, 0.05))
    start = time.monotonic()
    with pytest.raises(TimeoutError, match="the download took longer than 0.5 seconds"):
        probe.capped_get(dataset_server.url("/slow"), 1000, 0.5, 30.0)
    assert time.monotonic() - start < 2.0


def test_a_wait_longer_than_the_timeout_fails(dataset_server):
    dataset_server.route("/stalled", announced(10, then_wait=3.0))
    start = time.monotonic()
    with pytest.raises(Exception, match="timed out"):
        probe.capped_get(dataset_server.url("/stalled"), 1000, 30.0, 0.3)
    assert time.monotonic() - start < 2.0


def test_the_response_is_closed_when_the_cap_stops_it(dataset_server, monkeypatch):
    responses = []
    real_get = requests.get

    def spy(*args, **kwargs):
        responses.append((real_get(*args, **kwargs), kwargs))
        return responses[-1][0]

    monkeypatch.setattr(requests, "get", spy)
    dataset_server.route("/body", unannounced(b"y" * 50))
    with pytest.raises(ValueError):
        probe.capped_get(dataset_server.url("/body"), 10, 30.0, 7.0)
    response, kwargs = responses[0]
    assert kwargs == {"stream": True, "timeout": 7.0}
    assert response.raw.closed



def test_an_interrupt_while_probing_the_reader_passes(dataset_server, monkeypatch):
    import urllib3

    def interrupted(self):
        raise KeyboardInterrupt

    monkeypatch.setattr(urllib3.response.HTTPResponse, "read1", property(interrupted))
    dataset_server.route("/body", unannounced(b"y" * 50))
    with pytest.raises(KeyboardInterrupt):
        probe.capped_get(dataset_server.url("/body"), 1000, 30.0, 7.0)


# ---- bounded decompression -------------------------------------------------

DATA = os.urandom(3000) + bytes(20000)


@pytest.mark.parametrize(
    "decompress, packed",
    [
        (probe.gunzip, gzip.compress(DATA)),
        (probe.gunzip, gzip.compress(DATA[:9000]) + gzip.compress(DATA[9000:])),
        (probe.unzstd, zstandard.ZstdCompressor().compress(DATA)),
        (probe.unzstd, zstandard.ZstdCompressor(write_content_size=False).compress(DATA)),
    ],
    ids=["gzip", "gzip members", "zstd", "zstd without size"],
)
def test_decompression_stops_at_the_cap(decompress, packed):
    assert bytes(decompress(packed, len(DATA))) == DATA
    with pytest.raises(ValueError, match="larger than the cap of %d bytes" % (len(DATA) - 1)):
        decompress(packed, len(DATA) - 1)


@pytest.mark.parametrize(
    "decompress, packed, error",
    [
        (probe.gunzip, gzip.compress(DATA)[:-12], EOFError),
        (probe.gunzip, b"\x1f\x8bnot really", gzip.BadGzipFile),
        (probe.unzstd, zstandard.ZstdCompressor(write_content_size=False).compress(DATA)[:-10], ValueError),
        (probe.unzstd, b"", ValueError),
        (probe.unzstd, b"no zstd frame at all", zstandard.ZstdError),
    ],
)
def test_damaged_streams_raise(decompress, packed, error):
    with pytest.raises(error):
        decompress(packed, GIB)


# ---- the limits the media methods use ---------------------------------------

def test_the_file_method_refuses_a_body_announced_over_1_gib(model, dataset_server, capsys):
    dataset_server.route("/big.png", announced(GIB + 1, then_wait=3.0))
    start = time.monotonic()
    assert model._VorlanTensors__get_file_embeddings(dataset_server.url("/big.png")) == []
    assert time.monotonic() - start < 2.0
    assert capsys.readouterr().out == (
        "ERROR in VorlanTensors.__get_file_embeddings: the body is larger than the download cap of %d bytes\n" % GIB
    )


def test_media_downloads_stream_with_a_30_second_wait(model, dataset_server, monkeypatch):
    calls = []
    real_get = requests.get

    def spy(*args, **kwargs):
        calls.append(kwargs)
        return real_get(*args, **kwargs)

    monkeypatch.setattr(requests, "get", spy)
    ok, png = cv2.imencode(".png", np.full((3, 3), 127, np.uint8))
    dataset_server.serve("/a.png", png.tobytes())
    dataset_server.serve("/a.avi", b"no video")
    assert model._VorlanTensors__get_file_embeddings(dataset_server.url("/a.png")) == [120] * 50
    assert model._VorlanTensors__get_video_file_embeddings(dataset_server.url("/a.avi")) == []
    assert calls == [{"stream": True, "timeout": 30.0}] * 2


def test_the_video_method_refuses_a_body_announced_over_1_gib(model, dataset_server, capsys):
    dataset_server.route("/big.mp4", announced(GIB + 1, then_wait=3.0))
    assert model._VorlanTensors__get_video_file_embeddings(dataset_server.url("/big.mp4")) == []
    assert "larger than the download cap" in capsys.readouterr().out


def test_a_response_without_read1_is_still_read_whole_and_capped(dataset_server, monkeypatch):
    import urllib3.response

    for cls in (urllib3.response.HTTPResponse, urllib3.response.BaseHTTPResponse):
        monkeypatch.delattr(cls, "read1", raising=False)
    body = os.urandom(200_000)
    dataset_server.route("/body", unannounced(body))
    assert bytes(probe.capped_get(dataset_server.url("/body"), len(body), 30.0)) == body
    with pytest.raises(ValueError, match="larger than the download cap"):
        probe.capped_get(dataset_server.url("/body"), len(body) - 1, 30.0)
