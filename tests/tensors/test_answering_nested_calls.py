"""Calls made by code that runs inside another kit call of the same thread (a
signal handler, a finalizer): while an answer walks the archives of its
folder, while the process's first answer runs, and Ctrl-C during that walk.
An answer is right, or refused with one report; nothing waits for its own
thread; the temporary folder is empty at the end. Each case runs in a child
process with a time limit and a temporary folder of its own."""

import json
import re

import pytest

from tests.tensors.conftest import save_trained_archive
from tests.tensors.test_answering_handlers import child_run

# Three archives of one folder with disjoint pairs: a question that only c
# holds makes an answer on a load b, then c.
PAIRS = {"a": ("where is the old river", "the old river runs north"),
         "b": ("where is the quiet garden", "the quiet garden lies east"),
         "c": ("where is the tall bridge", "the tall bridge spans west")}
# What a refused call reports: the thread's answer under way, or the load of
# another archive that the answer is making; and what was not done.
REFUSAL = re.compile(r"ERROR in VorlanTensors\.(inference|loadModel): "
                     r"This thread is (answering with|loading) the instance already: not (answered|loaded)\.")


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """The folder of a, b and c, and a lone archive elsewhere that holds a's
    pair under another name (its own extraction folder, its own files)."""
    root = tmp_path_factory.mktemp("nested")
    for name, pair in PAIRS.items():
        save_trained_archive(root / f"{name}.json", [pair], root / "models" / f"{name}.vortensors")
    save_trained_archive(root / "lone.json", [PAIRS["a"]], root / "lone" / "lone.vortensors")
    return str(root / "models"), PAIRS


# The child's prelude: the folder, the pairs, a loaded instance, a question,
# and a hook that runs `action` at the n-th call the kit makes into Python
# code (a call whose caller is the frame of `question`, which asked the kit),
# once.
PRELUDE = """
import gc, json, os, signal, sys, tempfile
from vorlan._tensors import VorlanTensors

models, pairs = sys.argv[1], json.loads(sys.argv[2])
lone = os.path.join(os.path.dirname(models), "lone", "lone.vortensors")

def loaded(path=os.path.join(models, "a.vortensors")):
    model = VorlanTensors()
    assert model.loadModel(model_path=path, progress=False)
    return model

def question(model, name, how="inference", **options):
    messages = [{"role": "user", "content": pairs[name][0]}]
    if how == "predict":
        given = model.predict(messages=messages, stream=False, **options)
    elif how == "streamed":
        given = model.inference(messages=messages, stream=True, **options)
    else:
        given = model.inference(messages=messages, stream=False, **options)
    # A refused call gives the record itself, also for a stream.
    return given["answer"] if isinstance(given, dict) else list(given)[-1]["answer"]

def kit_call(frame, event):
    return event == "call" and frame.f_back is not None and frame.f_back.f_code is question.__code__

def at_kit_call(n, action):
    # Runs `action` at the n-th call the kit makes into Python code; tells
    # whether it ran.
    state = {"calls": 0, "ran": False}
    def hook(frame, event, argument):
        if kit_call(frame, event):
            state["calls"] += 1
            if state["calls"] == n:
                sys.setprofile(None)
                state["ran"] = True
                action()
    sys.setprofile(hook)
    return state

def leftovers():
    return sorted(os.listdir(tempfile.gettempdir()))

def report(**values):
    print(json.dumps(values), flush=True)
"""

