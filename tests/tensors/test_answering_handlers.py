"""Signal handlers that use the kit while their thread waits inside it: for an
instance another thread holds, for the answering turn, or under a folder's
lock that the thread itself holds. A handler must not wait behind its own
thread's place: each case ran for ever before (killed by the time limit).
Every case runs in a child process with a time limit, and reports what each
call gave."""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

from tests.tensors.conftest import save_trained_archive  # noqa: E402

SUBJECTS = "river teacher garden window market bridge".split()
STORY_PROMPT = "tell me the whole long story of the lighthouse keeper"
STORY = " ".join(f"{SUBJECTS[index % 6]}{index}" for index in range(12))


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    root = tmp_path_factory.mktemp("handlers")
    pairs = [(f"where is the {quality} {subject}", f"the {quality} {subject} stands over there")
             for subject in SUBJECTS for quality in ("old", "quiet")]
    archive = save_trained_archive(root / "pairs.json", pairs + [(STORY_PROMPT, STORY)],
                                   root / "model" / "handlers.vortensors")
    return archive, pairs


# Shared by the children: the archive, the pairs, a loaded instance, a stored
# question's answer, and an instance whose next call of `method` from a thread
# other than the main one holds the instance (or its answer, the turn) until
# `leave` is set. The report is one JSON line.
PRELUDE = """
import json, os, signal, sys, tempfile, threading, time
from vorlan._tensors import VorlanTensors

archive, pairs = sys.argv[1], json.loads(sys.argv[2])
story_prompt, story = sys.argv[3], sys.argv[4]
inside, leave = threading.Event(), threading.Event()

def loaded():
    model = VorlanTensors()
    assert model.loadModel(model_path=archive, progress=False)
    return model

def ask(model, question):
    return model.inference(messages=[{"role": "user", "content": question}], stream=False)["answer"]

def streamed(model, question):
    items = list(model.inference(messages=[{"role": "user", "content": question}], stream=True))
    return items[-1]["answer"]

def holding(model, method):
    real = getattr(model, "_VorlanTensors__" + method)
    def held(**arguments):
        if threading.current_thread() is not threading.main_thread() and not inside.is_set():
            inside.set()
            leave.wait(30)
        return real(**arguments)
    setattr(model, "_VorlanTensors__" + method, held)
    return model

def leftovers():
    return [name for name in os.listdir(tempfile.gettempdir()) if not name.startswith("pymp")]

def report(**values):
    print(json.dumps(values), flush=True)
"""

# The main thread asks `model` while another thread loads it (held inside
# its load); 0.3 s later a signal's handler uses the same instance: it closes
# it and exits (SIGTERM), or asks it a stored question (SIGALRM). The holder
# lets go after 1.5 s.
WAITING_FOR_THE_INSTANCE = PRELUDE + """
action = sys.argv[5]
model = holding(loaded(), "find_file")
done, handled = [], []

def on_signal(signum, frame):
    if action == "close and exit":
        handled.append(model.close())
        report(handled=handled, main_done=bool(done), left=leftovers())
        sys.exit(0)
    handled.append(ask(model, pairs[0][0]))
    handled.append(not done)

signal.signal(signal.SIGTERM if action == "close and exit" else signal.SIGALRM, on_signal)
loader = threading.Thread(target=model.loadModel, kwargs={"model_path": archive, "progress": False})
loader.start()
assert inside.wait(30)
threading.Timer(1.5, leave.set).start()
if action == "close and exit":
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGTERM)).start()
else:
    signal.setitimer(signal.ITIMER_REAL, 0.3)
done.append(ask(model, pairs[1][0]))
loader.join(30)
report(handled=handled, main=done, close=model.close(), left=leftovers())
"""


@pytest.mark.parametrize("action", ["close and exit", "ask"])
def test_a_handler_uses_the_instance_its_thread_waits_for(trained, action, run_child):
    """A graceful shutdown (SIGTERM: close, then exit) and a handler that asks
    a stored question, both while the main thread waits for the instance that
    another thread is loading: the handler's call waits for the load like any
    other, then gets its answer before the call it interrupted (or closes,
    leaving nothing behind)."""
    archive, pairs = trained
    code, lines = run_child(WAITING_FOR_THE_INSTANCE, trained, action)
    assert code == 0
    if action == "close and exit":
        assert lines == [{"handled": [True], "main_done": False, "left": []}]
    else:
        assert lines == [{"handled": [pairs[0][1], True], "main": [pairs[1][1]], "close": True, "left": []}]


