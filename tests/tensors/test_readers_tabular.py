"""Tabular datasets: CSV files and workbooks, local and on the web, their
recognised headers, byte-order marks, broken input and progress."""

import sys
import tempfile

import openpyxl
import pytest


def stream(model, path, progress=False):
    return model._VorlanTensors__stream_excel_records(dataset_path=path, progress=progress)


def rec(input, output, *file_path):
    record = {"input": input, "output": output}
    if file_path:
        record["file_path"] = file_path[0]
    return record


@pytest.mark.parametrize(
    "content, expected",
    [
        (b"question,answer\nhi,hello\nwhy,because\n", [rec("hi", "hello"), rec("why", "because")]),
        (b"prompt,input,output\np,i,o\n", [rec("i", "o")]),
        (b"input,output,image,path\ni,o,x.png,a.wav\ni,o,x.png,\n", [rec("i", "o", "a.wav"), rec("i", "o", "")]),
        (b" input,output\ni,o\n", [rec("", "o")]),  # CSV header names are not stripped
        (b"\xef\xbb\xbfinput,output\r\ni,o\r\n", [rec("i", "o")]),  # byte-order mark passed over
        (b"id,text\n1,x\n", [rec("", "")]),
        (b"input,output,path\ni\n,,\n\n", [rec("i", "", ""), rec("", "", "")]),
        (b"output,input,output\nfirst,i,second\n", [rec("i", "second")]),
        (b"", []),
        (b"input,output\n", []),
        (b"\ninput,output\ni,o\n", [rec("", ""), rec("", "")]),
        (b'input,output\n"two\nlines","a ""quoted"" answer"\n', [rec("two\nlines", 'a "quoted" answer')]),
    ],
)
def test_local_csv(model, tmp_path, capsys, content, expected):
    path = tmp_path / "set.csv"
    path.write_bytes(content)
    assert list(stream(model, f" {path} ")) == expected
    assert capsys.readouterr().out == ""


def test_undecodable_local_csv_ends_with_the_empty_mapping(model, tmp_path, capsys):
    path = tmp_path / "set.csv"
    path.write_bytes(b"input,output\n" + b"i,o\n" * 10000 + b"\xff\xfe,bad\n")
    records = list(stream(model, str(path)))
    assert records[-1] == {} and records[:-1] == [rec("i", "o")] * len(records[:-1]) and len(records) > 1000
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.__stream_excel_records: 'utf-8' codec")


@pytest.mark.parametrize("name", ["absent.csv", "absent.xlsx"])
def test_missing_file(model, tmp_path, capsys, name):
    assert list(stream(model, str(tmp_path / name))) == [{}]
    assert "No such file" in capsys.readouterr().out


@pytest.mark.parametrize("name", ["set.tsv", "set", ".csv"])
def test_other_extensions_yield_nothing(model, tmp_path, capsys, name):
    path = tmp_path / name
    path.write_text("input,output\ni,o\n")
    assert list(stream(model, str(path))) == []
    assert capsys.readouterr().out == ""


def test_nothing_runs_before_the_first_item(model, tmp_path):
    path = tmp_path / "set.csv"
    records = stream(model, str(path))
    path.write_text("input,output\ni,o\n")
    assert list(records) == [rec("i", "o")]


def test_missing_workbook_library_fails_even_a_csv(model, tmp_path, monkeypatch, capsys):
    path = tmp_path / "set.csv"
    path.write_text("input,output\ni,o\n")
    monkeypatch.setitem(sys.modules, "openpyxl", None)
    assert list(stream(model, str(path))) == [{}]
    assert "openpyxl" in capsys.readouterr().out


def workbook(path, *sheets):
    book = openpyxl.Workbook()
    book.remove(book.active)
    for index, rows in enumerate(sheets):
        sheet = book.create_sheet(f"sheet{index}")
        for row in rows:
            sheet.append(list(row))
    book.save(path)
    return path