# The main thread asks an instance on a the question only c holds, and the
# handler (SIGUSR1, raised at the n-th call of the kit into Python code, for
# every n from `start` in steps of `step` while the walk still reaches it)
# asks the same instance a's question in one of three ways, or closes it; or
# a finalizer that asks it is collected there; or the handler loads a into
# it, after a close or not.
HANDLER_IN_THE_WALK = PRELUDE + """
action, force_result, start, step = sys.argv[5], sys.argv[6] == "True", int(sys.argv[7]), int(sys.argv[8])
rounds = []
n = start

class AsksWhenCollected:
    def __init__(self, asking):
        self.cycle, self.asking = self, asking
    def __del__(self):
        self.asking()

while True:
    model, handled = loaded(), []
    how = ("inference", "streamed", "predict")[len(rounds) % 3]

    def nested():
        if action.startswith("closes"):
            handled.append(model.close())
        if action.endswith("loads"):
            handled.append(model.loadModel(model_path=os.path.join(models, "a.vortensors"), progress=False))
        if action.endswith("asks"):
            handled.append(question(model, "a", how))

    def collected():
        AsksWhenCollected(nested)
        gc.collect()

    signal.signal(signal.SIGUSR1, lambda signum, frame: nested())
    state = at_kit_call(n, collected if action == "a finalizer asks" else lambda: signal.raise_signal(signal.SIGUSR1))
    main = question(model, "c", force_result=force_result)
    sys.setprofile(None)
    after = question(model, "c", force_result=force_result)
    closed = model.close()
    if not state["ran"]:
        break
    rounds.append({"handled": handled, "main": main, "after": after, "closed": closed, "left": leftovers()})
    n += step
report(rounds=rounds)
"""


@pytest.mark.parametrize("action, force_result", [
    ("asks", True), ("asks", False), ("closes", True), ("closes", False), ("a finalizer asks", True),
    ("loads", True), ("closes and reloads", False)])
def test_a_handler_at_each_point_of_a_three_archive_walk(folder, tmp_path, action, force_result):
    """Asked: the handler's call is refused with one ERROR line (the answer
    it interrupted is under way) and gives ''; before, it got one of c's
    answers at most points, and the interrupted answer was b's at some.
    Closing (the shutdown pattern without the exit): the interrupted answer
    is c's or '' (closed), and the close after it removes every folder; before,
    a close that landed inside the walk's load of b left b's folder marked
    for a token no instance held, and the answer was a forced one of b's.
    A finalizer that asks is refused as a handler is; so is a handler's
    load (before, the instance was left with one archive's path and
    another's folder, or the interrupted answer went on from the archive
    the handler loaded and gave b's answer), also right after a close.
    Every fifth point of the walk is tried, and the other points run the
    other cases of the table."""
    start = {("asks", True): 1, ("asks", False): 2, ("closes", True): 3, ("closes", False): 4,
             ("a finalizer asks", True): 5, ("loads", True): 3, ("closes and reloads", False): 1}[action, force_result]
    child = child_run(HANDLER_IN_THE_WALK, folder, tmp_path / "temporary",
                      [action, str(force_result), str(start), "5"], limit=240)
    assert child.returncode == 0, child.stderr
    [report] = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]
    rounds = report["rounds"]
    assert len(rounds) > 100
    answer_c = PAIRS["c"][1]
    for each in rounds:
        assert each["closed"] is True and each["left"] == [], each
    errors = [line for line in child.stdout.splitlines() if line.startswith("ERROR")]
    refusals = [line for line in errors if REFUSAL.fullmatch(line)]
    if action.endswith("asks"):
        assert all(each["handled"] == [""] for each in rounds), [each for each in rounds if each["handled"] != [""]][:3]
        assert all(each["main"] == answer_c and each["after"] == answer_c for each in rounds)
        # One report for each refused call, whatever its retries would be.
        assert errors == refusals and len(refusals) == len(rounds), errors[:3]
    elif action == "loads":
        assert all(each["handled"] == [False] for each in rounds)
        assert all(each["main"] == answer_c and each["after"] == answer_c for each in rounds)
        assert errors == refusals and len(refusals) == len(rounds), errors[:3]
    else:
        # A close makes the answer's reads of the folders it removed fail (their reports).
        handled = [True] if action == "closes" else [True, False]
        assert all(each["handled"] == handled for each in rounds)
        assert all(each["main"] in (answer_c, "") and each["after"] in (answer_c, "") for each in rounds), \
            [each for each in rounds if each["main"] not in (answer_c, "")][:3]
        assert {each["main"] for each in rounds} == {answer_c, ""}
        assert len(refusals) == (len(rounds) if action == "closes and reloads" else 0)


