"""VorlanTimeSeries: construction, the reduction, hidden-layer sizing, the
three memory modes of training and persistence of the memories."""
import sys

import numpy as np
import pytest

from vorlan._seriesnet import VorlanTimeSeries

PREFIX = "_VorlanTimeSeries__"


def memories(predictor):
    return {name: getattr(predictor, PREFIX + name) for name in ("long_term_memory", "last_tensor", "middle_tensor")}


def reduce(predictor, array):
    return getattr(predictor, PREFIX + "reduce")(array=array)


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize(
    "architecture, fx, expected",
    [
        ("  Multi_Layer ", True, ("multi_layer", True)),
        (None, 0, ("none", False)),
        ("single_layer", 2.5, ("single_layer", True)),
        ("x", "no", ("x", True)),  # only exact bool, int or float count
    ],
)
def test_constructor_hands_normalised_arguments_to_the_core(recorded, architecture, fx, expected):
    predictor, core = recorded(architecture=architecture, fx=fx)
    assert core.calls == [("__init__", {"architecture": expected[0], "fx": expected[1]})]
    assert type(core.calls[0][1]["fx"]) is bool


def test_new_predictor_state():
    predictor = VorlanTimeSeries()
    assert predictor.memory_type == "long_term"
    assert memories(predictor) == {"long_term_memory": [], "last_tensor": [], "middle_tensor": []}
    assert len({id(value) for value in memories(predictor).values()}) == 3
    assert getattr(predictor, PREFIX + "memorizations") == 0
    assert type(getattr(predictor, PREFIX + "Vorlan")).__name__ == "Vorlan"


def test_without_core_module_every_method_reports(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "vorlan._vorlan_", None)
    predictor = VorlanTimeSeries()
    assert capsys.readouterr().out.startswith("ERROR in VorlanTimeSeries.__init__: ")
    assert vars(predictor) == {"memory_type": "long_term"}
    for method, call in [
        ("train", lambda: predictor.train([1, 2, 3])),
        ("addHiddenLayer", lambda: predictor.addHiddenLayer(2)),
        ("saveModel", lambda: predictor.saveModel("x")),
        ("loadModel", lambda: predictor.loadModel("x")),
        ("predict", lambda: predictor.predict(2)),
    ]:
        assert call() is False
        assert capsys.readouterr().out.startswith(f"ERROR in VorlanTimeSeries.{method}: ")


# ---------------------------------------------------------------- reduction


@pytest.mark.parametrize(
    "array, expected",
    [
        ([0, 3, 1, 4], [2.0]),
        ([[1, 2], [3, 4]], [[2.0, 3.0]]),
        ([[[1, 2]], [[3, 6]]], [[[2.0, 4.0]]]),
        ([0.1], [0.10000000149011612]),  # float32
        ((1, 2), [1.5]),
        (5, [5.0]),  # a scalar mean is wrapped
    ],
)
def test_reduction_is_the_float32_mean_over_the_first_dimension(array, expected):
    assert reduce(VorlanTimeSeries(), array) == expected


def test_reduction_of_nothing_is_a_new_list():
    predictor = VorlanTimeSeries()
    first = getattr(predictor, PREFIX + "reduce")()
    first.append(1)
    assert getattr(predictor, PREFIX + "reduce")() == []
    assert reduce(predictor, None) == []


def test_reduction_of_ragged_elements_hands_back_its_input(capsys):
    ragged = [[1, 2], [3]]
    assert reduce(VorlanTimeSeries(), ragged) is ragged
    assert capsys.readouterr().out.startswith("ERROR in VorlanTimeSeries.__reduce: ")


# ---------------------------------------------------------------- hidden layers


def _cycle():
    items = [2]
    items.append(items)
    return items


def _mapping_cycle():
    inner = {"a": 3}
    inner["self"] = [inner, 2]
    return [inner]


def _shared():
    part = [3, (2,)]
    return [part, {"b": part}]


@pytest.mark.parametrize(
    "num_neurons, size",
    [
        ([2, (3, {"a": 4})], 24),
        ([True, 3], 3),  # booleans are not counted
        ([0.5], 1),
        ([{2}, frozenset({3}), "9"], 6),
        ([np.int64(3)], 1),  # the product is not exactly an int
        ([], 1),
        ("7", 1),
        (None, 1),
        (0, 1),
        (-3, 1),
        (2.9, 2),
        (True, 1),
        ({"a": 5}, 1),  # only a list or tuple is searched
        (_cycle(), 2),  # a container inside itself is skipped
        (_mapping_cycle(), 6),
        (_shared(), 36),  # shared by two branches: counted twice
    ],
)
def test_hidden_layer_size_handed_to_the_core(recorded, num_neurons, size):
    predictor, core = recorded()
    assert predictor.addHiddenLayer(num_neurons=num_neurons) == "core result"
    assert core.named("addHiddenLayer") == [{"num_neurons": size}]
    assert type(core.named("addHiddenLayer")[0]["num_neurons"]) is int


