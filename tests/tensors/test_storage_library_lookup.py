"""The storage methods find their libraries at the call: a library the host
has blocked fails the call with the host's own import error, and lifting the
block makes the next call work."""

import sys

import pytest

P = "_VorlanTensors"


@pytest.mark.parametrize(
    "method, arguments, failed",
    [
        ("__save_key_value", (["red"],), False),
        ("__value_to_key", (["red"],), []),
        ("__save_tensor", ([[1, 2], [3]],), False),
    ],
)
@pytest.mark.parametrize("library", ["lmdb", "marshal"])
def test_a_blocked_library_fails_the_call_with_the_hosts_error(
    model, tmp_path, capsys, monkeypatch, method, arguments, failed, library
):
    path = str(tmp_path / "d")
    assert getattr(model, P + "__save_key_value")(["red"], path) is True
    capsys.readouterr()
    monkeypatch.setitem(sys.modules, library, None)
    with pytest.raises(ImportError) as host:
        __import__(library)
    result = getattr(model, P + method)(*arguments, path)
    used = library == "lmdb" or method == "__save_tensor"
    if used:
        assert result == failed
        assert capsys.readouterr().out == f"ERROR in VorlanTensors.{method}: {host.value}\n"
    else:
        assert result != failed
    monkeypatch.undo()
    assert getattr(model, P + method)(*arguments, path) not in (False, [])
