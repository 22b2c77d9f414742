"""Sample records are checked before marshal reads them. A few crafted bytes
can make marshal recurse without end (a dictionary key or set element that is
a tuple still being read), walk 2**64 shared leaves while it hashes a key, or
make room for gigabytes before it finds the data missing; every reader of a
sample record (the search, and the writer merging a new answer) refuses such
bytes as an unreadable record, with its error report. Records as the kit
writes them are read as marshal reads them.

The crafted records run in a fresh interpreter: before the check they kill
it, hang it or take gigabytes."""

import hashlib
import json
import marshal
import random
import struct

import lmdb
import pytest

SEARCH = "_VorlanTensors__get_similarity"
SAVE = "_VorlanTensors__save_tensor"

pytestmark = pytest.mark.usefixtures("system_temp")


def i32(number):
    return struct.pack("<i", number)


def small_tuple(*items, flag=0):
    return bytes([ord(")") | flag, len(items)]) + b"".join(items)


INT_0, INT_1, INT_5, INT_7 = (b"i" + i32(n) for n in (0, 1, 5, 7))
REF_0 = b"r" + i32(0)  # the first object marked for reference
FLAGGED = 0x80


def shared_chain(levels, leaf=INT_5):
    """T(k) = (T(k-1), T(k-1)) down to T(0) = (leaf,), each level stored once:
    the first item whole, the second a reference back to it; 2**levels leaves
    in a few bytes. Marked containers take table places in the order they
    start: with nothing marked before it, T(k) takes place levels - k."""
    opening = bytes([ord(")") | FLAGGED, 2]) * levels
    closing = b"".join(b"r" + i32(levels - k + 1) for k in range(1, levels + 1))
    return opening + small_tuple(leaf, flag=FLAGGED) + closing


# (1, {<the tuple itself>: 0}): the first crafted record, 19 bytes.
DICT_KEY_HOLDING_ITS_TUPLE = small_tuple(INT_1, b"{" + REF_0 + INT_0 + b"0", flag=FLAGGED)
# A 64-level chain of shared tuples as a dictionary key.
DICT_KEY_OF_2_64_LEAVES = small_tuple(b"[" + i32(1) + INT_5, b"{" + shared_chain(64) + INT_0 + b"0")
# "(" and a count of 2**28 items with no items after it.
TUPLE_OF_2_28_MISSING_ITEMS = b"(" + i32(0x10000000)

CRASH_HANG_AND_MEMORY = [
    pytest.param(DICT_KEY_HOLDING_ITS_TUPLE, "sample record holds itself", id="dict-key-is-the-tuple-being-read"),
    pytest.param(
        DICT_KEY_OF_2_64_LEAVES,
        "sample record too large once its shared parts are counted where they appear",
        id="dict-key-of-2**64-shared-leaves",
    ),
    pytest.param(TUPLE_OF_2_28_MISSING_ITEMS, "marshal data too short", id="tuple-count-2**28-without-items"),
]

# Each of these crashes, hangs or takes gigabytes in marshal itself.
MARSHAL_FAULTS = CRASH_HANG_AND_MEMORY + [
    pytest.param(
        small_tuple(INT_1, b"<" + i32(1) + REF_0, flag=FLAGGED), "sample record holds itself", id="set-element"
    ),
    pytest.param(
        small_tuple(INT_1, b">" + i32(1) + REF_0, flag=FLAGGED), "sample record holds itself", id="frozenset-element"
    ),
    pytest.param(
        small_tuple(INT_1, b"<" + i32(1) + shared_chain(64)),
        "sample record too large once its shared parts are counted where they appear",
        id="set-element-of-2**64-shared-leaves",
    ),
    pytest.param(b"(" + i32(0x7FFFFFFF), "marshal data too short", id="tuple-count-2**31-1"),
    pytest.param(small_tuple(INT_5, b"[" + i32(0x10000000)), "marshal data too short", id="list-count"),
    pytest.param(small_tuple(INT_5, b"l" + i32(0x7FFFFFFF)), "marshal data too short", id="long-digit-count"),
    pytest.param(small_tuple(INT_5, b"s" + i32(0x7FFFFFFF)), "marshal data too short", id="bytes-length"),
]