def test_an_endless_tree_of_shared_lists_is_refused(recorded, capsys):
    tree = [2]
    for _ in range(64):
        tree = [tree, tree]  # 2**64 leaves in 65 objects
    predictor, core = recorded()
    assert predictor.addHiddenLayer(tree) is False
    assert "more than" in capsys.readouterr().out
    assert core.named("addHiddenLayer") == []


def test_memorisations_grow_only_in_long_term_mode(recorded):
    predictor, core = recorded()
    counts = []
    for size in (3, 2, 4):
        predictor.addHiddenLayer(size)
        counts.append(getattr(predictor, PREFIX + "memorizations"))
    assert counts == [3, 9, 45]
    predictor.memory_type = "short_term"
    predictor.addHiddenLayer(7)
    assert getattr(predictor, PREFIX + "memorizations") == 45
    predictor.memory_type = "long_term"
    setattr(predictor, PREFIX + "memorizations", 2**70)
    predictor.addHiddenLayer(3)
    assert getattr(predictor, PREFIX + "memorizations") == 2**72  # host integers, no wrap


def test_real_core_takes_the_sized_layers():
    predictor = VorlanTimeSeries()
    assert predictor.addHiddenLayer([2, [3]]) is True
    assert predictor.addHiddenLayer(4.5) is True
    assert getattr(predictor, PREFIX + "Vorlan")._Vorlan__hidden_layers == [6, 4]
    assert VorlanTimeSeries(architecture="Single_Layer").addHiddenLayer(2) is False  # the core's own refusal


# ---------------------------------------------------------------- training

OPTIONS = {"interaction": False, "activation_function": "relu", "bias": "abc", "learning_rate": 2, "stochastic_factor": None}


def test_long_term_training_keeps_the_series_and_trains_nothing(recorded):
    predictor, core = recorded()
    assert predictor.train([1, 2, 3]) is True
    assert memories(predictor) == {"long_term_memory": [1, 2], "last_tensor": [3], "middle_tensor": []}
    assert core.memory == {"long_term_memory": [1, 2], "last_tensor": [3]}
    assert core.memory["long_term_memory"] is getattr(predictor, PREFIX + "long_term_memory")
    assert core.named("train") == []
    assert predictor.train((7, 8)) is True
    assert getattr(predictor, PREFIX + "long_term_memory") == (7,)  # a slice of the series' own type


def test_long_term_training_on_one_element(recorded):
    predictor, core = recorded()
    assert predictor.train([5]) is False
    assert memories(predictor)["long_term_memory"] == []
    assert memories(predictor)["last_tensor"] == [5]


@pytest.mark.parametrize(
    "series, middle",
    [
        ([0, 3, 1, 4], [3.25]),
        ([[0, 1], [3, 1], [1, 1], [4, 1]], [[3.25, 1.0]]),
        ([1, 2, 3, 4, 5, 6, 7, 8, 9], [7.703125]),  # q = 2: 5, 5.875, 6.8125, 7.703125
        ([7], [7.0]),  # a quarter of nothing: the whole series is the last stretch
        ([0.1], [0.10000000149011612]),
    ],
)
def test_short_term_training_builds_the_middle_tensor(recorded, series, middle):
    predictor, core = recorded()
    predictor.memory_type = "short_term"
    assert predictor.train(series, **OPTIONS) == "core result"
    assert memories(predictor) == {"long_term_memory": [], "last_tensor": [series[-1]], "middle_tensor": middle}
    assert core.memory == {"middle_tensor": middle, "last_tensor": [series[-1]]}
    assert core.named("train") == [{"input_layer": series[:-1], "output_layer": series[1:], **OPTIONS}]
    assert list(core.named("train")[0]) == ["input_layer", "output_layer", *OPTIONS]


@pytest.mark.parametrize("mode", ["Short_Term", "", None, "without_memory"])
def test_other_modes_train_without_memory_for_good(recorded, mode):
    predictor, core = recorded()
    predictor.memory_type = mode
    assert predictor.train([1, 2, 3], **OPTIONS) == "core result"
    assert predictor.memory_type == "without_memory"
    assert memories(predictor) == {"long_term_memory": [], "last_tensor": [3], "middle_tensor": []}
    assert core.memory == {"last_tensor": [3]}
    assert core.named("train") == [{"input_layer": [1, 2], "output_layer": [2, 3], **OPTIONS}]


