"""A streamed answer among threads that keep asking: the instance's lock and
the process's answering turn go to the threads in the order they asked, so
the stream, taking them back after each pause between words, waits only for
the answers ahead of it; and Ctrl-C reaches a main thread that waits to take
them back, while the other threads go on answering."""

import json
import os
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from vorlan._tensors import VorlanTensors
from tests.tensors.conftest import save_trained_archive  # noqa: E402

SUBJECTS = "river teacher garden window market bridge station village forest harbour".split()
STORY_PROMPT = "tell me the whole long story of the lighthouse keeper"
STORY = " ".join(f"{SUBJECTS[index % 10]}{index}" for index in range(40))


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """An archive alone in its folder: 30 stored questions, and one whose
    answer has 40 words; extraction folders go below the module's folder."""
    root = tmp_path_factory.mktemp("turns")
    pairs = [(f"where is the {quality} {subject}", f"the {quality} {subject} stands over there")
             for subject in SUBJECTS for quality in ("old", "quiet", "famous")]
    archive = save_trained_archive(root / "pairs.json", pairs + [(STORY_PROMPT, STORY)],
                                   root / "model" / "turns.vortensors")
    return archive, pairs


def loaded(path):
    model = VorlanTensors()
    assert model.loadModel(model_path=path, progress=False)
    return model


def story_seconds(model):
    started = time.perf_counter()
    items = list(model.inference(messages=[{"role": "user", "content": STORY_PROMPT}]))
    elapsed = time.perf_counter() - started
    assert items[-1]["answer"] == STORY
    return elapsed


def story_among(streamer, models, pairs):
    """The story's seconds while a thread for each of `models` keeps asking
    it stored questions; every answer is checked."""
    stop, wrong, asked = threading.Event(), [], [0] * len(models)
    ready = threading.Barrier(len(models) + 1)

    def keep_asking(index):
        ready.wait()
        while not stop.is_set():
            question, answer = pairs[(index * 7 + asked[index]) % len(pairs)]
            given = models[index].inference(messages=[{"role": "user", "content": question}], stream=False)
            wrong.extend([question] if given["answer"] != answer else [])
            asked[index] += 1

    workers = [threading.Thread(target=keep_asking, args=(index,), daemon=True) for index in range(len(models))]
    for worker in workers:
        worker.start()
    try:
        ready.wait()
        return story_seconds(streamer)
    finally:
        stop.set()
        for worker in workers:
            worker.join(30)
        assert not any(worker.is_alive() for worker in workers)
        assert not wrong and all(asked)


@pytest.mark.parametrize("arrangement", ["the same instance", "instances of their own"])
def test_a_stream_waits_only_for_the_answers_ahead_of_it(trained, arrangement):
    """The streamed answer (stream and force_result on, as by default) takes
    about its time alone while 1, 2 or 4 other threads keep asking stored
    questions; taken by whichever thread got there first (most often the one
    that had just given them up), it took 3 to 10 times as long, mostly with
    one other thread. The bound leaves room for a busy two-core machine."""
    archive, pairs = trained
    streamer = loaded(archive)
    models = [streamer] * 4 if arrangement == "the same instance" else [loaded(archive) for _ in range(4)]
    try:
        alone = min(story_seconds(streamer) for _ in range(2))
        among = {others: story_among(streamer, models[:others], pairs) for others in (1, 2, 4)}
    finally:
        for model in {id(model): model for model in models + [streamer]}.values():
            model.close()
    assert max(among.values()) < 3 * alone, (among, alone)


# The child's main thread streams the 40-word answer, each word followed by a
# pause (20 ms), while HAMMERS threads keep asking stored questions of the
# same instance or of instances of their own. In the stream's first pause one
# more thread asks the stream's instance (or, on an instance of its own, just
# holds the answering turn) and stays inside its answer until the interrupt:
# the stream then waits to take them back, or (`moment` "in the pause") first
# sleeps on. The child reports "ready", then "interrupted <monotonic time>"
# when KeyboardInterrupt reaches the stream, and at last what every thread did.
CHILD = """
import json, sys, threading, time
from vorlan._tensors import VorlanTensors

archive, arrangement, moment = sys.argv[1], sys.argv[2], sys.argv[3]
pairs = json.loads(sys.argv[4])
story_prompt = sys.argv[5]
HAMMERS = 3

def loaded():
    model = VorlanTensors()
    assert model.loadModel(model_path=archive, progress=False)
    return model

def ask(model, question):
    return model.inference(messages=[{"role": "user", "content": question}], stream=False)["answer"]

streamer = loaded()
streamer.delay = 0.02
own = arrangement == "instances of their own"
models = [loaded() if own else streamer for _ in range(HAMMERS + 1)]
stop, leave, inside = threading.Event(), threading.Event(), threading.Event()
wrong, asked, held = [], [0] * HAMMERS, []

def keep_asking(index):
    while not stop.is_set():
        question, answer = pairs[(index * 5 + asked[index]) % len(pairs)]
        if ask(models[index], question) != answer:
            wrong.append(question)
        asked[index] += 1

hammers = [threading.Thread(target=keep_asking, args=(index,)) for index in range(HAMMERS)]
holder = threading.Thread(target=lambda: held.append(ask(models[HAMMERS], pairs[0][0])))
real_shift = getattr(models[HAMMERS], "_VorlanTensors__k_v_shift")

def shift_that_waits(query):
    if threading.current_thread() is holder and not inside.is_set():
        inside.set()
        leave.wait(60)
    return real_shift(query=query)

setattr(models[HAMMERS], "_VorlanTensors__k_v_shift", shift_that_waits)
real_sleep = time.sleep

def pause(seconds):
    real_sleep(seconds)
    if threading.current_thread() is threading.main_thread() and not inside.is_set():
        holder.start()
        assert inside.wait(30)
        print("ready", flush=True)
        if moment == "in the pause":
            real_sleep(30)

time.sleep = pause
for hammer in hammers:
    hammer.start()
try:
    streamer.inference(messages=[{"role": "user", "content": story_prompt}])
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
time.sleep = real_sleep
leave.set()
counted = list(asked)
real_sleep(0.5)
own_answer = ask(streamer, pairs[1][0]) == pairs[1][1]
stop.set()
for thread in hammers + [holder]:
    thread.join(30)
print(json.dumps({
    "wrong": wrong,
    "asked after": [after - before for before, after in zip(counted, asked)],
    "held": held == [pairs[0][1]],
    "own answer": own_answer,
    "alive": [thread.is_alive() for thread in hammers + [holder]],
}), flush=True)
"""