# The main thread asks `mine` while another thread's answer on `other` holds
# the answering turn; 0.3 s later SIGALRM's handler asks a third instance,
# which needs the turn too. The holder lets go after 1.5 s. The instances
# share one extraction folder: the last close removes it.
WAITING_FOR_THE_TURN = PRELUDE + """
mine, other, third = loaded(), holding(loaded(), "k_v_shift"), loaded()
done, handled, held = [], [], []
signal.signal(signal.SIGALRM, lambda signum, frame: handled.append(ask(third, pairs[2][0])))
holder = threading.Thread(target=lambda: held.append(ask(other, pairs[3][0])))
holder.start()
assert inside.wait(30)
threading.Timer(1.5, leave.set).start()
signal.setitimer(signal.ITIMER_REAL, 0.3)
done.append(ask(mine, pairs[1][0]))
holder.join(30)
report(handled=handled, main=done, held=held, closed=[model.close() for model in (mine, other, third)],
       left=leftovers())
"""


def test_a_handler_asks_another_instance_while_its_thread_waits_for_the_turn(trained, run_child):
    archive, pairs = trained
    code, lines = run_child(WAITING_FOR_THE_TURN, trained)
    assert code == 0
    assert lines == [{"handled": [pairs[2][1]], "main": [pairs[1][1]], "held": [pairs[3][1]],
                      "closed": [False, False, True], "left": []}]


# A handler every 20 ms asks a stored question, of the main thread's instance
# or of one of its own in turns, while the main thread asks stored questions
# and streams the 12-word answer word by word (5 ms pauses) in a loop, among
# three threads that keep asking the same instance or instances of their own.
# The handler's own instance answers from a copy of the archive. A handler
# that asks the main thread's instance while the main thread's answer of it
# is under way (the interpreter runs handlers wherever that answer calls
# Python code) is refused: it gets the ERROR report and '' (counted as
# "refused"), never a wait for itself nor another answer's words.
HANDLER_AMONG_ASKING_THREADS = PRELUDE + """
import shutil
arrangement = sys.argv[5]
main_model = loaded()
spare = VorlanTensors()
copy = os.path.join(os.path.dirname(os.path.dirname(archive)), "spare", "spare.vortensors")
os.makedirs(os.path.dirname(copy), exist_ok=True)
shutil.copy(archive, copy)
assert spare.loadModel(model_path=copy, progress=False)
models = [main_model if arrangement == "the same instance" else loaded() for _ in range(3)]
stop, wrong, counts = threading.Event(), [], {"handler": 0, "main": 0, "threads": 0}

refused = []

def check(given, expected, who):
    counts[who] += 1
    if given != expected:
        wrong.append([who, given, expected])

def on_alarm(signum, frame):
    question, answer = pairs[counts["handler"] % len(pairs)]
    if counts["handler"] % 2:
        counts["handler"] += 1
        given = ask(main_model, question)
        (refused if given == "" else wrong if given != answer else []).append(["handler", given, answer])
    else:
        check(ask(spare, question), answer, "handler")

def keep_asking(index):
    while not stop.is_set():
        question, answer = pairs[(index + counts["threads"]) % len(pairs)]
        check(ask(models[index], question), answer, "threads")

workers = [threading.Thread(target=keep_asking, args=(index,)) for index in range(3)]
for worker in workers:
    worker.start()
signal.signal(signal.SIGALRM, on_alarm)
signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
for round in range(40):
    question, answer = pairs[round % len(pairs)]
    check(ask(main_model, question), answer, "main")
    if round % 4 == 0:
        check(streamed(main_model, story_prompt), story, "main")
signal.setitimer(signal.ITIMER_REAL, 0)
stop.set()
for worker in workers:
    worker.join(30)
report(wrong=wrong, handled=counts["handler"] > 10, refused=len(refused), alive=[worker.is_alive() for worker in workers],
       closed=[model.close() for model in {id(model): model for model in models + [main_model, spare]}.values()],
       left=leftovers())
"""