def test_memories_of_other_modes_stay(recorded):
    predictor, core = recorded()
    predictor.train([1, 2, 3])
    predictor.memory_type = "short_term"
    predictor.train([0, 3, 1, 4])
    predictor.memory_type = "memoryless"
    predictor.train([8, 9])
    assert memories(predictor) == {"long_term_memory": [1, 2], "last_tensor": [9], "middle_tensor": [3.25]}


@pytest.mark.parametrize(
    "mode, series",
    [
        ("long_term", []),
        ("short_term", []),
        ("short_term", (1, 2, 3, 4)),  # a reduced list cannot be joined with a tuple
        ("without_memory", [1]),
        ("without_memory", []),
        ("long_term", None),
        ("short_term", 5),
        ("without_memory", 5),
    ],
)
def test_failed_training_changes_nothing(recorded, capsys, mode, series):
    predictor, core = recorded()
    predictor.train([10, 20, 30])
    predictor.memory_type = "short_term"
    predictor.train([0, 3, 1, 4])
    before, core_before = memories(predictor), dict(core.memory)
    predictor.memory_type = mode
    assert predictor.train(series) is False
    assert capsys.readouterr().out.startswith("ERROR in VorlanTimeSeries.train: ")
    assert memories(predictor) == before
    assert core.memory == core_before
    assert len(core.named("train")) == 1


def test_failing_core_training_is_reported(recorded, capsys):
    predictor, core = recorded()
    core.result = RuntimeError("core refused")
    predictor.memory_type = "short_term"
    assert predictor.train([0, 3, 1, 4]) is False
    assert capsys.readouterr().out == "ERROR in VorlanTimeSeries.train: core refused\n"
    assert memories(predictor)["middle_tensor"] == [3.25]  # set before the core was asked


def test_real_core_learns_the_pairs_of_a_series():
    predictor = VorlanTimeSeries()
    predictor.memory_type = "without_memory"
    assert predictor.train([1, 2, 3, 4, 5]) is True
    assert predictor.predict(predictions=3, decimal_places=4) == [6.0, 7.0, 8.0]


# ---------------------------------------------------------------- persistence


def test_model_file_keeps_every_memory(tmp_path):
    path = str(tmp_path / "series")
    trained = VorlanTimeSeries()
    trained.train([1.5, 2, 3, 5])
    trained.memory_type = "short_term"
    trained.train([0, 3, 1, 4])
    trained.memory_type = "long_term"
    trained.addHiddenLayer(3)
    assert trained.saveModel(model_path=path) is True

    loaded = VorlanTimeSeries()
    assert loaded.loadModel(model_path=path) is True
    assert memories(loaded) == {
        "long_term_memory": [1.5, 2, 3],
        "last_tensor": [4],
        "middle_tensor": [3.25],
    }
    # neither the mode nor the count travels
    assert loaded.memory_type == "long_term"
    assert getattr(loaded, PREFIX + "memorizations") == 0
    assert loaded.predict(3) == [5.0, 6.0, 7.0]
    assert trained.predict(3) == [3.25, 4.0, 5.0]  # blended with the memory [1.5, 2, 3]


def test_short_term_model_predicts_alike_after_loading(tmp_path):
    trained = VorlanTimeSeries()
    trained.memory_type = "short_term"
    trained.train([0, 1, 2, 3, 4, 5, 6, 7])
    trained.saveModel(str(tmp_path / "m"))
    loaded = VorlanTimeSeries()
    loaded.loadModel(str(tmp_path / "m"))
    assert loaded.predict(4, 6) == trained.predict(4, 6)
    assert memories(loaded) == memories(trained)


def test_a_false_load_still_copies_the_core_memories(recorded):
    predictor, core = recorded()
    core.result = False
    core.memory = {"middle_tensor": [1.0], "last_tensor": [2], "long_term_memory": [0, 1]}
    assert predictor.loadModel(model_path=7) is False
    assert core.named("loadModel") == [{"model_path": 7}]
    assert memories(predictor) == core.memory
    assert predictor.saveModel("p") is False
    assert core.named("saveModel") == [{"model_path": "p"}]


def test_missing_model_file_empties_the_memories(tmp_path, capsys):
    predictor = VorlanTimeSeries()
    predictor.train([1, 2, 3])
    assert predictor.loadModel(str(tmp_path / "absent")) is False
    assert memories(predictor) == {"long_term_memory": [1, 2], "last_tensor": [3], "middle_tensor": []}