@pytest.mark.parametrize(
    "sheets, expected",
    [
        ([[("Title of the set",), ("input", "output")], [("Question", "Answer"), ("q", "a")]], [rec("q", "a")]),
        ([[("input", "output")], [("input", "output"), ("later", "data")]], []),
        (
            [[(None, None), ("  ", None), (" input ", "output", "extra"), ("i", 42), (None, None, "only extra"),
              (None,), ("short",), (2.5, True)]],
            [rec("i", "42"), rec("", ""), rec("short", ""), rec("2.5", "True")],
        ),
        ([[("output", "input", "output"), ("first", "i", "second")]], [rec("i", "first")]),
        ([[("name", "PATH"), ("x", "/a.png"), ("y", None)]], [rec("", "", "/a.png"), rec("", "", "")]),
        ([[("input", "output"), (0, " padded ")]], [rec("0", " padded ")]),
    ],
)
@pytest.mark.parametrize("extension", [".xlsx", ".xlsm"])
def test_local_workbook(model, tmp_path, capsys, sheets, expected, extension):
    path = workbook(tmp_path / f"set{extension}", *sheets)
    assert list(stream(model, str(path))) == expected
    assert capsys.readouterr().out == ""


def test_file_that_is_not_a_workbook(model, tmp_path, capsys):
    path = tmp_path / "set.xlsx"
    path.write_bytes(b"PK\x03\x04 not really a zip")
    assert list(stream(model, str(path))) == [{}]
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.__stream_excel_records: ")


@pytest.fixture
def bars(progress_bars):
    return progress_bars(columns=66)


@pytest.mark.parametrize("progress, shown", [(True, True), ("yes", True), (None, True), (False, False), (0, False)])
def test_progress_counts_bytes_of_local_files(model, tmp_path, bars, progress, shown):
    csv_path = tmp_path / "set.csv"
    csv_path.write_text("input,output\nhé,o\n", encoding="utf-8")
    book_path = workbook(tmp_path / "set.xlsx", [("input", "output"), ("i", "o")])
    assert list(stream(model, str(csv_path), progress)) == [rec("hé", "o")]
    assert list(stream(model, str(book_path), progress)) == [rec("i", "o")]
    if not shown:
        assert bars == []
        return
    for bar, path in zip(bars, [csv_path, book_path]):
        size = path.stat().st_size
        assert bar.options == {"total": size, "unit": "B", "unit_scale": True, "desc": "Processing data",
                               "dynamic_ncols": False, "ncols": 66}
        assert 0 < bar.n <= size and bar.closed
    assert bars[0].n == csv_path.stat().st_size


WEB_CSV = b'\xef\xbb\xbfinput,output\r\n"two\nlines",x\xff\r\nlast,row'


def test_web_csv(model, dataset_server, bars, monkeypatch):
    import requests

    calls = []
    real_get = requests.get

    def recording_get(*args, **kwargs):
        calls.append((args, kwargs))
        return real_get(*args, **kwargs)

    monkeypatch.setattr(requests, "get", recording_get)
    url = dataset_server.add("/data/set.CSV", WEB_CSV)
    assert list(stream(model, url + "?version=2", True)) == [rec("two\nlines", "x"), rec("last", "row")]
    assert calls == [((url + "?version=2",), {"stream": True, "timeout": (10, 60)})]
    assert bars[0].options["total"] == len(WEB_CSV) and bars[0].n == len(WEB_CSV) and bars[0].closed


def test_web_csv_without_length(model, dataset_server, bars):
    url = dataset_server.add("/set.csv", b"input,output\ni,o\n", length=False)
    assert list(stream(model, url, True)) == [rec("i", "o")]
    assert bars[0].options["total"] == 0 and bars[0].n == 17


