"""Dataset readers facing files and servers that do not behave like datasets:
special files in place of a dataset, and the training road around them."""

import os
import sys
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
