"""The sample search: file choice by the rounded mean of the prompt's keys,
record scores, thresholds, ties, alternatives, vectors and malformed files."""

import marshal
import math
import os
import random
import sys

import lmdb
import pytest
from tests.tensors.conftest import listing_order  # noqa: E402

SEARCH = "_VorlanTensors__get_similarity"


def write_samples(path, records, keys=None):
    """A sample file holding `records` (tuples as stored) under record keys in
    the given byte order (the default keeps the list order)."""
    env = lmdb.open(str(path), map_size=1 << 20, subdir=False)
    with env.begin(write=True) as txn:
        for index, record in enumerate(records):
            key = keys[index] if keys else index.to_bytes(2, "big") * 16
            txn.put(key, marshal.dumps(record))
    env.close()
    lock = str(path) + "-lock"
    if os.path.exists(lock):
        os.remove(lock)


def file_number(keys):
    return round(sum(keys) / len(keys)) if keys else 0


def reference_overlap(prompt, record):
    """The record score of the overlap rule, written plainly."""
    n, m = len(prompt), len(record)
    if n == 0 or m == 0:
        return -1
    if max(n, m) > 10 * min(n, m):
        return -1
    return len(set(prompt) & set(record)) / min(n, m)


def search(model, keys, directory, precision=None, vector=None):
    arguments = {"input_embeddings": keys, "file_embeddings": vector or [], "save_path": str(directory)}
    if precision is not None:
        arguments["precision"] = precision
    return getattr(model, SEARCH)(**arguments)


def single_record(tmp_path, prompt, stored, outputs=(7, 8)):
    write_samples(tmp_path / f"{file_number(prompt)}.tensor", [(stored, list(outputs))])


@pytest.mark.parametrize(
    "prompt, stored, score",
    [
        ([1, 2, 3, 4], [4, 9], 0.5),
        ([1, 2], [3, 4], 0.0),
        ([5, 5, 7], [7, 5], 1.0),
        ([5, 5], [5, 6, 7], 0.5),
        ([5, 5, 5, 5], [5], 1.0),
        ([3], [3] + [1] * 9, 1.0),  # ten times the shorter length is still compared
        ([3, 4, 5], [3] * 30, 1 / 3),
        ([1, 2], [1.0, 2], 1.0),  # equal numbers of other types meet as the host's sets say
        ([True, 2], [1, 2, 9], 1.0),
    ],
)
def test_overlap_score_is_the_first_precision_that_admits_the_record(model, tmp_path, prompt, stored, score):
    single_record(tmp_path, prompt, stored)
    assert search(model, prompt, tmp_path, precision=score) == [7, 8]
    if score < 1.0:
        assert search(model, prompt, tmp_path, precision=math.nextafter(score, 2.0)) == []


@pytest.mark.parametrize("prompt, stored", [([3], [3] * 11), ([1, 2, 3], [1] * 31), ([4], [])])
def test_records_that_cannot_be_compared_never_win(model, tmp_path, prompt, stored):
    single_record(tmp_path, prompt, stored)
    assert search(model, prompt, tmp_path, precision=0) == []


def test_native_overlap_equals_the_plain_rule_on_random_key_lists(model, tmp_path):
    rng = random.Random(1234)
    for case in range(60):
        prompt = [rng.randint(1, 12) for _ in range(rng.randint(1, 8))]
        stored = [rng.randint(1, 12) for _ in range(rng.randint(1, 30))]
        directory = tmp_path / str(case)
        directory.mkdir()
        single_record(directory, prompt, stored)
        expected = reference_overlap(prompt, stored)
        found = search(model, prompt, directory, precision=max(expected, 0.0))
        assert found == ([] if expected < 0 else [7, 8]), (prompt, stored)
        if 0 <= expected < 1.0:
            assert search(model, prompt, directory, precision=math.nextafter(expected, 2.0)) == []


