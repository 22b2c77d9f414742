"""Sample files: the file chosen by the rounded mean of the input keys, the
record key, the merge of answers into one record per input, the failures,
and a full map that grows instead of dropping the sample."""

import hashlib
import marshal
import os

import lmdb
import pytest

P = "_VorlanTensors"


def save(model, form, path):
    return getattr(model, P + "__save_tensor")(embeddings_vectors=form, save_path=path)


def records(read_database, path):
    return [(key, marshal.loads(value)) for key, value in read_database(path)]


BIG = 2**60


@pytest.mark.parametrize(
    "keys",
    [[3, 4], [2, 3], [1, 2], [7], [], [-1, -2], [5, 6, 8], [BIG, BIG + 3], [2**53 - 1, 2], [0.5, 1.0], (9, 10)],
)
def test_the_file_is_named_by_the_rounded_mean(model, tmp_path, keys):
    number = round(sum(keys) / len(keys)) if len(keys) else 0
    assert save(model, [keys, [1]], str(tmp_path)) is True
    assert save(model, [[0.5] * 50, keys, [1]], str(tmp_path)) is True
    assert sorted(name for name in os.listdir(tmp_path) if not name.endswith("-lock")) == [
        f"{number}.tensor",
        f"{number}.tensorfile",
    ]


@pytest.mark.parametrize(
    "vector, keys",
    [
        (None, [1, 2, 3]),
        (None, []),
        (None, (4, 5)),
        (None, [-(2**31), 2**31 - 1, 2**31, -(2**31) - 1, 2**45, -(2**62), BIG * 4, -(BIG * 64)]),
        (None, [True, 7]),
        ([0.25, -1.5, float("inf"), 3, 2**40], [1, 2]),
        ((0.5, 1), (1, 2)),
        ([1, 2], [2**70]),
    ],
)
def test_record_keys_are_the_digest_of_the_version_2_marshal_bytes(model, tmp_path, read_database, vector, keys):
    form = [keys, [9]] if vector is None else [vector, keys, [9]]
    assert save(model, form, str(tmp_path)) is True
    name = next(n for n in os.listdir(tmp_path) if not n.endswith("-lock"))
    expected = marshal.dumps(tuple(keys), 2) if vector is None else marshal.dumps((vector, keys), 2)
    ((key, record),) = records(read_database, tmp_path / name)
    assert key == hashlib.sha256(expected).digest()
    assert record == tuple(form)


def test_equal_key_lists_give_one_record_whatever_objects_they_hold(model, tmp_path, read_database):
    shared = 10**20
    assert save(model, [[shared, shared], [1]], str(tmp_path)) is True
    assert save(model, [[10**20, int("1" + "0" * 20)], [2]], str(tmp_path)) is True
    ((_, record),) = records(read_database, tmp_path / f"{10**20}.tensor")
    assert record == ([10**20, 10**20], [[1], [2]])


def test_answers_merge_into_one_record_in_training_order(model, tmp_path, read_database):
    path = str(tmp_path)
    forms = {}
    for answer in ([1, 2], [3], [1, 2], (5, 6)):
        assert save(model, [[4, 4], answer], path) is True
        forms[len(forms)] = records(read_database, tmp_path / "4.tensor")[0][1][1]
    assert forms == {0: [1, 2], 1: [[1, 2], [3]], 2: [[1, 2], [3]], 3: [[1, 2], [3], (5, 6)]}

    # an empty stored answer counts as no alternative at all
    assert save(model, [[8], []], path) and save(model, [[8], [3]], path)
    assert records(read_database, tmp_path / "8.tensor")[0][1] == ([8], [[3]])


def test_vector_samples_are_told_apart_by_vector_and_input(model, tmp_path, read_database):
    path = str(tmp_path)
    assert save(model, [[1] * 50, [3, 3], [7]], path)
    assert save(model, [[2] * 50, [3, 3], [8]], path)
    assert save(model, [[1] * 50, [3, 3], [9], "ignored"], path)
    assert save(model, [[3, 3], [7]], path)
    by_vector = {record[0][0]: record for _, record in records(read_database, tmp_path / "3.tensorfile")}
    assert by_vector == {1: ([1] * 50, [3, 3], [[7], [9]]), 2: ([2] * 50, [3, 3], [8])}
    assert [record for _, record in records(read_database, tmp_path / "3.tensor")] == [([3, 3], [7])]


@pytest.mark.parametrize(
    "form, message",
    [
        ([], "list index out of range"),
        ([[1]], "list index out of range"),
        ("[[1], [2]]", "list index out of range"),
        ([[1, "a"], [2]], "unsupported operand type(s) for +: 'int' and 'str'"),
        ([5, [2]], "object of type 'int' has no len()"),
    ],
)
def test_malformed_samples_store_nothing(model, tmp_path, capsys, form, message):
    assert save(model, form, str(tmp_path)) is False
    assert capsys.readouterr().out == f"ERROR in VorlanTensors.__save_tensor: {message}\n"
    assert os.listdir(tmp_path) == []


def test_missing_directory_and_undecodable_record(model, tmp_path, capsys, read_database):
    assert save(model, [[1], [2]], str(tmp_path / "missing")) is False
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.__save_tensor: ")

    env = lmdb.open(str(tmp_path / "1.tensor"), subdir=False)
    with env.begin(write=True) as txn:
        txn.put(hashlib.sha256(marshal.dumps((1,), 2)).digest(), marshal.dumps(([1], [2], [3])))
    env.close()
    before = read_database(tmp_path / "1.tensor")
    assert save(model, [[1], [5]], str(tmp_path)) is False
    assert "too many values to unpack (expected 2)" in capsys.readouterr().out
    assert read_database(tmp_path / "1.tensor") == before


def test_a_full_map_grows_and_keeps_the_sample(model, tmp_path, monkeypatch, read_database):
    real_open = lmdb.open

    def small_open(path, *args, **kwargs):
        if kwargs.get("map_size") == 1073741824:
            kwargs["map_size"] = 64 * 1024
        return real_open(path, *args, **kwargs)

    monkeypatch.setattr(lmdb, "open", small_open)
    answer = list(range(30000))
    assert save(model, [[2], answer], str(tmp_path)) is True
    assert save(model, [[2], answer[::-1]], str(tmp_path)) is True
    monkeypatch.undo()
    assert records(read_database, tmp_path / "2.tensor")[0][1] == ([2], [answer, answer[::-1]])
