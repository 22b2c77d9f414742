"""The JSON dataset stream: both layouts, byte-order mark, laziness, malformed
documents, progress, and web datasets with bounded waits."""


import pytest

A = {"input": "hi", "output": "hello"}
B = {"question": "why", "answer": "because"}


def stream(model, path, progress=False):
    return model._VorlanTensors__stream_json_records(dataset_path=path, progress=progress)


@pytest.fixture
def server(dataset_server):
    return dataset_server


@pytest.mark.parametrize(
    "content, expected",
    [
        (b'[{"input": "hi", "output": "hello"}, {"question": "why", "answer": "because"}]', [A, B]),
        (b' \t\r\n\x0b\x0c[{"input": "hi", "output": "hello"}]', [A]),
        (b'{"meta": {"data": [1]}, "data": [{"input": "hi", "output": "hello"}], "after": [2]}', [A]),
        (b'\xef\xbb\xbf[{"input": "hi", "output": "hello"}]', [A]),
        (b'\xef\xbb\xbf \n{"data": [{"question": "why", "answer": "because"}]}', [B]),
        (b'{"rows": [{"input": "x", "output": "y"}]}', []),
        (b"[]", []),
        (b'["text", 3, null]', ["text", 3, None]),
    ],
)
def test_items_of_both_layouts(model, tmp_path, capsys, content, expected):
    path = tmp_path / "set.json"
    path.write_bytes(content)
    assert list(stream(model, f"  {path}  ")) == expected
    assert capsys.readouterr().out == ""


def test_items_keep_member_order_and_exact_numbers(model, tmp_path):
    path = tmp_path / "set.json"
    path.write_text('[{"output": 1.10, "input": 1e2}]')
    (item,) = stream(model, str(path))
    assert list(item) == ["output", "input"]
    assert [str(value) for value in item.values()] == ["1.10", "1E+2"]


def test_nothing_runs_before_the_first_item(model, tmp_path, monkeypatch):
    path = tmp_path / "set.json"
    iterator = stream(model, str(path))
    path.write_text("[1, 2]")  # written after the stream was made
    assert list(iterator) == [1, 2]


@pytest.mark.parametrize(
    "content, delivered",
    [
        (b'[{"input": "a", "output": "b"}, {"input": ', [{"input": "a", "output": "b"}]),
        (b'[{"input": "a"} {"input": "b"}]', [{"input": "a"}]),
        (b"", []),
        (b"\x00\x01garbage", []),
    ],
)
def test_malformed_documents_end_after_a_report(model, tmp_path, capsys, content, delivered):
    path = tmp_path / "set.json"
    path.write_bytes(content)
    assert list(stream(model, str(path))) == delivered
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.__stream_json_records: ")


def test_missing_file_yields_nothing(model, tmp_path, capsys):
    assert list(stream(model, str(tmp_path / "absent.json"))) == []
    assert "No such file" in capsys.readouterr().out


def test_deep_nesting_is_a_reported_failure_not_a_crash(model, tmp_path, capsys):
    path = tmp_path / "deep.json"
    path.write_text("[" * 200000 + "]" * 200000)
    assert list(stream(model, str(path))) == []
    assert "__stream_json_records" in capsys.readouterr().out


@pytest.fixture
def bars(progress_bars):
    return progress_bars(columns=77)


@pytest.mark.parametrize("progress, shown", [(True, True), (1, True), ("no", True), (None, True), (False, False), (0, False)])
def test_progress_bar_counts_bytes(model, tmp_path, bars, progress, shown):
    path = tmp_path / "set.json"
    path.write_bytes(b'\xef\xbb\xbf[{"input": "hi", "output": "hello"}]')
    assert list(stream(model, str(path), progress)) == [A]
    if not shown:
        assert bars == []
        return
    (bar,) = bars
    size = path.stat().st_size
    assert bar.options == {
        "total": size,
        "unit": "B",
        "unit_scale": True,
        "unit_divisor": 1024,
        "desc": "Processing data",
        "dynamic_ncols": False,
        "ncols": 77,
    }
    assert bar.n == size and bar.closed


def test_web_dataset_read_twice_with_bounded_waits(model, server, bars, monkeypatch):
    import socket
    import urllib.request

    opened, bounds = [], []
    real_urlopen, real_settimeout = urllib.request.urlopen, socket.socket.settimeout

    def recording_urlopen(request, *args, **kwargs):
        opened.append(kwargs.get("timeout"))
        return real_urlopen(request, *args, **kwargs)

    def recording_settimeout(sock, value):
        bounds.append(value)
        return real_settimeout(sock, value)

    monkeypatch.setattr(urllib.request, "urlopen", recording_urlopen)
    monkeypatch.setattr(socket.socket, "settimeout", recording_settimeout)
    body = b'\xef\xbb\xbf{"data": [{"input": "hi", "output": "hello"}]}'
    url = server.add("/set.json", body)
    assert list(stream(model, url.replace("http://", "HTTP://"), True)) == [A]
    assert server.requests == [("GET", "/set.json")] * 2
    assert opened == [10, 10]
    assert bounds[-1] == 60 and bounds.count(60) == 2  # each answer then waits 60 s per read
    assert bars[0].total == len(body) and bars[0].n == len(body)


def test_web_dataset_without_length_gets_total_zero(model, server, bars):
    url = server.add("/set.json", b"[1]", length=False)
    assert list(stream(model, url, True)) == [1]
    assert bars[0].total == 0 and bars[0].n == 0  # closing fills the bar to its total


@pytest.mark.parametrize("route", [{"status": 404}, {"headers": {"Content-Length": "many"}, "length": False}])
def test_web_failures_are_reported(model, server, capsys, route):
    url = server.add("/set.json", b"[1]", **route)
    assert list(stream(model, url, True)) == []
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.__stream_json_records: ")


def test_web_time_out_goes_through_the_failure_path(model, monkeypatch, capsys):
    import socket
    import urllib.request

    def stalled(request, *args, **kwargs):
        raise socket.timeout("timed out")

    monkeypatch.setattr(urllib.request, "urlopen", stalled)
    assert list(stream(model, "http://127.0.0.1:9/set.json")) == []
    assert capsys.readouterr().out == "ERROR in VorlanTensors.__stream_json_records: timed out\n"


def test_file_scheme_is_a_local_name(model, tmp_path, capsys):
    path = tmp_path / "set.json"
    path.write_text("[1]")
    assert list(stream(model, path.as_uri())) == []
    assert "No such file" in capsys.readouterr().out


@pytest.mark.parametrize("content", [None, b'[{"input": "a"}, {"input": ', b"[1, 2"])
def test_failure_ends_the_stream_with_an_empty_mapping_as_its_value(model, tmp_path, capsys, content):
    path = tmp_path / "set.json"
    if content is not None:
        path.write_bytes(content)
    items = stream(model, str(path))
    delivered = []
    with pytest.raises(StopIteration) as ended:
        while True:
            delivered.append(next(items))
    assert ended.value.value == {}
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.__stream_json_records: ")
    with pytest.raises(StopIteration) as again:
        next(items)
    assert again.value.value is None
