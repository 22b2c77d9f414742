"""The core network class Vorlan: one-pass learning, answer layouts, hidden
layers, fallbacks, the JSON model file and the memory attributes."""
import json
import os
import pickle

import numpy as np
import pytest
import torch

from vorlan._vorlan_ import Vorlan

MEMORIES = ("long_term_memory", "last_tensor", "middle_tensor")


def trained(*args, architecture="multi_layer", fx=True, layers=(), **options):
    network = Vorlan(architecture=architecture, fx=fx)
    for size in layers:
        assert network.addHiddenLayer(num_neurons=size) is True
    assert network.train(*args, **options) is True
    return network


def last_number(answer):
    while isinstance(answer, list):
        answer = answer[-1]
    return answer


@pytest.mark.parametrize("interaction", [True, False])
def test_learns_a_linear_map(interaction):
    network = trained(input_layer=[1, 2, 3, 4], output_layer=[3, 5, 7, 9], interaction=interaction)
    # Division keeps one weight per sample, so it reproduces what it saw; the
    # pseudo-inverse finds y = 2x + 1 itself and carries it beyond the data.
    assert network.predict(input_layer=[1, 3], decimal_places=6) == [3.0, 7.0]
    if interaction:
        assert network.predict(input_layer=[0, 10, -2.5], decimal_places=6) == [1.0, 21.0, -4.0]


def test_learns_several_outputs_from_several_inputs():
    inputs = [[0, 0], [1, 0], [0, 1], [2, 3], [1, 5]]
    outputs = [[x + y, 2 * x - y + 3] for x, y in inputs]
    network = trained(input_layer=inputs, output_layer=outputs)
    assert network.predict(input_layer=[[4, 4], [-1, 2]], decimal_places=6) == [[8.0, 7.0], [1.0, -1.0]]


def test_bias_and_learning_rate_are_folded_into_the_weights():
    network = trained(input_layer=[1, 2, 3], output_layer=[2, 4, 6], bias=1.0, learning_rate=0.5)
    # weights [2, 0] (slope, intercept) become [1.5, 0.5]
    assert network.predict(input_layer=[4], decimal_places=6) == [6.5]


@pytest.mark.parametrize(
    "inputs, outputs, query, expected",
    [
        # series of numbers: one number per input sample
        ([1, 2, 3], [2, 3, 4], [4], [5.0]),
        ([1, 2, 3], [2, 3, 4], (4, 5), [5.0, 6.0]),
        # a bare number is a single sample and gets a single answer
        ([1, 2, 3], [2, 3, 4], 4, 5.0),
        # series of vectors: one vector per input sample
        ([[1, 10], [2, 20], [3, 31]], [[2, 20], [3, 30], [4, 41]], [[4, 41]], [[5.0, 51.0]]),
        # a flat row for a network of rows is one sample
        ([[1, 10], [2, 20], [3, 31]], [[2, 20], [3, 30], [4, 41]], [4, 41], [5.0, 51.0]),
        # tensors and arrays are read like lists
        ([1, 2, 3], [2, 3, 4], torch.tensor([4.0, 5.0]), [5.0, 6.0]),
        # answers take the shape of the trained outputs
        ([1, 2, 3], [2, 3, 4], np.array([[4], [5]]), [5.0, 6.0]),
    ],
)
def test_answers_in_the_layout_of_the_input(inputs, outputs, query, expected):
    network = trained(input_layer=inputs, output_layer=outputs)
    assert network.predict(input_layer=query, decimal_places=4) == expected


def test_scores_a_key_list_against_key_pairs():
    # One sample: a list of keys and, as output, each key paired with a one.
    network = trained(
        input_layer=[[4, 9, 2]],
        output_layer=[[[4.0, 1.0], [9.0, 1.0], [2.0, 1.0]]],
        interaction=True,
        activation_function="linear",
        bias=0.0,
        learning_rate=1.0,
        stochastic_factor=False,
    )
    assert network.predict(input_layer=[[4, 9, 2]], decimal_places=1) == [[[4.0, 1.0], [9.0, 1.0], [2.0, 1.0]]]
    shorter = network.predict(input_layer=[[4, 9]], decimal_places=1)  # padded to the trained length
    assert np.shape(shorter) == (1, 3, 2)
    assert isinstance(last_number(shorter), float)


