"""Whether a dataset can be reached: local names, and web addresses probed with
HEAD then GET against a local server."""

import pathlib
import urllib.request

import pytest


def check(model, path):
    return model._VorlanTensors__is_valid_dataset_path(dataset_path=path)


@pytest.mark.parametrize("path", [None, "", "  \t\n"])
def test_nothing_to_check(model, capsys, path):
    assert check(model, path) is False
    assert capsys.readouterr().out == ""


def test_local_names(model, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "set.json").write_text("[]")
    (tmp_path / "folder").mkdir()
    assert check(model, "  set.json  ") is True
    assert check(model, pathlib.Path("set.json")) is True
    assert check(model, "folder") is True
    assert check(model, "absent.json") is False
    # not web addresses: other schemes and an http address without a host
    assert check(model, "ftp://127.0.0.1/set.json") is False
    assert check(model, "http:///set.json") is False
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "route, reached, requests",
    [
        ({"status": 200}, True, ["HEAD"]),
        ({"status": 200, "head_status": 405}, True, ["HEAD", "GET"]),
        ({"status": 404}, False, ["HEAD", "GET"]),
    ],
)
def test_web_addresses(model, dataset_server, capsys, route, reached, requests):
    url = dataset_server.add("/set.json", b"[]", **route)
    assert check(model, url.replace("http", "HTTP", 1)) is reached
    assert [method for method, _ in dataset_server.requests] == requests
    assert capsys.readouterr().out == ""


def test_a_status_without_error_is_final(model, monkeypatch):
    calls = []

    class Answer:
        status = 500
        closed = False

        def close(self):
            Answer.closed = True

    def opener(request, timeout=None):
        calls.append((request.get_method(), timeout))
        return Answer()

    monkeypatch.setattr(urllib.request, "urlopen", opener)
    assert check(model, "https://127.0.0.1/set.json") is False
    assert calls == [("HEAD", 10)] and Answer.closed


def test_refused_requests_fall_back_then_give_false(model, monkeypatch, capsys):
    calls = []

    def opener(request, timeout=None):
        calls.append((request.get_method(), timeout))
        raise TimeoutError("timed out")

    monkeypatch.setattr(urllib.request, "urlopen", opener)
    assert check(model, "http://127.0.0.1:9/set.json") is False
    assert calls == [("HEAD", 10), ("GET", 10)]
    assert capsys.readouterr().out == ""


def test_unparsable_address_is_reported(model, capsys):
    assert check(model, "http://[127.0.0.1/set.json") is False
    assert capsys.readouterr().out == "ERROR in VorlanTensors.__is_valid_dataset_path: Invalid IPv6 URL\n"
