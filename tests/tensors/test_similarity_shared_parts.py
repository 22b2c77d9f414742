"""Sample records whose marshal data shares parts: a few bytes can stand for
a value that hashing or printing would walk for ever. Such a record fails the
search at once; sharing that stays small, and parts that hold themselves, are
read as the interpreter reads them."""

import marshal
import os
import time

import lmdb
import pytest

SEARCH = "_VorlanTensors__get_similarity"


def shared(depth, make):
    part = make([5])
    for _ in range(depth):
        part = make([part, part])
    return part


def holding_itself():
    part = [5]
    part.append(part)
    return part


def write(path, record):
    env = lmdb.open(str(path), map_size=1 << 20, subdir=False, lock=False)
    with env.begin(write=True) as txn:
        txn.put(b"record", marshal.dumps(record))
    env.close()


@pytest.mark.parametrize(
    "name, record",
    [
        ("5.tensor", ((shared(64, tuple),), [1, 2])),  # keys whose hash never ends
        ("5.tensor", ([5], [shared(64, list)])),  # outputs whose text never ends
    ],
)
def test_a_record_too_large_once_expanded_fails_the_search_at_once(model, tmp_path, capsys, name, record):
    write(tmp_path / name, record)
    started = time.monotonic()
    found = getattr(model, SEARCH)(input_embeddings=[5], save_path=str(tmp_path), precision=0.5)
    assert found == []
    assert time.monotonic() - started < 5
    assert "ERROR in VorlanTensors.__get_similarity: " in capsys.readouterr().out


def test_small_sharing_and_parts_holding_themselves_are_read_as_stored(model, tmp_path):
    answer = [1, 2]
    write(tmp_path / "5.tensor", ([5] * 10, [answer, answer]))
    assert getattr(model, SEARCH)(input_embeddings=[5], save_path=str(tmp_path), precision=1.0) == [1, 2]
    os.remove(tmp_path / "5.tensor")
    write(tmp_path / "5.tensor", ([5], holding_itself()))
    found = getattr(model, SEARCH)(input_embeddings=[5], save_path=str(tmp_path), precision=1.0)
    assert found[0] == 5 and found[1][1] is found[1]