@pytest.mark.parametrize("architecture, fx", [("multi_layer", True), ("multi_layer", False), ("anything", True)])
@pytest.mark.parametrize("interaction", [True, False])
@pytest.mark.parametrize("activation", ["linear", "relu", "tanh", "softmax"])
def test_hidden_layers_change_no_shapes(architecture, fx, interaction, activation):
    data = dict(input_layer=[[1, 2], [2, 1], [3, 3]], output_layer=[[1, 2, 3], [2, 3, 4], [3, 4, 5]],
                interaction=interaction, activation_function=activation)
    plain = trained(**data).predict(input_layer=[[1, 2], [0, 5]])
    hidden = trained(**data, architecture=architecture, fx=fx, layers=(8, 3))
    answer = hidden.predict(input_layer=[[1, 2], [0, 5]])
    assert np.shape(answer) == np.shape(plain) == (2, 3)
    assert np.isfinite(answer).all()
    # the hidden weights come from a fixed seed: the same network again answers the same
    assert trained(**data, architecture=architecture, fx=fx, layers=(8, 3)).predict(input_layer=[[1, 2], [0, 5]]) == answer


def test_hidden_layers_keep_the_training_samples_with_a_direct_path():
    network = trained(input_layer=[0, 1, 2, 3], output_layer=[1, 3, 5, 7], layers=(6,), activation_function="tanh")
    assert network.predict(input_layer=[0, 1, 2, 3], decimal_places=6) == [1.0, 3.0, 5.0, 7.0]


def test_stochastic_factor_draws_fresh_hidden_weights():
    data = dict(input_layer=[[1, 2], [2, 1], [3, 3]], output_layer=[1, 2, 3], stochastic_factor=True)
    one = trained(**data, fx=False, layers=(4,), activation_function="tanh").predict(input_layer=[[5, 0]])
    two = trained(**data, fx=False, layers=(4,), activation_function="tanh").predict(input_layer=[[5, 0]])
    assert one != two


@pytest.mark.parametrize(
    "size, accepted",
    [(3, True), (2.9, True), (" 4 ", True), (True, True), (0, False), (-3, False), ("x", False), (None, False),
     ([2], False), (10**9, False)],
)
def test_add_hidden_layer(size, accepted, capsys):
    assert Vorlan().addHiddenLayer(num_neurons=size) is accepted
    assert ("ERROR in Vorlan.addHiddenLayer: " in capsys.readouterr().out) is not accepted


def test_single_layer_takes_no_hidden_layer(capsys):
    network = Vorlan(architecture=" Single_Layer ", fx=True)
    assert network.architecture == "single_layer"
    assert network.addHiddenLayer(num_neurons=4) is False
    assert "ERROR in Vorlan.addHiddenLayer: " in capsys.readouterr().out


@pytest.mark.parametrize("fx, stored", [(True, True), (0, False), (2.5, True), ("no", True), (None, True)])
def test_constructor_keeps_normalised_arguments(fx, stored):
    network = Vorlan(architecture=None, fx=fx)
    assert (network.architecture, network.fx) == ("none", stored)


def test_predict_before_training_and_on_empty_input(capsys):
    network = Vorlan()
    assert network.predict(input_layer=[], decimal_places=8) == []
    assert capsys.readouterr().out == ""
    assert network.predict(input_layer=[4], decimal_places=8) == []
    assert capsys.readouterr().out == "ERROR in Vorlan.predict: the network has not been trained\n"


@pytest.mark.parametrize(
    "inputs, outputs, message",
    [
        ([1, 2, "a"], [1, 2, 3], "could not convert string to float"),
        ([1, 2, 3], [1, 2], "input_layer holds 3 samples and output_layer 2"),
        ([[[1, 2], [3]], [1]], [1, 2], "inhomogeneous"),
        ([None, 1], [1, 2], "None"),
        # A sample without numbers (an empty key list) is expected: False, no message.
        ([[], [1]], [1, 2], None),
        ([[1], [2]], [[3], []], None),
    ],
)
def test_train_reports_unusable_data_and_keeps_the_model(inputs, outputs, message, capsys):
    network = trained(input_layer=[1, 2], output_layer=[2, 4])
    assert network.train(input_layer=inputs, output_layer=outputs) is False
    out = capsys.readouterr().out
    if message is None:
        assert out == ""
    else:
        assert out.startswith("ERROR in Vorlan.train: ") and message in out
    assert network.predict(input_layer=[3], decimal_places=4) == [6.0]


def test_train_accepts_odd_options_and_empty_data(capsys):
    network = Vorlan()
    assert network.train(input_layer=[], output_layer=[]) is False  # nothing to learn
    assert network.train(input_layer=[0, 1, 2], output_layer=[1, 2, 3], interaction="x", activation_function=None,
                         bias="abc", learning_rate=None, stochastic_factor=[1]) is True
    assert capsys.readouterr().out == ""
    assert network.predict(input_layer=[5], decimal_places=4) == [6.0]


def test_decimal_places_round_half_to_even():
    network = trained(input_layer=[2], output_layer=[5], interaction=False)  # weight 2.5
    assert network.predict(input_layer=[1, 3], decimal_places=0) == [2.0, 8.0]
    assert network.predict(input_layer=[0.5], decimal_places=2.9) == [1.25]
    assert network.predict(input_layer=[0.5], decimal_places=1) == [1.2]
    assert network.predict(input_layer=[0.123], decimal_places="2") == [0.3075]  # not a number: 8 places


