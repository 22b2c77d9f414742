"""Answering calls on several threads: what one call remembers of the sample
files it searched is seen by that call only, even while another call keeps
running (a streamed answer pausing between words lets other threads run)."""

import threading
import time

import pytest

from vorlan._tensors import VorlanTensors
from tests.tensors.conftest import save_trained_archive  # noqa: E402

pytestmark = pytest.mark.usefixtures("system_temp")

LONG_ANSWER = "one two three four five six seven eight nine ten eleven twelve"


def archive(folder, name, pairs):
    return save_trained_archive(folder / f"{name}.json", pairs, folder / f"{name}.vortensors")


def loaded(path):
    model = VorlanTensors()
    assert model.loadModel(model_path=path, progress=False)
    return model


def ask(model, prompt, **options):
    return model.inference(messages=[{"role": "user", "content": prompt}], **options)


def test_a_call_does_not_reuse_what_a_running_stream_left_of_another_archive(tmp_path, monkeypatch):
    # The same base name in two folders: both extract into the same folder.
    # The prompt's words have the same keys in both; the first has no sample
    # file for them, the second has.
    first = archive(tmp_path / "v1", "Xkit", [("alpha beta gamma delta epsilon zeta", "not this one")])
    second = archive(tmp_path / "v2", "Xkit", [("alpha beta gamma", "the answer of the second")])
    streamer = loaded(archive(tmp_path / "stream", "talker", [("tell me a long story", LONG_ANSWER)]))
    streamer.delay = 0.2

    started = threading.Event()
    real_sleep = time.sleep

    def sleep(seconds):
        started.set()
        real_sleep(seconds)

    monkeypatch.setattr(time, "sleep", sleep)
    words = []
    stream = threading.Thread(target=lambda: words.extend(ask(streamer, "tell me a long story", precision=1.0)))
    stream.start()
    try:
        assert started.wait(10)
        model = loaded(first)
        assert ask(model, "alpha beta gamma", stream=False, precision=1.0, force_result=False)["answer"] == ""
        model.close()
        model = loaded(second)
        assert ask(model, "alpha beta gamma", stream=False, precision=1.0, force_result=False)["answer"] == "the answer of the second"
        model.close()
        assert stream.is_alive()  # the stream ran all along
    finally:
        stream.join()
        streamer.close()
    assert words[-1]["answer"] == LONG_ANSWER


def test_two_threads_answer_as_one_after_the_other(tmp_path):
    words = "red green blue small large quick slow bright dark warm cold soft".split()
    pairs = [
        (f"{words[i]} {words[(i * 5 + 3) % 12]} {words[(i * 7 + 1) % 12]} {words[(i + 4) % 12]}", f"answer {i}")
        for i in range(12)
    ]
    paths = [archive(tmp_path / "left", "kit", pairs[:6]), archive(tmp_path / "right", "kit", pairs[6:])]
    prompts = [prompt for prompt, _ in pairs] + [" ".join(prompt.split()[:3]) for prompt, _ in pairs]
    prompts += [f"{words[i]} {words[-i]} unknown" for i in range(12)]

    def answers(model):
        return [
            ask(model, prompt, stream=False, precision=precision, force_result=False)["answer"]
            for prompt in prompts
            for precision in (1.0, 0.7, 0.4)
        ]

    models = [loaded(path) for path in paths]
    try:
        alone = [answers(model) for model in models]
        assert any(alone[0]) and any(alone[1])
        together = [None, None]
        for _ in range(3):
            threads = [threading.Thread(target=lambda i=i: together.__setitem__(i, answers(models[i]))) for i in (0, 1)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            assert together == alone
    finally:
        for model in models:
            model.close()
