"""Dataset readers facing files and servers that do not behave like datasets:
special files in place of a dataset, and the training road around them."""

import os
import threading
import time

import pytest

pytestmark = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="named pipes need a POSIX host")


class PipeWriter:
    """Keeps opening and closing the write end of a named pipe, so that a reader
    blocked on opening it is let go; `let_go` counts the readers it found."""

    def __init__(self, path):
        self.path, self.let_go, self._stop = path, 0, threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.05):
            try:
                descriptor = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                continue  # no reader is waiting
            self.let_go += 1
            os.close(descriptor)

    def stop(self):
        self._stop.set()
        self._thread.join()


@pytest.mark.parametrize(
    "name, method, neutral",
    [
        ("set.json", "__stream_json_records", []),
        ("set.csv", "__stream_excel_records", [{}]),
        ("set.xlsx", "__stream_excel_records", [{}]),
        ("set.txt", "__get_stream_txt", [""]),
    ],
)
def test_named_pipe_is_refused_without_waiting(model, tmp_path, capsys, name, method, neutral):
    path = tmp_path / name
    os.mkfifo(path)
    writer = PipeWriter(path)
    try:
        items = list(getattr(model, "_VorlanTensors" + method)(dataset_path=str(path), progress=False))
    finally:
        writer.stop()
    assert writer.let_go == 0, "the reader waited for a writer on the pipe"
    assert items == neutral
    assert "not a regular file" in capsys.readouterr().out


def test_fit_of_a_named_pipe_trains_nothing_and_returns(model, tmp_path, capsys):
    path = tmp_path / "set.csv"
    os.mkfifo(path)
    writer = PipeWriter(path)
    try:
        assert model.fit(dataset_path=str(path), progress=False) is True
    finally:
        writer.stop()
    assert writer.let_go == 0
    work = model._VorlanTensors__files_path
    assert sorted(os.listdir(work)) == ["configuration.json"]


def endless(server, name, head, chunk, limit):
    """Makes `name` on the local server answer GET with `head` and then `chunk`
    over and over, without a length, until `limit` bytes went out or the
    reader hung up. Returns the URL and a list that gets, per answer, whether
    all `limit` bytes went out."""
    finished = []

    def answer(request):
        request.send_response(200)
        request.end_headers()
        if request.command != "GET":
            return
        sent = 0
        try:
            request.wfile.write(head)
            while sent < limit:
                request.wfile.write(chunk)
                sent += len(chunk)
        except OSError:
            pass  # the reader hung up
        finished.append(sent >= limit)

    return server.route("/" + name, answer), finished


@pytest.mark.parametrize(
    "head, chunk, end_tag",
    [
        (b"first line\n", b"x" * 65536, ""),  # a line that never ends
        (b"first line###", b"x\n" * 32768, "###"),  # no end tag ever comes
        (b"first line\n", b"- " + b"b" * 4094 + b"\n", ""),  # bullet lines without end
        (b"first line\n```\n", b"c" * 4095 + b"\n", ""),  # a code block never closed
    ],
    ids=["line", "end-tag", "bullets", "code-block"],
)
def test_web_text_that_is_never_cut_ends_in_the_failure_path(model, dataset_server, capsys, head, chunk, end_tag):
    url, _ = endless(dataset_server, "set.txt", head, chunk, limit=80 << 20)
    stream = model._VorlanTensors__get_stream_txt(dataset_path=url, end_tag=end_tag, progress=False)
    assert next(stream) == "first line"
    sizes = [len(segment) for segment in stream]
    assert sizes == [0]
    assert "longer than 64 MiB" in capsys.readouterr().out


def test_web_workbook_without_end_is_refused_before_it_fills_the_disk(model, dataset_server, capsys):
    url, finished = endless(dataset_server, "set.xlsx", b"PK\x03\x04", b"\0" * 65536, limit=320 << 20)
    records = list(model._VorlanTensors__stream_excel_records(dataset_path=url))
    assert records == [{}]
    assert "larger than 256 MiB" in capsys.readouterr().out
    for _ in range(100):  # the server notices the hang-up on its next write
        if finished:
            break
        time.sleep(0.05)
    assert finished == [False]


@pytest.mark.parametrize(
    "head, chunk, message",
    [
        (b"", b" " * 65536, "only blanks"),
        (b'[{"input": "a", "output": "b"}, {"input": "', b"a" * 65536, "16 MiB without an item"),
    ],
    ids=["blanks", "string"],
)
def test_web_json_that_never_gives_an_item_ends_in_the_failure_path(model, dataset_server, capsys, head, chunk,
                                                                   message):
    url, _ = endless(dataset_server, "set.json", head, chunk, limit=80 << 20)
    items = list(model._VorlanTensors__stream_json_records(dataset_path=url, progress=False))
    assert items == ([{"input": "a", "output": "b"}] if head else [])
    assert message in capsys.readouterr().out
