"""An interrupt or exit request raised while an error is reported reaches the caller."""

import builtins

import pytest

P = "_VorlanTensors"


def failing(*args, **kwargs):
    raise ValueError("broken step")


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("where", ["print", "traceback"])
def test_interrupt_while_reporting_reaches_the_caller(model, monkeypatch, interrupt, where):
    setattr(model, P + "__remove_special_characters", failing)  # makes __normalize_text fail
    setattr(model, P + "__display_error_point", True)
    printed = []

    def raise_interrupt(*args, **kwargs):
        raise interrupt

    if where == "print":
        monkeypatch.setattr(builtins, "print", raise_interrupt)
    else:
        monkeypatch.setattr(builtins, "print", lambda *args, **kwargs: printed.append(args))
        setattr(model, P + "__print_exc", raise_interrupt)
    with pytest.raises(interrupt):
        getattr(model, P + "__normalize_text")(text="Olá")
    assert len(printed) == (1 if where == "traceback" else 0)


def test_ordinary_failure_while_reporting_still_gives_the_fallback(model, monkeypatch):
    setattr(model, P + "__remove_special_characters", failing)
    monkeypatch.setattr(builtins, "print", failing)
    assert getattr(model, P + "__normalize_text")(text=" Olá ") == "olá"