# The process's first answer: a hook runs at every call the kit makes into
# Python code, and there a signal's handler asks another instance (which
# answers from an archive of its own), or a finalizer that asks it is
# collected. The first answer builds nothing that such a call would wait for.
NESTED_IN_THE_FIRST_ANSWER = PRELUDE + """
kind = sys.argv[5]
mine, other = loaded(), loaded(lone)
nested, busy = [], [False]

class AsksWhenCollected:
    def __init__(self):
        self.cycle = self
    def __del__(self):
        nested.append(question(other, "a"))

def nested_call():
    if busy[0]:
        return
    busy[0] = True
    try:
        if kind == "a signal handler":
            signal.raise_signal(signal.SIGUSR1)
        else:
            AsksWhenCollected()
            gc.collect()
    finally:
        busy[0] = False

signal.signal(signal.SIGUSR1, lambda signum, frame: nested.append(question(other, "a")))
def hook(frame, event, argument):
    if kit_call(frame, event):
        nested_call()
sys.setprofile(hook)
main = question(mine, "a")
sys.setprofile(None)
report(main=main, nested=sorted(set(nested)), count=len(nested), closed=[mine.close(), other.close()],
       left=leftovers())
"""


@pytest.mark.parametrize("kind", ["a signal handler", "a finalizer"])
def test_a_nested_call_during_the_first_answer_of_the_process(folder, tmp_path, kind):
    """Before, the handler or finalizer that asked a model inside the first
    answer's making of the preposition table waited for that making, by its
    own thread, for ever."""
    child = child_run(NESTED_IN_THE_FIRST_ANSWER, folder, tmp_path / "temporary", [kind], limit=60)
    assert child.returncode == 0, child.stderr
    assert "ERROR" not in child.stdout, child.stdout
    [report] = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]
    assert report.pop("count") > 10
    assert report == {"main": PAIRS["a"][1], "nested": [PAIRS["a"][1]], "closed": [True, True], "left": []}


# Ctrl-C (SIGALRM's handler raises KeyboardInterrupt) 0.2 to 8 ms into an
# answer that walks from a to c, at seeded random moments; after each, the
# same instance answers again and closes.
INTERRUPTED_WALKS = PRELUDE + """
import random
draw = random.Random(int(sys.argv[5]))
signal.signal(signal.SIGALRM, signal.default_int_handler)
counts = {"interrupted": 0, "answered": 0, "wrong": 0, "close failed": 0}
for round in range(int(sys.argv[6])):
    model = loaded()
    try:
        signal.setitimer(signal.ITIMER_REAL, draw.uniform(0.0002, 0.008))
        question(model, "c")
        signal.setitimer(signal.ITIMER_REAL, 0)
        counts["answered"] += 1
    except KeyboardInterrupt:
        counts["interrupted"] += 1
    counts["wrong"] += question(model, "c") != pairs["c"][1]
    counts["close failed"] += model.close() is not True
report(counts=counts, left=leftovers())
"""


def test_ctrl_c_at_random_points_of_the_walk_leaves_nothing(folder, tmp_path):
    """Before, an interrupt that landed just after an unpacking's staging
    folder was made, before the kit had its name, left that folder empty in
    the temporary folder (1 to 21 in 300 answers), where only another process
    would remove it."""
    # An interrupt that lands in a finalizer of the host's (a tar stream's) is
    # reported by the interpreter and lost there: that answer goes on.
    child = child_run(INTERRUPTED_WALKS, folder, tmp_path / "temporary", ["35", "500"], limit=240,
                      ignored_interrupts=True)
    assert child.returncode == 0, child.stderr
    [report] = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]
    counts = report["counts"]
    assert counts["interrupted"] > 400
    assert counts["wrong"] == 0 and counts["close failed"] == 0
    assert report["left"] == []


# The main thread's instance answers c's question from a (its answer opens
# a's, b's and c's database files); at its k-th open, for every k, the
# handler asks another instance of the same folder b's question: one still
# on a, or one moved to c first. Each handler call's answer and report lines.
HANDLER_ASKS_ANOTHER_INSTANCE_AT_EACH_OPEN = PRELUDE + """
import contextlib, io, lmdb
moved, force_result = sys.argv[5] == "moved to c", sys.argv[6] == "True"
real_open, rounds, k = lmdb.open, [], 1
while True:
    mine, other, handled, opened = loaded(), loaded(), [], [0]
    if moved:
        question(other, "c")

    def on_signal(signum, frame):
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            given = question(other, "b", force_result=force_result)
        handled.append([given, printed.getvalue().splitlines()])

    def opening(path, *arguments, **keywords):
        opened[0] += 1
        if opened[0] == k:
            signal.raise_signal(signal.SIGUSR1)
        return real_open(path, *arguments, **keywords)

    signal.signal(signal.SIGUSR1, on_signal)
    lmdb.open = opening
    main = question(mine, "c")
    lmdb.open = real_open
    closed = [mine.close(), other.close()]
    if not handled:
        break
    rounds.append({"handled": handled[0], "main": main, "closed": closed, "left": leftovers()})
    k += 1
report(rounds=rounds)
"""


