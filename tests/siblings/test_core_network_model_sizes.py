"""A model file's declared sizes must agree with the weights it holds: a
loader that trusted them would build inputs as wide as any number written
there before noticing the mismatch."""
import json

import pytest

from vorlan._vorlan_ import Vorlan


def saved(path, **options):
    network = Vorlan(fx=options.pop("fx", True))
    for size in options.pop("layers", ()):
        network.addHiddenLayer(num_neurons=size)
    assert network.train(input_layer=[[1, 2], [2, 0], [0, 3], [4, 4]], output_layer=[1, 2, 3, 4], **options)
    assert network.saveModel(model_path=str(path)) is True
    return json.loads(path.read_text(encoding="utf-8"))


@pytest.mark.parametrize(
    "options, edit, message",
    [
        ({}, lambda model: model.update(input_width=2**62), "weights do not fit the input width"),
        ({"interaction": False}, lambda model: model.update(input_width=2**40), "rows do not pair with the weights"),
        ({"layers": (3,), "fx": True}, lambda model: model.update(fx=False), "weights do not fit the input width"),
        ({}, lambda model: model.update(output_shape=[2**62, 4], weights=[[], [], []]),
         "weights do not fit the output shape"),
    ],
)
def test_declared_sizes_that_the_weights_contradict_are_refused(tmp_path, capsys, options, edit, message):
    path = tmp_path / "net.vorlan"
    document = saved(path, **options)
    edit(document["model"])
    path.write_text(json.dumps(document), encoding="utf-8")
    network = Vorlan()
    network._set_last_tensor = [7]
    capsys.readouterr()
    assert network.loadModel(model_path=str(path)) is False
    out = capsys.readouterr().out
    assert out.startswith("ERROR in Vorlan.loadModel: unusable network model: ") and message in out
    assert network._get_last_tensor == [7]