def test_memories_read_empty_until_set_and_never_raise():
    network = Vorlan()
    for name in MEMORIES:
        assert getattr(network, "_get_" + name) == []
    network._set_last_tensor = [[1, 2]]
    assert network._get_last_tensor == [[1, 2]]
    broken = Vorlan.__new__(Vorlan)  # no constructor ran
    assert [getattr(broken, "_get_" + name) for name in MEMORIES] == [[], [], []]


def test_save_and_load_keep_weights_layers_and_memories(tmp_path):
    network = trained(input_layer=[[0, 1], [1, 0], [2, 2], [3, 1]], output_layer=[[1, 0], [2, 1], [3, 5], [4, 2]],
                      architecture="multi_layer", fx=False, layers=(5,), activation_function="tanh")
    network._set_long_term_memory = [1, 2, (3, 4)]
    network._set_last_tensor = [np.float64(5.5)]
    network._set_middle_tensor = [torch.tensor([0.5, 1.5])]
    query = [[1, 1], [7, -2]]
    assert network.saveModel(model_path=str(tmp_path / "net")) is True
    assert os.listdir(tmp_path) == ["net.vorlan"]

    loaded = Vorlan(architecture="single_layer", fx=True)
    assert loaded.loadModel(model_path=tmp_path / "net.vorlan") is True
    assert loaded.predict(input_layer=query) == network.predict(input_layer=query)
    assert (loaded.architecture, loaded.fx) == ("multi_layer", False)
    assert loaded._get_long_term_memory == [1, 2, [3, 4]]
    assert loaded._get_last_tensor == [5.5]
    assert loaded._get_middle_tensor == [[0.5, 1.5]]
    # the declared layer came along: training again uses it, adding one still works
    assert loaded.addHiddenLayer(num_neurons=2) is True
    document = json.loads((tmp_path / "net.vorlan").read_text(encoding="utf-8"))
    assert document["hidden_layers"] == [5] and document["format"] == "vorlan-core-network"


def test_untrained_model_round_trip_and_default_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    network = Vorlan()
    assert network.saveModel() is True
    assert os.path.isfile(tmp_path / "model.vorlan")
    loaded = trained(input_layer=[1, 2], output_layer=[2, 4])
    loaded._set_last_tensor = [9]
    assert loaded.loadModel(model_path="  ") is True
    assert loaded._get_last_tensor == []
    assert loaded.predict(input_layer=[1]) == []


def _unsafe(path):
    class Payload:
        def __reduce__(self):
            return (open, (str(path.parent / "ran"), "w"))

    path.write_bytes(pickle.dumps(Payload()))


def _torch_file(path):
    torch.save({"weights": torch.ones(2)}, str(path))


def _damaged_weights(path):
    source = trained(input_layer=[1, 2], output_layer=[2, 4])
    source.saveModel(model_path=str(path))
    document = json.loads(path.read_text(encoding="utf-8"))
    document["model"]["weights"] = [[1.0, 2.0]]
    path.write_text(json.dumps(document), encoding="utf-8")


def _other_json(path):
    path.write_text(json.dumps({"weights": [[1.0]]}), encoding="utf-8")


@pytest.mark.parametrize("make, message", [
    (_unsafe, "codec can't decode"),
    (_torch_file, "codec can't decode"),
    (_damaged_weights, "unusable network model: weights do not fit the output shape"),
    (_other_json, "the file is not a Vorlan model"),
])
def test_load_refuses_files_that_are_not_models_and_keeps_the_state(make, message, tmp_path, capsys):
    path = tmp_path / "bad.vorlan"
    make(path)
    network = trained(input_layer=[1, 2], output_layer=[3, 5])
    network._set_middle_tensor = [7]
    capsys.readouterr()
    assert network.loadModel(model_path=str(path)) is False
    out = capsys.readouterr().out
    assert out.startswith("ERROR in Vorlan.loadModel: ") and message in out
    assert not (tmp_path / "ran").exists()
    assert network.predict(input_layer=[3], decimal_places=4) == [7.0]
    assert network._get_middle_tensor == [7]


def test_save_and_load_failures_report_false(tmp_path, capsys):
    network = Vorlan()
    assert network.loadModel(model_path=str(tmp_path / "missing")) is False
    assert network.saveModel(model_path=str(tmp_path / "no" / "such" / "folder")) is False
    network._set_last_tensor = [object()]
    assert network.saveModel(model_path=str(tmp_path / "m")) is False
    out = capsys.readouterr().out.splitlines()
    assert [line.split(":")[0] for line in out] == ["ERROR in Vorlan.loadModel", "ERROR in Vorlan.saveModel",
                                                    "ERROR in Vorlan.saveModel"]
    assert os.listdir(tmp_path) == []  # no half-written file stays behind
    assert network._get_last_tensor != []