@pytest.mark.parametrize(
    "prompt, present, answered_from",
    [
        ([1, 2], ["2", "3", "1"], "2"),  # mean 1.5 rounds to 2
        ([2, 3], ["3", "1"], "3"),  # mean 2.5 rounds to 2: 2 missing, then 3
        ([3, 4], ["3", "5"], "5"),  # mean 3.5 rounds to 4: 4 missing, then 5
        ([5], ["4"], "4"),  # 5 and 6 missing, then 4
        ([], ["-1"], None),  # an empty prompt reads -1.tensor but never scores
    ],
)
def test_one_file_is_read_by_the_rounded_mean_then_its_neighbours(model, tmp_path, prompt, present, answered_from):
    for name in present:
        write_samples(tmp_path / f"{name}.tensor", [(prompt or [1], [int(name) + 100])])
    expected = [int(answered_from) + 100] if answered_from else []
    assert search(model, prompt, tmp_path, precision=0.5) == expected


def test_only_the_first_existing_candidate_is_read(model, tmp_path):
    write_samples(tmp_path / "12.tensor", [([11, 40], [1])])
    write_samples(tmp_path / "13.tensor", [([12], [2])])
    assert search(model, [12], tmp_path, precision=0.5) == []
    assert search(model, [12], tmp_path, precision=0.0) == [1]


def test_text_and_file_samples_live_in_their_own_files(model, tmp_path):
    write_samples(tmp_path / "5.tensor", [([5], [1])])
    write_samples(tmp_path / "5.tensorfile", [([0.5] * 3, [5], [2])])
    assert search(model, [5], tmp_path) == [1]
    assert search(model, [5], tmp_path, vector=[0.5] * 3) == [2]


def test_highest_score_wins_and_ties_keep_the_first_in_key_order(model, tmp_path):
    keys = [b"\x03" * 32, b"\x01" * 32, b"\x02" * 32, b"\x04" * 32]
    records = [([1, 2, 3], [30]), ([1, 2, 9, 9], [10]), ([1, 2, 3, 9], [20]), ([9], [40])]
    write_samples(tmp_path / "2.tensor", records, keys)
    # scores in key order: [10] 2/3, [20] 1.0, [30] 1.0, [40] 0.0
    assert search(model, [1, 2, 3], tmp_path, precision=0.5) == [20]
    assert search(model, [1, 2, 3], tmp_path, precision=1) == [20]


def test_precision_is_normalised_before_use(model, tmp_path):
    single_record(tmp_path, [1, 2, 3, 4, 5], [1, 2, 3, 4, 9])  # score 0.8
    for precision in (True, None, "0.5", 0.8):
        assert search(model, [1, 2, 3, 4, 5], tmp_path, precision=precision) == [7, 8]
    assert search(model, [1, 2, 3, 4, 5], tmp_path, precision=7) == []
    assert search(model, [1, 2, 3, 4, 5], tmp_path, precision=0.81) == []


def test_alternative_answers_are_chosen_at_random(model, tmp_path):
    alternatives = [[5, 6], [7], [8, 9]]
    write_samples(tmp_path / "3.tensor", [([3], alternatives)])
    seen = []
    for seed in range(40):
        random.seed(seed)
        expected = random.choice(alternatives)
        random.seed(seed)
        seen.append(search(model, [3], tmp_path))
        assert seen[-1] == expected
    assert {tuple(found) for found in seen} == {(5, 6), (7,), (8, 9)}


def test_the_stored_lists_are_not_shared_with_the_caller(model, tmp_path):
    write_samples(tmp_path / "3.tensor", [([3], [4, 5])])
    found = search(model, [3], tmp_path)
    found.append(99)
    assert search(model, [3], tmp_path) == [4, 5]