def run_search(run_python, tmp_path, raw, name="5.tensor", vector=()):
    """Searches a sample file holding `raw` in a fresh interpreter whose address
    space may grow by 1 GiB at most; gives what it printed and found, and how
    long the search took."""
    folder = tmp_path / "model"
    folder.mkdir()
    env = lmdb.open(str(folder / name), map_size=1 << 20, subdir=False, lock=False)
    with env.begin(write=True) as txn:
        txn.put(b"record", raw)
    env.close()
    done = run_python(
        f"""
        import json, resource, time
        from vorlan._tensors import VorlanTensors
        model = VorlanTensors(show_errors=True)
        size = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize"))
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        room = (size << 10) + (1 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (room if hard == resource.RLIM_INFINITY else min(room, hard), hard))
        started = time.monotonic()
        found = model.{SEARCH}(
            input_embeddings=[5], file_embeddings={list(vector)!r}, save_path={str(folder)!r}, precision=0.5
        )
        print(json.dumps({{"found": repr(found), "seconds": time.monotonic() - started}}))
        """,
        timeout=30,
    )
    assert done.returncode == 0, done.stderr
    *printed, result = done.stdout.splitlines()
    return printed, json.loads(result)


@pytest.mark.parametrize("raw, message", MARSHAL_FAULTS)
def test_a_record_marshal_cannot_survive_fails_the_search_at_once(run_python, tmp_path, raw, message):
    printed, result = run_search(run_python, tmp_path, raw)
    assert printed == [f"ERROR in VorlanTensors.__get_similarity: {message}"]
    assert result["found"] == "[]"
    assert result["seconds"] < 2


@pytest.mark.parametrize("raw, message", CRASH_HANG_AND_MEMORY)
def test_a_file_sample_record_is_checked_too(run_python, tmp_path, raw, message):
    printed, result = run_search(run_python, tmp_path, raw, name="5.tensorfile", vector=[0.5] * 50)
    assert printed == [f"ERROR in VorlanTensors.__get_similarity: {message}"]
    assert result["found"] == "[]"


@pytest.mark.parametrize(
    "raw, message",
    [
        pytest.param(marshal.dumps(([5], {7: 8})), "sample record holds a dict", id="dict"),
        pytest.param(marshal.dumps(([5], {7})), "sample record holds a set", id="set"),
        pytest.param(marshal.dumps(([5], frozenset({7}))), "sample record holds a frozenset", id="frozenset"),
        pytest.param(
            marshal.dumps(([5], compile("7", "<record>", "eval"))), "sample record holds a code object", id="code"
        ),
        pytest.param(marshal.dumps(([5], b"\x07")), "sample record holds bytes", id="bytes"),
        pytest.param(marshal.dumps(([5], [7, 1j])), "sample record holds a complex number", id="complex"),
        pytest.param(marshal.dumps(([5], [7, ...])), "sample record holds Ellipsis", id="ellipsis"),
        pytest.param(marshal.dumps(({5: 1}, [7])), "sample record holds a dict", id="dict-as-keys"),
        # keys: a list holding a dictionary that refers back to the list: the
        # record holding itself is the fault told
        pytest.param(
            small_tuple(b"\xdb" + i32(2) + INT_5 + b"{" + INT_7 + REF_0 + b"0", b"[" + i32(1) + INT_7),
            "sample record holds itself",
            id="list-held-by-its-own-dict",
        ),
    ],
)
def test_a_record_with_a_type_no_record_holds_fails_the_search(model, tmp_path, capsys, raw, message):
    assert searched_beside(model, tmp_path, raw) == []
    assert capsys.readouterr().out.startswith(f"ERROR in VorlanTensors.__get_similarity: {message}")


def searched_beside(model, tmp_path, raw):
    """The search's result for the key 5 over one sample file holding `raw`,
    with errors shown."""
    env = lmdb.open(str(tmp_path / "5.tensor"), map_size=1 << 20, subdir=False, lock=False)
    with env.begin(write=True) as txn:
        txn.put(b"record", raw)
    env.close()
    model._VorlanTensors__show_errors = True
    return getattr(model, SEARCH)(input_embeddings=[5], save_path=str(tmp_path), precision=0.5)


def answer_holding(item):
    """([5], [item]) with the item's bytes as given."""
    return small_tuple(b"[" + i32(1) + INT_5, b"[" + i32(1) + item)


