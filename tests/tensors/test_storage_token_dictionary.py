"""Token dictionaries: keys in first-seen order, the two databases, the
lookups both ways, and a failed key writer that must not leave v.index
pointing at a key whose word k.index lacks."""

import hashlib
import os
import stat

import lmdb
import pytest


P = "_VorlanTensors"


def call(model, name, *args, **kwargs):
    return getattr(model, P + name)(*args, **kwargs)


def store(model, tokens, path):
    return call(model, "__save_key_value", tokens, path)


def contents(path, read_database):
    return dict(read_database(os.path.join(path, "k.index"))), dict(read_database(os.path.join(path, "v.index")))


def digest(token):
    return hashlib.sha256(token.encode("utf-8")).digest()


def test_keys_follow_first_seen_order_and_repeats_take_new_keys(model, tmp_path, read_database):
    path = str(tmp_path / "inputs")
    assert store(model, ["red", "blue", "red"], path) is True
    keys, values = contents(path, read_database)
    assert keys == {b"1": b"red", b"2": b"blue", b"3": b"red", b"__last_key__": b"3"}
    assert values == {digest("red"): b"3", digest("blue"): b"2"}

    assert store(model, ["blue", "green"], path) is True
    keys, values = contents(path, read_database)
    assert keys[b"4"] == b"green" and keys[b"__last_key__"] == b"4" and len(keys) == 5
    assert values[digest("green")] == b"4" and len(values) == 3

    assert call(model, "__value_to_key", ["red", "", "blue", "yellow"], path) == [3, 2, 0]
    assert call(model, "__key_to_value", [1, 2, 3, 4], path) == ["red", "blue", "red", "green"]


def test_empty_and_false_tokens_store_nothing_and_parents_are_private(model, tmp_path, read_database):
    path = tmp_path / "deep" / "er" / "inputs"
    assert store(model, [], path) is True  # a path object is accepted
    keys, values = contents(path, read_database)
    assert keys == {b"__last_key__": b"0"} and values == {}
    assert sorted(os.listdir(path)) == ["k.index", "k.index-lock", "v.index", "v.index-lock"]
    for level in (tmp_path / "deep", tmp_path / "deep" / "er", path):
        assert stat.S_IMODE(os.stat(level).st_mode) == 0o700

    assert store(model, ["", "red", None, 0, ""], path) is True
    assert contents(path, read_database)[0] == {b"1": b"red", b"__last_key__": b"1"}


def test_known_tokens_commit_nothing(model, tmp_path):
    path = str(tmp_path / "inputs")
    store(model, ["red", "blue"], path)
    transactions = []
    for name in ("k.index", "v.index"):
        env = lmdb.open(os.path.join(path, name), readonly=True, lock=False, subdir=False)
        transactions.append(env.info()["last_txnid"])
        env.close()
    assert store(model, ["blue", "red", "red"], path) is True
    for name, before in zip(("k.index", "v.index"), transactions):
        env = lmdb.open(os.path.join(path, name), readonly=True, lock=False, subdir=False)
        assert env.info()["last_txnid"] == before
        env.close()


@pytest.mark.parametrize(
    "token",
    ["", "a", "été", "日本語", "x" * 55, "y" * 56, "z" * 64, "é" * 40, "mixed ascii and ünïcödé " * 9],
)
def test_digests_equal_the_host_sha256(model, tmp_path, token, read_database):
    path = str(tmp_path / "d")
    store(model, ["seed", token], path)
    values = dict(read_database(os.path.join(path, "v.index")))
    if token:
        assert values[digest(token)] == b"2"
        assert dict(read_database(os.path.join(path, "k.index")))[b"2"] == token.encode("utf-8")
    else:
        assert list(values) == [digest("seed")]


