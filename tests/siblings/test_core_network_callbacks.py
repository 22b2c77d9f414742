"""The core network reads the caller's samples as they stood at the call, even
when reading one sample runs code that empties the caller's list."""
import pytest

from vorlan._vorlan_ import Vorlan


class Emptying:
    """A sample whose conversion empties the list that holds it."""

    def __init__(self, holder, value):
        self.holder, self.value = holder, value

    def tolist(self):
        self.holder.clear()
        return self.value


def numbers(*values):
    # New float objects, so that emptying the list frees them.
    return [float(str(value)) for value in values]


def fitted():
    network = Vorlan()
    assert network.train(input_layer=[0.0, 1.0, 5.0, 2.0], output_layer=[1.0, 3.0, 11.0, 5.0]) is True
    return network


def test_training_samples_emptied_while_read():
    inputs = numbers(0, 5, 2)
    inputs.insert(1, Emptying(inputs, 1.0))
    network = Vorlan()
    assert network.train(input_layer=inputs, output_layer=[1.0, 3.0, 11.0, 5.0]) is True
    assert inputs == []
    probe = [0.5, 3.0, 4.0, 7.0]
    assert network.predict(input_layer=probe) == fitted().predict(input_layer=probe)


@pytest.mark.parametrize("position", [0, 1, 2])
def test_prediction_samples_emptied_while_read(position):
    network = fitted()
    inputs = numbers(0.5, 3.0)
    inputs.insert(position, Emptying(inputs, 4.0))
    expected = [0.5, 3.0]
    expected.insert(position, 4.0)
    assert network.predict(input_layer=inputs) == network.predict(input_layer=expected)