@pytest.mark.parametrize("arrangement", ["the same instance", "instances of their own"])
def test_a_handler_asking_every_20_ms_among_asking_threads(trained, arrangement, run_child):
    code, lines = run_child(HANDLER_AMONG_ASKING_THREADS, trained, arrangement, limit=120,
                            allowed_error="This thread is answering with the instance already: not answered.")
    assert code == 0
    [report] = lines
    assert report.pop("wrong") == [] and report.pop("handled")
    report.pop("refused")
    assert not any(report.pop("alive")) and report.pop("closed")[-1]
    assert report == {"left": []}


# The main thread closes the instance; while close removes its extraction
# folder under the folder's lock (here through a host's rmtree that takes its
# time), SIGTERM's handler closes the same instance (and exits, or goes on).
CLOSING_UNDER_THE_FOLDER_LOCK = PRELUDE + """
import shutil
action = sys.argv[5]
model = loaded()
real_rmtree = shutil.rmtree

def slow_rmtree(path, *arguments, **keywords):
    time.sleep(0.5)
    return real_rmtree(path, *arguments, **keywords)

def on_signal(signum, frame):
    closed = model.close()
    if action == "close and exit":
        report(handler=closed, left=leftovers())
        sys.exit(0)
    handled.append(closed)

handled = []
shutil.rmtree = slow_rmtree
signal.signal(signal.SIGTERM, on_signal)
threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGTERM)).start()
main = model.close()
report(handler=handled, main=main, left=leftovers())
"""


@pytest.mark.parametrize("action", ["close and exit", "close"])
def test_a_handler_closes_while_its_thread_closes(trained, action, run_child):
    """The handler's close holds the folder's lock again at once instead of
    waiting for its own thread's hold, removes the folder, and the close it
    interrupted finds it gone, as asked."""
    code, lines = run_child(CLOSING_UNDER_THE_FOLDER_LOCK, trained, action)
    assert code == 0
    if action == "close and exit":
        assert lines == [{"handler": True, "left": []}]
    else:
        assert lines == [{"handler": [True], "main": True, "left": []}]


def child_run(script, trained, temporary, arguments, limit, ignored_interrupts=False):
    """The child's completed run of `script`, given the archive, the pairs,
    the story's prompt and the story, then `arguments`, with `temporary` as
    its temporary folder; a child that outlives `limit` seconds is killed and
    fails the test, and so does a traceback (with `ignored_interrupts`, but
    for the interpreter's reports of a KeyboardInterrupt that a finalizer
    ignored)."""
    archive, pairs = trained
    temporary.mkdir()
    try:
        child = subprocess.run(
            [sys.executable, "-P", "-c", textwrap.dedent(script), archive, json.dumps(pairs), STORY_PROMPT, STORY,
             *arguments],
            capture_output=True, text=True, timeout=limit,
            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TMPDIR=str(temporary)))
    except subprocess.TimeoutExpired:
        child = None
    if child is None:
        pytest.fail(f"the child still ran after {limit} s")
    stderr = child.stderr
    if ignored_interrupts:
        stderr = re.sub(r"Exception ignored in: [^\n]*\nTraceback \(most recent call last\):\n(?:(?:  [^\n]*)?\n)*"
                        r"KeyboardInterrupt: ?\n", "", stderr)
    assert "Traceback" not in stderr, (child.stdout, child.stderr)
    return child


@pytest.fixture
def run_child(trained, tmp_path):
    """run_child(script, trained, *arguments, limit=60, allowed_error=None):
    the child's exit status and its JSON lines (see child_run); an ERROR line
    fails the test, except one that holds `allowed_error`."""
    def run(script, trained, *arguments, limit=60, allowed_error=None):
        child = child_run(script, trained, tmp_path / "temporary", arguments, limit)
        errors = [line for line in child.stdout.splitlines()
                  if "ERROR" in line and not (allowed_error and allowed_error in line)]
        assert not errors, (child.stdout, child.stderr)
        return child.returncode, [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]

    return run