@pytest.mark.parametrize("tokens", [["red", 5, "blue"], ["red", "\ud800"], ["red", b"blue"], ["old", 7]])
def test_a_bad_token_stores_nothing_of_the_call(model, tmp_path, capsys, tokens, read_database):
    path = str(tmp_path / "d")
    store(model, ["old"], path)
    assert store(model, tokens, path) is False
    with pytest.raises(Exception) as host:  # what the host's own encode of the token raises
        tokens[-1 if len(tokens) == 2 else 1].encode("utf-8")
    assert capsys.readouterr().out == f"ERROR in VorlanTensors.__save_key_value: {host.value}\n"
    keys, values = contents(path, read_database)
    assert keys == {b"1": b"old", b"__last_key__": b"1"} and len(values) == 1


@pytest.mark.parametrize("tokens", [["red"], ["red", "new"]])
def test_a_damaged_last_key_fails_the_call(model, tmp_path, capsys, tokens):
    path = str(tmp_path / "d")
    store(model, ["red"], path)
    env = lmdb.open(os.path.join(path, "k.index"), subdir=False)
    with env.begin(write=True) as txn:
        txn.put(b"__last_key__", b"one")
    env.close()
    assert store(model, tokens, path) is False
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.__save_key_value: invalid literal for int()")


def test_a_path_naming_a_file_fails(model, tmp_path, capsys):
    target = tmp_path / "file"
    target.write_text("x")
    assert store(model, ["red"], str(target)) is False
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.__save_key_value: ")
    assert target.read_text() == "x"


def test_a_failed_key_writer_leaves_no_value_entry(model, tmp_path, capsys, monkeypatch, read_database, fail_writes):
    path = str(tmp_path / "d")
    store(model, ["red"], path)
    # k.index's write transactions in the next call: 1 = "__last_key__", 2 = the key writer
    fail_writes("k.index", {2})
    assert store(model, ["red", "blue", "green"], path) is False
    assert "MDB_MAP_FULL" in capsys.readouterr().out
    keys, values = contents(path, read_database)
    assert keys == {b"1": b"red", b"__last_key__": b"3"}  # keys 2 and 3 are used up
    assert values == {digest("red"): b"1"}

    monkeypatch.undo()
    assert store(model, ["blue", "green"], path) is True
    found = call(model, "__value_to_key", ["red", "blue", "green"], path)
    assert found == [1, 4, 5]
    assert call(model, "__key_to_value", found, path) == ["red", "blue", "green"]


def test_a_failed_value_writer_is_a_failure_of_the_call(model, tmp_path, capsys, monkeypatch, fail_writes):
    path = str(tmp_path / "d")
    fail_writes("v.index", {1})
    assert store(model, ["red"], path) is False
    assert "MDB_MAP_FULL" in capsys.readouterr().out
    monkeypatch.undo()
    # the word kept its key in k.index but has no v.index entry: it is keyed anew
    assert call(model, "__value_to_key", ["red"], path) == [0]
    assert store(model, ["red"], path) is True
    assert call(model, "__value_to_key", ["red"], path) == [2]


@pytest.mark.parametrize(
    "keys, expected",
    [
        ([1, "1", 0, 0.0, False, 2.5, 99, -1], ["red", "red", "", "", "", "", "", ""]),
        ((k for k in [2, 1]), ["blue", "red"]),
        ([], []),
    ],
)
def test_key_lookup_uses_the_text_of_each_key(model, tmp_path, keys, expected):
    path = str(tmp_path / "d")
    store(model, ["red", "blue"], path)
    assert call(model, "__key_to_value", keys, path) == expected


@pytest.mark.parametrize(
    "method, argument, dictionary",
    [
        ("__value_to_key", ["red"], False),  # no database yet
        ("__key_to_value", [1], False),
        ("__value_to_key", ["red", 7], True),  # a token that is not text
        ("__key_to_value", 5, True),  # keys that cannot be iterated
    ],
)
def test_lookups_fail_whole(model, tmp_path, capsys, method, argument, dictionary):
    path = str(tmp_path / "d")
    if dictionary:
        store(model, ["red"], path)
    assert call(model, method, argument, path) == []
    assert capsys.readouterr().out.startswith(f"ERROR in VorlanTensors.{method}: ")


def test_lookups_do_not_create_anything(model, tmp_path):
    path = tmp_path / "missing"
    call(model, "__value_to_key", ["red"], str(path))
    call(model, "__key_to_value", [1], str(path))
    assert not path.exists()
