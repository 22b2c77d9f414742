"""The core network against callers that change their data while it is read,
samples without numbers, damaged model files and interrupts."""
import json
import time

import pytest
import torch  # noqa: F401  (imported before any timing)

from vorlan._vorlan_ import Vorlan


def test_sample_without_numbers_gives_false_silently(capsys):
    network = Vorlan()
    assert network.train(input_layer=[[], [1, 2]], output_layer=[[1], [2]]) is False
    assert network.train(input_layer=[[1, 2], [3, 4]], output_layer=[[1], []]) is False
    assert capsys.readouterr().out == ""


# Run apart: reading freed memory would end the interpreter, not the test.
EMPTIED_BY_A_SAMPLE = """
from vorlan._vorlan_ import Vorlan

class Emptying:
    def __init__(self, owner, value):
        self.owner, self.value = owner, value
    def tolist(self):
        self.owner.clear()
        return [self.value, 1.0]

for method in ("train", "predict"):
    data = []
    data.extend(Emptying(data, float(i)) for i in range(200))
    network = Vorlan()
    assert network.train(input_layer=[[0.0, 1.0], [1.0, 1.0]], output_layer=[1.0, 2.0]) is True
    if method == "train":
        assert network.train(input_layer=data, output_layer=[[float(i)] for i in range(200)]) is True
    else:
        assert len(network.predict(input_layer=data)) == 200
print("whole")
"""

GROWN_BY_A_PRODUCER = """
import sys, threading
from vorlan._vorlan_ import Vorlan

sys.setswitchinterval(1e-6)  # the producer runs between the samples' tolist calls

class Slow:
    def tolist(self):
        return [1.0, 2.0]

data = [Slow() for _ in range(300)]
stop = threading.Event()

def produce():
    while not stop.is_set():
        data.extend([Slow() for _ in range(100)])
        if len(data) > 3000:
            del data[300:]

network = Vorlan()
assert network.train(input_layer=[[0.0, 1.0], [1.0, 1.0]], output_layer=[1.0, 2.0]) is True
producer = threading.Thread(target=produce)
producer.start()
try:
    for _ in range(5):
        assert len(network.predict(input_layer=data)) >= 300
finally:
    stop.set()
    producer.join()
print("whole")
"""


@pytest.mark.parametrize("code", [EMPTIED_BY_A_SAMPLE, GROWN_BY_A_PRODUCER], ids=["emptied", "producer"])
def test_caller_list_changed_while_read(run_python, code):
    done = run_python(code)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "whole"


def model_file(path, input_width, weights, hidden_weights=(), hidden_biases=(), method="pseudo-inverse", rows=()):
    document = {
        "format": "vorlan-core-network", "version": 1, "architecture": "multi_layer", "fx": True,
        "hidden_layers": [len(b) for b in hidden_biases],
        "model": {"method": method, "activation_function": "linear", "fx": True, "input_width": input_width,
                  "output_shape": [], "hidden_weights": list(hidden_weights), "hidden_biases": list(hidden_biases),
                  "weights": weights, "rows": list(rows)},
        "memory": {},
    }
    path.write_text(json.dumps(document))
    return str(path)


@pytest.mark.parametrize(
    "input_width, weights, hidden_weights, hidden_biases, method, rows",
    [
        (10**9, [[1.0], [0.0]], (), (), "pseudo-inverse", ()),
        (3, [[1.0], [0.0]], (), (), "pseudo-inverse", ()),
        # with fx the raw inputs sit beside the hidden features: 1 + 1 + bias rows
        (1, [[1.0], [0.0]], ([[1.0]],), ([0.0],), "pseudo-inverse", ()),
        (10**9, [[1.0]], (), (), "division", ([1.0],)),
    ],
)
def test_model_file_is_checked_against_its_own_arrays(tmp_path, capsys, input_width, weights, hidden_weights,
                                                      hidden_biases, method, rows):
    path = model_file(tmp_path / "m.vorlan", input_width, weights, hidden_weights, hidden_biases, method, rows)
    assert len(open(path).read()) < 400
    started = time.perf_counter()
    assert Vorlan().loadModel(model_path=path) is False
    assert time.perf_counter() - started < 1.0
    assert "ERROR in Vorlan.loadModel: unusable network model" in capsys.readouterr().out


def test_consistent_model_file_loads(tmp_path):
    path = model_file(tmp_path / "m.vorlan", 1, [[1.0], [1.0], [0.5]], ([[2.0]],), ([0.0],))
    network = Vorlan()
    assert network.loadModel(model_path=path) is True
    assert network.predict(input_layer=[2.0], decimal_places=4) == [6.5]  # 2 + 2*2 + 0.5


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupt_in_a_probe_reaches_the_caller(interrupt):
    class Interrupting:
        @property
        def tolist(self):
            raise interrupt

    network = Vorlan()
    assert network.train(input_layer=[1, 2], output_layer=[2, 4]) is True
    with pytest.raises(interrupt):
        network.predict(input_layer=[Interrupting()])
    with pytest.raises(interrupt):
        network.train(input_layer=[Interrupting(), [1]], output_layer=[1, 2])