# Counts and lengths beyond the bytes that marshal refuses before it makes
# room for them: refused before marshal as well, as unreadable records.
@pytest.mark.parametrize(
    "raw",
    [
        pytest.param(small_tuple(INT_5, b")\xff" + INT_7), id="small-tuple"),
        pytest.param(small_tuple(INT_5, b"<" + i32(0x10000000)), id="set"),
        pytest.param(small_tuple(INT_5, b">" + i32(0x10000000)), id="frozenset"),
        pytest.param(answer_holding(b"u" + i32(0x7FFFFFFF)), id="text"),
        pytest.param(answer_holding(b"t" + i32(100) + b"ab"), id="interned-text"),
        pytest.param(answer_holding(b"a" + i32(3) + b"ab"), id="ascii"),
        pytest.param(answer_holding(b"A" + i32(3) + b"ab"), id="interned-ascii"),
        pytest.param(answer_holding(b"z\x05ab"), id="short-ascii"),
        pytest.param(answer_holding(b"Z\x05ab"), id="short-interned-ascii"),
        pytest.param(answer_holding(b"f\x091.5"), id="float-as-text"),
        pytest.param(answer_holding(b"g\x00\x00"), id="float"),
        pytest.param(answer_holding(b"l" + i32(-3) + b"\x01\x00"), id="long"),
        pytest.param(answer_holding(b"i\x07"), id="int"),
        pytest.param(answer_holding(b"r\x00"), id="reference"),
    ],
)
def test_a_count_or_length_beyond_the_bytes_fails_the_search(model, tmp_path, capsys, raw):
    with pytest.raises(EOFError):
        marshal.loads(raw)
    assert searched_beside(model, tmp_path, raw) == []
    assert capsys.readouterr().out == "ERROR in VorlanTensors.__get_similarity: marshal data too short\n"


# ---- records as the kit writes them ----

SHARED = [3, 4]


@pytest.mark.parametrize(
    "samples",
    [
        [[[5, 6], [7, 8]]],
        [[[5, 6], [7]], [[5, 6], [9, 10]], [[5, 6], (11, 12)]],  # alternatives, a tuple among them
        [[[2**40, 2**40], [2**70, -(2**70)]]],  # long integers, shared when equal
        [[[5, 5, 5], SHARED], [[5, 5], SHARED], [[5], [SHARED]]],  # one list object written in many records
        [[[0.5] * 50, [5, 6], [7]], [[9] * 25 + [8.25] * 25, [5, 6], [8]]],  # embedding vectors
        [[[5, 5], ["sky", "blue"]]],  # texts as answers
    ],
)
def test_records_the_kit_writes_are_read_as_marshal_reads_them(model, tmp_path, read_database, samples):
    for sample in samples:
        assert getattr(model, SAVE)(sample, str(tmp_path)) is True
    for path in sorted(tmp_path.iterdir()):
        if not path.name.endswith((".tensor", ".tensorfile")):
            continue
        for _, raw in read_database(path):
            *vector, keys, outputs = marshal.loads(raw)
            random.seed(3)
            expected = random.choice(outputs) if outputs and isinstance(outputs[0], list) else outputs
            random.seed(3)
            found = getattr(model, SEARCH)(
                input_embeddings=list(keys),
                file_embeddings=list(vector[0]) if vector else [],
                save_path=str(tmp_path),
                precision=0.3,
            )
            assert found == expected


@pytest.mark.parametrize("version", range(marshal.version + 1))
@pytest.mark.parametrize(
    "record",
    [
        ([5, 6], [7, 8]),
        ((5, 6), [[7], [8, 9], (10,)]),
        ([5, True, 2**64, 5.0], [SHARED, SHARED, [None, "x", "é" * 300, 1.5e300]]),
        ([-5, 13], [list(range(300))]),
    ],
)
def test_records_of_every_marshal_version_are_read_as_marshal_reads_them(model, tmp_path, record, version):
    raw = marshal.dumps(record, version)
    keys, outputs = marshal.loads(raw)
    number = round(sum(keys) / len(keys))
    env = lmdb.open(str(tmp_path / f"{number}.tensor"), map_size=1 << 20, subdir=False, lock=False)
    with env.begin(write=True) as txn:
        txn.put(b"record", raw)
    env.close()
    random.seed(5)
    expected = random.choice(outputs) if isinstance(outputs[0], list) else outputs
    random.seed(5)
    assert getattr(model, SEARCH)(input_embeddings=list(keys), save_path=str(tmp_path), precision=0.3) == expected