@pytest.mark.parametrize("moved", ["on a", "moved to c"])
@pytest.mark.parametrize("force_result", [True, False])
def test_a_handler_asks_another_instance_whose_files_its_thread_holds(folder, tmp_path, moved, force_result):
    """The other instance's answer needs a file that the handler's own thread
    is opening: the call ends there with '' and the one report of the step
    that met it. Before, the answer went on without that file: with
    force_result, c's answer to b's question, and 22 to 172 ERROR lines."""
    child = child_run(HANDLER_ASKS_ANOTHER_INSTANCE_AT_EACH_OPEN, folder, tmp_path / "temporary",
                      [moved, str(force_result)], limit=120)
    assert child.returncode == 0, child.stderr
    [report] = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]
    rounds = report["rounds"]
    assert len(rounds) >= 4
    held = "already held by this thread in another way"
    assert any(each["handled"][0] == "" for each in rounds)
    for each in rounds:
        given, lines = each["handled"]
        assert (given, len(lines)) in ((PAIRS["b"][1], 0), ("", 1)), (given, lines)
        assert all(held in line for line in lines), lines
        # The last close removes every folder.
        assert each["main"] == PAIRS["c"][1] and each["closed"][-1] is True and each["left"] == [], each


# A finalizer that loads a into the main thread's instance (and leaves
# another like it) is collected at every collection of the main answer's
# walk from a to c: the collector runs at every allocation (threshold 1),
# also between the answer's decision to load b and that load itself.
FINALIZER_LOADS_AT_EVERY_COLLECTION = PRELUDE + """
import contextlib, io
model, loads, armed = loaded(), [], [False]

class LoadsWhenCollected:
    def __init__(self):
        self.cycle = self
    def __del__(self):
        if armed[0]:
            armed[0] = False
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                loads.append([model.loadModel(model_path=os.path.join(models, "a.vortensors"), progress=False),
                              printed.getvalue().splitlines()])
            armed[0] = True
        LoadsWhenCollected()

LoadsWhenCollected()
printed = io.StringIO()
with contextlib.redirect_stdout(printed):
    armed[0] = True
    gc.set_threshold(1, 1000, 1000)
    main = question(model, "c")
    gc.set_threshold(700, 10, 10)
    armed[0] = False
report(main=main, main_lines=printed.getvalue().splitlines(), loads=loads, closed=model.close())
gc.collect()
report(left=leftovers())
"""


def test_a_finalizer_that_loads_at_every_collection_of_a_walk(folder, tmp_path):
    """Every load the finalizer asks for inside the answer is refused with one
    report, and the answer's own loads go through: before this rule, the
    finalizer's loads went through and moved the instance; and once it came,
    a load asked
    between the answer's decision to load the next archive and that load took
    its place, the answer's own load was refused, and c's question got a's
    answer."""
    child = child_run(FINALIZER_LOADS_AT_EVERY_COLLECTION, folder, tmp_path / "temporary", [], limit=120)
    assert child.returncode == 0, child.stderr
    first, last = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]
    assert first["main"] == PAIRS["c"][1] and first["main_lines"] == []
    assert len(first["loads"]) > 10
    # Refused, but for a load collected as the call begins or ends, outside its answer.
    refused = [lines for given, lines in first["loads"] if given is False]
    assert all(len(lines) == 1 and REFUSAL.fullmatch(lines[0]) for lines in refused)
    assert [load for load in first["loads"] if load[0] is not False] in ([], [[True, []]], [[True, []]] * 2)
    assert first["closed"] is True and last == {"left": []}
