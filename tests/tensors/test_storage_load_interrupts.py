"""An interrupt or exit request raised while loadModel falls back reaches the caller."""

import pytest


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupt_while_load_model_falls_back_reaches_the_caller(network, tmp_path, interrupt):
    from vorlan._tensors import VorlanTensors

    class Refusing(VorlanTensors):
        armed = False

        def __setattr__(self, name, value):
            if self.armed and name == "_VorlanTensors__model_path":
                raise ValueError("refused")  # the load fails
            if self.armed and name == "_VorlanTensors__loaded_model" and value is False:
                raise interrupt  # while its fallback runs
            super().__setattr__(name, value)

    model = Refusing(show_errors=False)
    model.armed = True
    path = tmp_path / "model.vortensors"
    path.write_bytes(b"not an archive")
    with pytest.raises(interrupt):
        model.loadModel(str(path), progress=False)