# ---- the writer and the answering of model archives ----


@pytest.mark.parametrize("raw, message", CRASH_HANG_AND_MEMORY)
def test_the_writer_refuses_a_stored_record_marshal_cannot_survive(run_python, tmp_path, raw, message):
    key = hashlib.sha256(marshal.dumps((5,), 2)).digest()
    env = lmdb.open(str(tmp_path / "5.tensor"), map_size=1 << 20, subdir=False)
    with env.begin(write=True) as txn:
        txn.put(key, raw)
    env.close()
    done = run_python(
        f"""
        import resource
        from vorlan._tensors import VorlanTensors
        model = VorlanTensors(show_errors=True)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(model.{SAVE}([[5], [7]], {str(tmp_path)!r}))
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
        """,
        timeout=30,
    )
    assert done.returncode == 0, done.stderr
    report, result, grown_mb = done.stdout.splitlines()
    assert (report, result) == (f"ERROR in VorlanTensors.__save_tensor: {message}", "False")
    assert int(grown_mb) < 100


GOOD = ("What colour is the sky", "The sky is blue")
OWN = ("Which planet is the largest", "Jupiter is the largest planet")


@pytest.mark.parametrize("raw, message", CRASH_HANG_AND_MEMORY)
def test_answering_survives_a_hostile_archive_alone_and_beside_a_good_one(run_python, tmp_path, raw, message):
    """The hostile archive's sample files each hold the crafted record first
    (and files are added for every number a search may try): answering from it
    finds nothing there, each search reporting the refused record, and the good
    archive in the same folder answers its own question, whichever of the two
    is loaded."""
    done = run_python(
        f"""
        import glob, json, os, resource, tempfile, time
        import lmdb
        tempfile.tempdir = {str(tmp_path)!r}
        from vorlan._tensors import VorlanTensors

        def archive(pairs, folder, name, crafted=None):
            dataset = os.path.join({str(tmp_path)!r}, name + ".json")
            with open(dataset, "w") as file:
                json.dump([{{"input": p, "output": a}} for p, a in pairs], file)
            trainer = VorlanTensors()
            assert trainer.fit(dataset_path=dataset, progress=False)
            if crafted:
                work = trainer._VorlanTensors__files_path
                names = {{os.path.basename(p) for p in glob.glob(os.path.join(work, "*.tensor"))}}
                for name_ in names | {{f"{{n}}.tensor" for n in range(-1, 40)}}:
                    env = lmdb.open(os.path.join(work, name_), map_size=1 << 20, subdir=False)
                    with env.begin(write=True) as txn:
                        txn.put(b"\\x00" * 32, crafted)
                    env.close()
            assert trainer.saveModel(model_path=os.path.join(folder, name), progress=False)
            trainer.close()

        def ask(archive_path, prompt):
            model = VorlanTensors(show_errors=True)
            assert model.loadModel(model_path=archive_path, progress=False)
            try:
                found = model.inference(
                    messages=[{{"role": "user", "content": prompt}}], stream=False, precision=1.0,
                    force_result=False,
                )
                return found["answer"]
            finally:
                model.close()

        alone, beside = os.path.join({str(tmp_path)!r}, "alone"), os.path.join({str(tmp_path)!r}, "beside")
        os.mkdir(alone)
        os.mkdir(beside)
        archive([{OWN!r}], alone, "hostile.vortensors", {raw!r})
        archive([{OWN!r}], beside, "hostile.vortensors", {raw!r})
        archive([{GOOD!r}], beside, "good.vortensors")
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        started = time.monotonic()
        answers = [
            ask(os.path.join(alone, "hostile.vortensors"), {OWN[0]!r}),
            ask(os.path.join(beside, "hostile.vortensors"), {GOOD[0]!r}),
            ask(os.path.join(beside, "good.vortensors"), {OWN[0]!r}),
            ask(os.path.join(beside, "good.vortensors"), {GOOD[0]!r}),
        ]
        print(json.dumps({{
            "answers": answers,
            "seconds": time.monotonic() - started,
            "grown_mb": (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024,
        }}))
        """,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    *printed, result = done.stdout.splitlines()
    result = json.loads(result)
    assert result["answers"] == ["", GOOD[1], "", GOOD[1]]
    assert f"ERROR in VorlanTensors.__get_similarity: {message}" in printed
    assert result["seconds"] < 20
    assert result["grown_mb"] < 100