@pytest.mark.parametrize(
    "precision, stored_vector, admitted",
    [
        (0.2, [3, 4], True),  # similarity 1/6 is above |0.2 - 0.05|
        (0.3, [3, 4], False),  # and below |0.3 - 0.05|
        (0.05, [3, 4, 0], True),  # a length mismatch passes only at 0.05
        (0.2, [3, 4, 0], False),
        (1.0, [0.0, 0.0], True),
    ],
)
def test_file_samples_are_filtered_by_vector_distance(model, tmp_path, precision, stored_vector, admitted):
    write_samples(tmp_path / "6.tensorfile", [(stored_vector, [6], [11])])
    assert search(model, [6], tmp_path, precision=precision, vector=[0, 0]) == ([11] if admitted else [])


def test_float_vectors_follow_the_hosts_arithmetic(model, tmp_path):
    stored = [0.1 * i for i in range(50)]
    query = [0.1 * i + 0.3 for i in range(50)]
    total = 0
    for a, b in zip(query, stored):
        total = total + (a - b) ** 2
    similarity = 1 / (1 + math.sqrt(total))
    write_samples(tmp_path / "6.tensorfile", [(stored, [6], [11])])
    edge = similarity + 0.05
    outcomes = set()
    for precision in (edge - 0.01, math.nextafter(edge, 0), edge, math.nextafter(edge, 2), edge + 0.01):
        admitted = similarity >= abs(precision - 0.05)
        outcomes.add(admitted)
        assert search(model, [6], tmp_path, precision=precision, vector=query) == ([11] if admitted else [])
    assert outcomes == {True, False}


@pytest.mark.parametrize(
    "name, records",
    [
        ("4.tensor", [([4], [1]), ([4], [2], [3])]),  # three items in a text sample file
        ("4.tensorfile", [([0], [4], [1]), ([4], [2])]),  # two items in a file sample file
        ("4.tensor", [([4], [1]), ([[4]], [2])]),  # keys that cannot be put in a set
    ],
)
def test_a_malformed_record_fails_the_whole_search(model, tmp_path, capsys, name, records):
    write_samples(tmp_path / name, records)
    vector = [0] if name.endswith("file") else []
    assert search(model, [4], tmp_path, precision=0.5, vector=vector) == []
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.__get_similarity: ")


def test_a_value_that_is_no_record_fails_the_search(model, tmp_path, capsys):
    env = lmdb.open(str(tmp_path / "4.tensor"), map_size=1 << 20, subdir=False, lock=False)
    with env.begin(write=True) as txn:
        txn.put(b"k", b"\xff\x00garbage")
    env.close()
    assert search(model, [4], tmp_path) == []
    assert "ERROR in VorlanTensors.__get_similarity: " in capsys.readouterr().out


def test_no_candidate_file_gives_nothing_silently_above_precision_zero(model, tmp_path, capsys):
    write_samples(tmp_path / "50.tensor", [([50], [1])])
    assert search(model, [4], tmp_path, precision=0.3) == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("precision", [0, -2, float("nan")])
def test_precision_zero_falls_back_to_a_random_sample_file(model, tmp_path, capsys, precision):
    write_samples(tmp_path / "50.tensor", [([50], [1])])
    assert search(model, [4], tmp_path, precision=precision) == [1]
    empty = tmp_path / "empty"
    (empty / "deeper").mkdir(parents=True)
    write_samples(empty / "deeper" / "50.tensorfile", [([0], [50], [1])])
    assert search(model, [4], empty, precision=precision) == []
    assert capsys.readouterr().out == ""
    assert search(model, [4], tmp_path / "missing", precision=precision) == []
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.__get_similarity: ")


def test_random_file_choice_is_uniform_over_the_whole_tree(model, tmp_path):
    deeper = tmp_path / "a" / "b"
    deeper.mkdir(parents=True)
    for number, directory in ((50, tmp_path), (60, tmp_path / "a"), (70, deeper)):
        write_samples(directory / f"{number}.tensor", [([number], [number])])
    random.seed(7)
    counts = {}
    for _ in range(300):
        (found,) = search(model, [4], tmp_path, precision=0)
        counts[found] = counts.get(found, 0) + 1
    assert set(counts) == {50, 60, 70}
    assert all(70 < count < 130 for count in counts.values())