def test_web_workbook_goes_through_a_temporary_file(model, dataset_server, tmp_path, monkeypatch):
    body = workbook(tmp_path / "set.xlsx", [("Prompt", "Response", "Paths"), ("p", "r", "x.png")]).read_bytes()
    url = dataset_server.add("/set.xlsx", body)
    spooled = []
    real = tempfile.TemporaryFile

    def recording(*args, **kwargs):
        spooled.append(real(*args, **kwargs))
        return spooled[-1]

    monkeypatch.setattr(tempfile, "TemporaryFile", recording)
    assert list(stream(model, url)) == [rec("p", "r", "x.png")]
    assert len(spooled) == 1 and spooled[0].closed


@pytest.mark.parametrize(
    "route", [{"status": 404}, {"status": 500}, {"headers": {"Content-Length": "lots"}, "length": False}]
)
@pytest.mark.parametrize("name", ["/set.csv", "/set.xlsx"])
def test_web_failures(model, dataset_server, capsys, route, name):
    url = dataset_server.add(name, b"input,output\ni,o\n", **route)
    assert list(stream(model, url)) == [{}]
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.__stream_excel_records: ")


def test_an_error_page_is_closed(model, dataset_server, monkeypatch, capsys):
    import requests

    answers = []
    real = requests.get

    def recording(*args, **kwargs):
        answers.append(real(*args, **kwargs))
        return answers[-1]

    monkeypatch.setattr(requests, "get", recording)
    closed = []
    monkeypatch.setattr(requests.Response, "close", lambda self: closed.append(self))
    url = dataset_server.add("/set.csv", b"input,output\ni,o\n", status=404)
    assert list(stream(model, url)) == [{}]
    assert answers and all(answer in closed for answer in answers)
    capsys.readouterr()


def test_web_time_out_goes_through_the_failure_path(model, monkeypatch, capsys):
    import requests

    def stalled(*args, **kwargs):
        raise requests.exceptions.ReadTimeout("read timed out")

    monkeypatch.setattr(requests, "get", stalled)
    assert list(stream(model, "http://127.0.0.1:9/set.csv")) == [{}]
    assert capsys.readouterr().out == "ERROR in VorlanTensors.__stream_excel_records: read timed out\n"


def test_web_address_without_extension_yields_nothing(model, capsys):
    assert list(stream(model, "http://127.0.0.1:9/download?file=set.csv")) == []
    assert capsys.readouterr().out == ""


def test_web_csv_line_without_end_is_refused(model, dataset_server, capsys):
    url = dataset_server.add("/set.csv", b"input,output\n" + b"x" * (65 << 20))
    assert list(stream(model, url)) == [{}]
    assert "longer than 64 MiB" in capsys.readouterr().out


def test_web_csv_lines_split_across_chunks(model, dataset_server):
    rows = [f"prompt {i}," + "answer " * (i % 3000) for i in range(400)]
    url = dataset_server.add("/set.csv", ("input,output\n" + "\n".join(rows)).encode())
    records = list(stream(model, url))
    assert [r["input"] for r in records] == [f"prompt {i}" for i in range(400)]
    assert [r["output"] for r in records] == ["answer " * (i % 3000) for i in range(400)]


@pytest.mark.parametrize("raised, passes", [(KeyboardInterrupt, True), (SystemExit, True), (OSError, False)])
def test_closing_an_error_page_lets_only_interrupts_pass(make_model, dataset_server, monkeypatch, capsys,
                                                         system_temp, raised, passes):
    import requests

    def close(self):
        if self.status_code >= 400:
            raise raised("from close")

    monkeypatch.setattr(requests.Response, "close", close)
    # The check before training asks with HEAD, which is answered; the data request fails.
    url = dataset_server.add("/set.csv", b"input,output\ni,o\n", status=404, head_status=200)
    if passes:
        with pytest.raises(raised, match="from close"):
            list(stream(make_model(), url))
        with pytest.raises(raised, match="from close"):
            make_model().fit(dataset_path=url, progress=False)
    else:
        assert list(stream(make_model(), url)) == [{}]
        out = capsys.readouterr().out
        assert out.startswith("ERROR in VorlanTensors.__stream_excel_records: 404")