def line_within(process, seconds):
    """The child's next line of output, or '' when none comes in time."""
    ready, _, _ = select.select([process.stdout], [], [], seconds)
    return process.stdout.readline().strip() if ready else ""


def interrupted_child(script, arguments, wait):
    """Starts `script` in a child process, sends it SIGINT `wait` seconds
    after it reports "ready", and returns the child and the seconds from the
    signal to its "interrupted <monotonic time>" line. The caller kills it
    when it still runs."""
    child = subprocess.Popen(
        [sys.executable, "-P", "-c", textwrap.dedent(script), *arguments],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    try:
        assert line_within(child, 60) == "ready"
        time.sleep(wait)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        outcome = line_within(child, 10).split()
        assert outcome[:1] == ["interrupted"], f"no KeyboardInterrupt within 10 s: {outcome}"
    except BaseException:
        child.kill()
        child.communicate()
        raise
    return child, float(outcome[1]) - sent


@pytest.mark.parametrize("moment", ["taking back", "in the pause"])
@pytest.mark.parametrize("arrangement", ["the same instance", "instances of their own"])
def test_ctrl_c_reaches_a_stream_waiting_for_its_turn(trained, arrangement, moment):
    """SIGINT to a child whose main thread streams an answer while other
    threads ask: KeyboardInterrupt reaches it within about a second, also
    while it waits to take back its instance or the turn after a pause, or
    sleeps in the pause while another answer holds them (it waited until
    they came free, here never). The other threads then answer on,
    correctly, and nothing stays held: the interrupted thread answers again,
    and every thread ends."""
    archive, pairs = trained
    arguments = [archive, arrangement, moment, json.dumps(pairs), STORY_PROMPT]
    child = None
    try:
        child, delay = interrupted_child(CHILD, arguments, 0.3)
        assert delay < 1.5
        report = json.loads(line_within(child, 60) or "{}")
        assert report.pop("wrong", None) == [] and not any(report.pop("alive", [True]))
        assert all(report.pop("asked after", [0])), "the other threads answered no more"
        assert report == {"held": True, "own answer": True}
        assert child.wait(30) == 0
    finally:
        if child and child.poll() is None:
            child.kill()
    _, errors = child.communicate()
    assert "Traceback" not in errors, errors


# The child's main thread streams the 40-word answer whole (force_result),
# 50 ms a pause (2 s in all), with SIGINT blocked in it, so that the signal
# lands in another thread, which only notes it: no Python code runs in the
# main thread meanwhile (the pause is the host's own sleep), so nothing but
# the stream itself can see the signal, between words. The child reports
# "ready" as it starts, then "interrupted <monotonic time>".
SIGNAL_ELSEWHERE = """
import signal, sys, threading, time
from vorlan._tensors import VorlanTensors

streamer = VorlanTensors()
assert streamer.loadModel(model_path=sys.argv[1], progress=False)
streamer.delay = 0.05
idle = threading.Thread(target=threading.Event().wait, args=(30,), daemon=True)
idle.start()
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
print("ready", flush=True)
try:
    streamer.inference(messages=[{"role": "user", "content": sys.argv[2]}])
    print("finished", time.monotonic(), flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


def test_ctrl_c_that_another_thread_receives_reaches_the_stream_between_words(trained):
    """A signal the kernel hands to another thread is seen by the stream at
    its next word, not only once the whole answer is made."""
    archive, _ = trained
    child = None
    try:
        child, delay = interrupted_child(SIGNAL_ELSEWHERE, [archive, STORY_PROMPT], 0.5)
        assert delay < 1.0
    finally:
        if child:
            if child.poll() is None:
                child.kill()
            child.communicate()
