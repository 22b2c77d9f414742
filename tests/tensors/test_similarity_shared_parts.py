"""Sample records whose marshal data shares parts: a few bytes can stand for
a value that hashing or printing would walk for ever, or for a part that holds
itself, whose hash never ends. Such a record fails the search at once with an
error report; sharing that stays small is read as the interpreter reads it."""

import marshal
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
    """`record` as marshal writes it, or marshal bytes as they are."""
    env = lmdb.open(str(path), map_size=1 << 20, subdir=False, lock=False)
    with env.begin(write=True) as txn:
        txn.put(b"record", record if isinstance(record, bytes) else marshal.dumps(record))
    env.close()


INT_5 = b"i\x05\x00\x00\x00"
BACK_TO_FIRST = b"r\x00\x00\x00\x00"  # the first object marked for reference
OUTPUTS = b"[\x01\x00\x00\x00i\x07\x00\x00\x00"  # [7]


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


def test_small_sharing_is_read_as_stored(model, tmp_path):
    answer = [1, 2]
    write(tmp_path / "5.tensor", ([5] * 10, [answer, answer]))
    assert getattr(model, SEARCH)(input_embeddings=[5], save_path=str(tmp_path), precision=1.0) == [1, 2]


@pytest.mark.parametrize(
    "record",
    [
        # keys: a tuple whose second item is the tuple itself
        b")\x02" + b"\xa9\x02" + INT_5 + BACK_TO_FIRST + OUTPUTS,
        # keys: a list holding a tuple that holds the list
        b")\x02" + b"\xdb\x02\x00\x00\x00" + INT_5 + b")\x01" + BACK_TO_FIRST + OUTPUTS,
        # outputs: a list holding itself, or a dictionary holding itself
        marshal.dumps(([5], holding_itself())),
        b")\x02" + b"[\x01\x00\x00\x00" + INT_5 + b"\xfb" + b"i\x01\x00\x00\x00" + BACK_TO_FIRST + b"0",
    ],
)
def test_a_record_holding_itself_fails_the_search(model, tmp_path, capsys, record):
    write(tmp_path / "5.tensor", record)
    found = getattr(model, SEARCH)(input_embeddings=[5], save_path=str(tmp_path), precision=0.5)
    assert found == []
    assert "ERROR in VorlanTensors.__get_similarity: sample record holds itself" in capsys.readouterr().out
