"""A web dataset whose server keeps every wait short but never ends: the
download is held to an overall deadline beside the bound on each wait, ends in
the reader's error report, and fit keeps the records that came before."""

import io
import marshal
import os
import time

import openpyxl
import pytest

# Work directories go below each test's own temporary directory.
pytestmark = pytest.mark.usefixtures("system_temp")

SPEED = 1000  # the patched clock runs this much faster: 600 s pass in 0.6 s
PAUSE = 0.1  # seconds between two bytes of the trickle
TRICKLE_BYTES = 50  # the server gives up after this many: 5 s, so no test can hang


@pytest.fixture
def fast_clock(monkeypatch):
    """time.monotonic running SPEED times faster than the real one."""
    real = time.monotonic
    origin = real()
    monkeypatch.setattr(time, "monotonic", lambda: origin + (real() - origin) * SPEED)


def trickling(head, byte):
    """Answers 200 without a length, sends `head`, then one `byte` every PAUSE
    seconds, TRICKLE_BYTES times; a HEAD request gets the status line only."""

    def answer(request):
        request.send_response(200)
        request.end_headers()
        if request.command != "GET":
            return
        try:
            request.wfile.write(head)
            request.wfile.flush()
            for _ in range(TRICKLE_BYTES):
                time.sleep(PAUSE)
                request.wfile.write(byte)
                request.wfile.flush()
        except OSError:
            pass  # the reader hung up

    return answer


def workbook_head():
    book = openpyxl.Workbook()
    book.active.append(["Input", "Output"])
    book.active.append(["What colour is the sky", "The sky is blue"])
    data = io.BytesIO()
    book.save(data)
    return data.getvalue()


FORMATS = {
    "json": (
        "/set.json",
        b'[{"input": "What colour is the sky", "output": "The sky is blue"},'
        b' {"input": "What colour is grass", "output": "Grass is green"}, ',
        b" ",
        "__stream_json_records",
        ["Grass is green", "The sky is blue"],
    ),
    "text": (
        "/notes.txt",
        b"What colour is the sky?\nThe sky is blue.\n\nWhat colour is grass?\nGrass is green.\n\nAnd ",
        b"x",
        "__get_stream_txt",
        ["Grass is green.", "The sky is blue."],
    ),
    "markdown": (
        "/notes.md",
        b"What colour is the sky?\nThe sky is blue.\n\nAnd ",
        b"x",
        "__get_stream_txt",
        ["The sky is blue."],
    ),
    "csv": (
        "/set.csv",
        b'question,answer\n"What colour is the sky","The sky is blue"\n"What colour is grass","Grass is green"\n"And',
        b"x",
        "__stream_excel_records",
        ["Grass is green", "The sky is blue"],
    ),
    # a workbook is read whole before its first row: nothing came before
    "workbook": ("/set.xlsx", workbook_head(), b"\0", "__stream_excel_records", []),
}


def stored_answers(model, read_database):
    work = model._VorlanTensors__files_path
    answers = []
    for name in sorted(os.listdir(work)):
        if name.endswith(".tensor"):
            for _, value in read_database(os.path.join(work, name)):
                output_keys = marshal.loads(value)[-1]
                words = model._VorlanTensors__key_to_value(keys=output_keys, save_path=os.path.join(work, "outputs"))
                answers.append(" ".join(words))
    return sorted(answers)


@pytest.mark.parametrize("path, head, byte, reader, kept", FORMATS.values(), ids=FORMATS.keys())
def test_fit_of_a_never_ending_web_dataset_ends_at_the_deadline(
    model, dataset_server, fast_clock, read_database, capsys, path, head, byte, reader, kept
):
    url = dataset_server.route(path, trickling(head, byte))
    started = time.perf_counter()
    assert model.fit(dataset_path=url, progress=False) is True
    assert time.perf_counter() - started < 3.0  # the trickle would last 5 s
    out = capsys.readouterr().out
    assert f"ERROR in VorlanTensors.{reader}: the download took longer than 600 seconds" in out
    assert stored_answers(model, read_database) == kept
    assert os.path.exists(os.path.join(model._VorlanTensors__files_path, "configuration.json"))


def in_parts(parts, pause):
    """Answers 200 without a length and sends `parts` `pause` seconds apart."""

    def answer(request):
        request.send_response(200)
        request.end_headers()
        try:
            for part in parts:
                request.wfile.write(part)
                request.wfile.flush()
                time.sleep(pause)
        except OSError:
            pass

    return answer


@pytest.mark.parametrize(
    "path, parts, reader",
    [
        (
            "/set.json",
            [b'[{"input": "a", "output": "1"},', b' {"input": "b", "output": "2"},', b' {"input": "c", "output": "3"}]'],
            "__stream_json_records",
        ),
        ("/set.csv", [b"input,output\na,1\n", b"b,2\n", b"c,3\n"], "__stream_excel_records"),
    ],
    ids=["json", "csv"],
)
def test_time_spent_between_records_does_not_count(model, dataset_server, fast_clock, capsys, path, parts, reader):
    url = dataset_server.route(path, in_parts(parts, 0.02))
    items = []
    for item in getattr(model, "_VorlanTensors" + reader)(dataset_path=url, progress=False):
        items.append(item)
        time.sleep(0.3)  # 300 s on the patched clock: 900 s for the three records
    assert [item["output"] for item in items] == ["1", "2", "3"]
    assert capsys.readouterr().out == ""