def test_random_file_choice_passes_over_other_endings_links_and_directories(model, tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    write_samples(other / "12.tensor", [([12], [1])])
    os.symlink(other / "12.tensor", tmp_path / "30.tensor")
    os.symlink(other, tmp_path / "linked")
    write_samples(tmp_path / "12.TENSOR", [([12], [2])])
    write_samples(tmp_path / "13.tensorfile", [([0], [13], [3])])
    folder = tmp_path / "7.tensor"
    folder.mkdir()
    write_samples(folder / ".5.tensor", [([5], [4])])
    random.seed(3)
    found = {tuple(search(model, [90], tmp_path, precision=0)) for _ in range(60)}
    assert found == {(1,), (4,)}  # other/12.tensor and the hidden 7.tensor/.5.tensor


def chain_of_sample_files(root, numbers):
    """One sample file of each number, each in a folder of its own below the
    previous one's, so that a walk meets them in this order whatever order the
    file system lists a folder in; beside each, what the pick passes over: a
    file of another ending, one of another case, a link to the file and a link
    to the next folder."""
    folder = root
    for depth, number in enumerate(numbers):
        name = f".{number}.tensor" if depth == 2 else f"{number}.tensor"
        write_samples(folder / name, [([number], [number])])
        write_samples(folder / f"{number}.tensorfile", [([0], [number], [0])])
        write_samples(folder / f"{number}.TENSOR", [([number], [0])])
        deeper = folder / f"d{depth}.tensor"
        deeper.mkdir()
        os.symlink(folder / name, folder / f"link{number}.tensor")
        os.symlink(deeper, folder / f"linked{depth}")
        folder = deeper


@pytest.mark.parametrize(
    "seed, picks",
    [
        (1, [53, 55, 53, 55, 50]),
        (2, [52, 55, 50, 53, 50]),
        (3, [55, 50, 50, 54, 52]),
        (4, [52, 52, 51, 53, 55]),
        (5, [53, 52, 54, 50, 51]),
        (6, [54, 53, 53, 54, 53]),
    ],
)
def test_seeded_random_file_choice_stays_as_it_was(model, tmp_path, seed, picks):
    # Recorded when every counted file drew random.randint(1, count) in walk order.
    chain_of_sample_files(tmp_path, range(50, 56))
    random.seed(seed)
    assert [search(model, [4], tmp_path, precision=0)[0] for _ in picks] == picks


def drawn_in_walk_order(root, ending):
    """The file a walk of `root` picks: each regular file with the ending, in
    the order the walk meets it, draws randint(1, count) and is taken on a 1."""
    chosen = None
    for count, path in enumerate(listing_order(root, ending), start=1):
        if random.randint(1, count) == 1:
            chosen = os.path.join(root, path)
    return chosen


def test_seeded_random_file_choice_draws_once_per_file_in_listing_order(model, tmp_path):
    folders = [tmp_path, tmp_path / "a", tmp_path / "a" / "b", tmp_path / "c"]
    for folder in folders[1:]:
        folder.mkdir()
    for number in range(40):
        write_samples(folders[number % 4] / f"{number + 100}.tensor", [([number], [number + 100])])
    for seed in range(20):
        random.seed(seed)
        expected = [int(os.path.basename(drawn_in_walk_order(tmp_path, ".tensor"))[:-7]) for _ in range(3)]
        random.seed(seed)
        assert [search(model, [4], tmp_path, precision=0)[0] for _ in range(3)] == expected, seed


def test_the_module_generator_draws_as_randint_without_running_it(model, tmp_path):
    for number in range(30):
        write_samples(tmp_path / f"{number + 100}.tensor", [([number], [number + 100])])
    random.seed(9)
    expected = [int(os.path.basename(drawn_in_walk_order(tmp_path, ".tensor"))[:-7]) for _ in range(4)]
    after = random.getstate()
    frames = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename == random.__file__:
            frames.append(frame.f_code.co_name)

    random.seed(9)
    sys.setprofile(profile)
    try:
        picked = [search(model, [4], tmp_path, precision=0)[0] for _ in range(4)]
    finally:
        sys.setprofile(None)
    # The same draws, the generator left where they leave it, and no Python
    # frame of randint for each of the files.
    assert picked == expected and random.getstate() == after
    assert frames == []


class Skewed(random.Random):
    def randrange(self, start, stop=None, step=1):
        return stop - 1


def always_last(generator):
    generator._randbelow = lambda n: n - 1
    return generator


@pytest.mark.parametrize(
    "randint",
    [
        lambda: (lambda a, b: b),  # a host's own function
        lambda: Skewed(1).randint,  # a generator class with its own randrange
        lambda: always_last(random.Random(2)).randint,  # a generator with its own _randbelow
    ],
)
def test_a_replaced_randint_draws_every_file(model, tmp_path, monkeypatch, randint):
    for number in range(40):
        write_samples(tmp_path / f"{number + 100}.tensor", [([number], [number + 100])])
    monkeypatch.setattr(random, "randint", randint())
    # Each of these draws randint(1, count) = count: only the walk's first
    # file is taken.
    first = int(os.path.basename(drawn_in_walk_order(tmp_path, ".tensor"))[:-7])
    assert first == int(listing_order(tmp_path, ".tensor")[0][:-7])
    assert [search(model, [4], tmp_path, precision=0) for _ in range(3)] == [[first]] * 3


class ScriptedNetwork:
    """A core network whose training result and prediction are given."""

    def __init__(self, trained=True, prediction=(1.0,)):
        self.trained = trained
        self.prediction = prediction
        self.calls = []

    def train(self, **kwargs):
        self.calls.append(("train", kwargs))
        return self.trained

    def predict(self, **kwargs):
        self.calls.append(("predict", kwargs))
        return self.prediction(kwargs) if callable(self.prediction) else self.prediction


def with_network(model, network, configuration=()):
    model._VorlanTensors__Vorlan = network
    model._VorlanTensors__add_hidden_layer = True
    model._VorlanTensors__vorlan_configuration = list(configuration)


@pytest.mark.parametrize(
    "prediction, score",
    [([0.25], 0.25), ([[2]], 0.0), ([[[3.0, 0.5], [1.0, 0.9]]], 1.0 - abs(1.0 - 0.9)), ((1.0,), 1.0)],
)
def test_network_score_grows_as_the_prediction_nears_one(model, tmp_path, prediction, score):
    with_network(model, ScriptedNetwork(prediction=prediction))
    single_record(tmp_path, [4, 9, 2], [4, 9])
    assert search(model, [4, 9, 2], tmp_path, precision=score) == [7, 8]
    if score < 1.0:
        assert search(model, [4, 9, 2], tmp_path, precision=math.nextafter(score, 2.0)) == []


@pytest.mark.parametrize(
    "configuration, options",
    [
        ((), (True, "linear", 0.0, 1.0, False)),
        ((1, " ReLU ", "0.5", "x", 0), (True, "relu", 0.5, 1.0, False)),
        ((0, 7, 2, "0.25", "yes", True), (False, "7", 2.0, 0.25, True)),
    ],
)
def test_network_is_trained_on_the_prompt_and_asked_about_the_record(model, tmp_path, configuration, options):
    network = ScriptedNetwork()
    with_network(model, network, configuration)
    single_record(tmp_path, [4, 9, 2], [4, 9])
    search(model, [4, 9, 2], tmp_path)
    (_, train), (_, predict) = network.calls
    assert train == {
        "input_layer": [[4, 9]],
        "output_layer": [[[4.0, 1.0], [9.0, 1.0]]],
        "interaction": options[0],
        "activation_function": options[1],
        "bias": options[2],
        "learning_rate": options[3],
        "stochastic_factor": options[4],
    }
    assert predict == {"input_layer": [[4, 9]], "decimal_places": 1}


def test_an_untrained_network_falls_back_to_the_overlap(model, tmp_path):
    network = ScriptedNetwork(trained=False)
    with_network(model, network)
    single_record(tmp_path, [1, 2, 3, 4], [4, 9])
    assert search(model, [1, 2, 3, 4], tmp_path, precision=0.5) == [7, 8]
    assert search(model, [1, 2, 3, 4], tmp_path, precision=0.51) == []
    assert [name for name, _ in network.calls] == ["train", "train"]


@pytest.mark.parametrize("prediction", [[], [[]], ["one"]])
def test_a_prediction_without_a_number_fails_the_search(model, tmp_path, capsys, prediction):
    with_network(model, ScriptedNetwork(prediction=prediction))
    single_record(tmp_path, [4], [4])
    assert search(model, [4], tmp_path) == []
    assert "ERROR in VorlanTensors.__get_similarity: " in capsys.readouterr().out


def test_with_hidden_layers_a_stored_prompt_is_answered_by_its_own_record(tmp_path):
    from vorlan._tensors import VorlanTensors

    model = VorlanTensors()
    assert model.addHiddenLayer(num_neurons=4)
    prompt = [6, 9, 3]
    write_samples(
        tmp_path / "6.tensor",
        [([6, 2, 11], [1]), ([2, 9, 3], [2]), (list(prompt), [3]), ([40, 1, 2], [4])],
    )
    assert search(model, prompt, tmp_path, precision=0.5) == [3]


@pytest.mark.parametrize(
    "files, keys",
    [
        ({"3": [([1, 2, 3, 4, 5], [7]), ([2, 3, 4], [8])], "4": [([4, 5, 9], [9])]}, [1, 2, 3, 4, 9, 9]),
        ({"4": [([1, 2, 3, 20], [7])]}, [1, 2, 3, 10]),  # best score 0.75, one of the precisions tried
    ],
)
def test_searches_inside_one_answering_call_find_what_single_searches_find(model, tmp_path, files, keys):
    for name, records in files.items():
        write_samples(tmp_path / f"{name}.tensor", records)
    model._VorlanTensors__loaded_model = True
    model._VorlanTensors__extraction_directory = str(tmp_path)
    model._VorlanTensors__model_path = str(tmp_path / "only.vortensors")
    model._VorlanTensors__value_to_key = lambda tokens, save_path: list(keys)
    model._VorlanTensors__key_to_value = lambda keys, save_path: [str(k) for k in keys]
    searched = []
    method = getattr(type(model), SEARCH)

    def recording(**kwargs):
        found = method(model, **kwargs)
        searched.append((kwargs, found))
        return found

    model._VorlanTensors__get_similarity = recording
    result = model.inference(messages=[{"role": "user", "content": "a b c d e f"}], stream=False, precision=1.0)
    assert result["answer"] in {"7", "8", "9"}
    assert len(searched) > 10
    for kwargs, found in searched:
        assert method(model, **kwargs) == found, kwargs


def test_a_directory_written_by_the_sample_writer_is_searched(model, tmp_path):
    save = model._VorlanTensors__save_tensor
    assert save(embeddings_vectors=[[4, 9, 2], [30, 31]], save_path=str(tmp_path))
    assert save(embeddings_vectors=[[4, 9, 2], [40]], save_path=str(tmp_path))  # a second answer
    assert save(embeddings_vectors=[[5, 9, 2], [50]], save_path=str(tmp_path))
    assert save(embeddings_vectors=[[1, 2] * 25, [4, 9, 2], [60]], save_path=str(tmp_path))
    random.seed(5)
    found = {tuple(search(model, [4, 9, 2], tmp_path, precision=1.0)) for _ in range(20)}
    assert found == {(30, 31), (40,)}
    assert search(model, [5, 9, 2], tmp_path, precision=1.0) == [50]
    assert search(model, [9, 2, 7], tmp_path, precision=0.6) in ([30, 31], [40], [50])  # 2 of 3 keys
    assert search(model, [9, 2, 7], tmp_path, precision=0.7) == []
    assert search(model, [4, 9, 2], tmp_path, precision=1.0, vector=[1, 2] * 25) == [60]


def _int(value, flag=0):
    return bytes([ord("i") | flag]) + value.to_bytes(4, "little", signed=True)


def _ref(index):
    return b"r" + index.to_bytes(4, "little")


def _list(items, flag=0, code="["):
    return bytes([ord(code) | flag]) + len(items).to_bytes(4, "little") + b"".join(items)


def _small_tuple(items, flag=0):
    return bytes([ord(")") | flag, len(items)]) + b"".join(items)


REF = 0x80


@pytest.mark.parametrize(
    "raw",
    [
        # integers marked for reference and referred back to, in keys and outputs
        _small_tuple([_list([_int(4, REF), _int(6, REF), _ref(1)]), _list([_ref(0), _int(9)])]),
        # containers marked for reference, a record stored as a list, tuples of keys
        _list([_small_tuple([_int(5), _int(5)], REF), _list([_int(1)], REF)], REF),
        _small_tuple([_list([_int(-3), _int(13)], code="("), _list([_list([_int(1)]), _list([_int(2)])])]),
        # keys written as long integers, bools and floats: marshal reads these
        _small_tuple([_list([b"l\x01\x00\x00\x00\x05\x00", _int(5)]), _list([_int(7)])]),
        _small_tuple([_list([b"T", _int(5)]), _list([_int(7)])]),
        # an output list that refers back to another list
        _small_tuple([_list([_int(5)]), _list([_list([_int(1)], REF), _ref(0)])]),
        # trailing bytes after the record are not read
        _small_tuple([_list([_int(5)]), _list([_int(8)])]) + b"\x00garbage",
    ],
)
def test_records_are_read_as_marshal_reads_them(model, tmp_path, raw):
    keys, outputs = marshal.loads(raw)
    env = lmdb.open(str(tmp_path / f"{file_number(keys)}.tensor"), map_size=1 << 20, subdir=False)
    with env.begin(write=True) as txn:
        txn.put(b"record", raw)
    env.close()
    random.seed(11)
    expected = random.choice(outputs) if outputs and isinstance(outputs[0], list) else list(outputs)
    random.seed(11)
    assert search(model, list(keys), tmp_path, precision=0.3) == expected


@pytest.mark.parametrize(
    "raw",
    [
        _small_tuple([_list([_int(5)]), _list([_int(8)])])[:-2],  # cut short
        _small_tuple([_list([_int(5), _ref(7)]), _list([_int(8)])]),  # a reference to nothing
        _small_tuple([_list([_int(5)]), b"[\xff\x00\x00\x00" + _int(8)]),  # more items than the data holds
    ],
)
def test_records_marshal_cannot_read_fail_the_search(model, tmp_path, capsys, raw):
    with pytest.raises((ValueError, EOFError, TypeError)):
        marshal.loads(raw)
    env = lmdb.open(str(tmp_path / "5.tensor"), map_size=1 << 20, subdir=False)
    with env.begin(write=True) as txn:
        txn.put(b"record", raw)
    env.close()
    assert search(model, [5], tmp_path, precision=0.5) == []
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.__get_similarity: ")


def test_an_answer_that_cannot_be_copied_fails_the_search(model, tmp_path, monkeypatch, capsys):
    # The chosen answer is handed out as a new list; a failure to make it is
    # the search's failure, reported, with nothing found.
    class Unreadable(list):
        def __iter__(self):
            raise ValueError("unreadable answer")

    write_samples(tmp_path / "5.tensor", [([5], [[1], [2]])])
    monkeypatch.setattr(random, "choice", lambda items: Unreadable([1]))
    assert search(model, [5], tmp_path, precision=0.5) == []
    assert capsys.readouterr().out == "ERROR in VorlanTensors.__get_similarity: unreadable answer\n"
