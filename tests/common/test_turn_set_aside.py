"""The answering turn set aside during a wait inside an answer (a web request,
a lock of a file) and taken back afterwards: a signal handler that raises
while the turn is taken back reaches the main thread at once, also when the
turn is taken back in a destructor, which cannot throw; and nothing stays
held afterwards."""

import os
import signal
import threading
import time

import pytest

from tests.conftest import probe_module

probe = probe_module("_glue_probe")


class Instance:
    pass


class Interrupted(Exception):
    pass


def answer_on_another_thread():
    answered = []
    thread = threading.Thread(
        target=lambda: answered.append(probe.answer_setting_turn_aside(Instance(), lambda: None, True)))
    thread.start()
    thread.join(10)
    return answered


@pytest.mark.parametrize("explicitly", [True, False], ids=["take_back", "destructor"])
def test_a_signal_reaches_a_thread_taking_its_turn_back(explicitly):
    """Another answer keeps the turn while this one waits to take it back; a
    signal whose handler raises ends the wait within a slice (it waited until
    the turn came free, here after 5 s)."""
    def interrupted(signum, frame):
        raise Interrupted

    inside, leave = threading.Event(), threading.Event()
    holder = threading.Thread(target=probe.answer_keeping_turn, args=(Instance(), inside, leave))
    timers = []

    def during():
        holder.start()
        assert inside.wait(10)
        timers.extend([threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1)), threading.Timer(5, leave.set)])
        for timer in timers:
            timer.start()

    previous = signal.signal(signal.SIGUSR1, interrupted)
    started = time.monotonic()
    try:
        with pytest.raises(Interrupted):
            probe.answer_setting_turn_aside(Instance(), during, explicitly)
            for _ in range(1000):  # a destructor's error comes at the next check of signals
                pass
        elapsed = time.monotonic() - started
    finally:
        leave.set()
        holder.join(10)
        for timer in timers:
            timer.cancel()
        signal.signal(signal.SIGUSR1, previous)
    assert elapsed < 2
    assert not holder.is_alive()
    assert probe.answer_setting_turn_aside(Instance(), lambda: None, True) == "answered"
    assert answer_on_another_thread() == ["answered"]
