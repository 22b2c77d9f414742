"""Signal handlers that run while their own thread holds something inside the
kit: a database file its answer is opening, the folder lock its close removes
a folder under, its place in line. A handler's call never waits for a thread
that waits for its own thread: it is refused (the ERROR line and ''), or it
goes on with what its thread holds; what the handler loads survives the close
it interrupted, and a child forked by a handler answers. Each case runs in a
child process with a time limit (a hang fails it) and a temporary folder of
its own, which must be empty once every instance is closed."""

import json

import pytest

from tests.tensors.test_answering_handlers import PRELUDE, child_run, trained  # noqa: F401

REFUSAL = "not waited for"

# Besides the shared prelude: the handler (SIGUSR1) run at a chosen moment of
# the main thread's work, a mark that a thread other than the main one has
# entered a method of an instance (it holds the instance from there on), and
# a stream's whole answer.
HOOKS = PRELUDE + """
import lmdb, shutil

def signal_myself():
    # raise_signal runs the handler before it returns: inside the hook's caller.
    signal.raise_signal(signal.SIGUSR1)

def at_first_sample_open():
    # The first sample file (".tensor") the main thread opens, as the kit
    # opens it: through lmdb.open, looked up at each open.
    real_open, armed = lmdb.open, [True]
    def opening(path, *arguments, **keywords):
        if armed[0] and threading.current_thread() is threading.main_thread() and str(path).endswith(".tensor"):
            armed[0] = False
            signal_myself()
        return real_open(path, *arguments, **keywords)
    lmdb.open = opening

def marking(model, method, entered):
    real = getattr(model, "_VorlanTensors__" + method)
    def marked(*arguments, **keywords):
        if threading.current_thread() is not threading.main_thread():
            entered.set()
        return real(*arguments, **keywords)
    setattr(model, "_VorlanTensors__" + method, marked)
    return model

def at_first_join():
    # The first path the main thread's answer joins (os.path.join, looked up
    # at each call): inside the answer, before it holds any database file.
    real_join, armed = os.path.join, [True]
    def joining(*parts):
        if armed[0] and threading.current_thread() is threading.main_thread():
            armed[0] = False
            signal_myself()
        return real_join(*parts)
    os.path.join = joining

def streamed_with(model, question, force_result):
    # A call that fails gives the answer record itself, even for a stream.
    given = model.inference(messages=[{"role": "user", "content": question}], stream=True,
                            force_result=force_result)
    items = [given] if isinstance(given, dict) else list(given)
    return items[-1]["answer"]
"""

# The main thread asks `mine` the first stored question, and the handler runs
# while that answer opens the question's sample file; it starts thread X,
# which asks `sibling` (the same archive) the same question: X holds `sibling`
# and waits for the answering turn, which goes to X once the handler waits in
# its thread's place; then X waits for the file the main thread is opening.
# Once X holds `sibling`, the handler asks it too.
HANDLER_ASKS_WHILE_ITS_THREAD_OPENS_A_FILE = HOOKS + """
mine, sibling = loaded(), loaded()
handled, by_x = [], []
x = threading.Thread(target=lambda: by_x.append(ask(sibling, pairs[0][0])))

def on_signal(signum, frame):
    x.start()
    time.sleep(0.2)  # X holds `sibling` from here on
    handled.append(ask(sibling, pairs[1][0]))

signal.signal(signal.SIGUSR1, on_signal)
at_first_sample_open()
main = ask(mine, pairs[0][0])
x.join(10)
report(handled=handled, main=main, by_x=by_x, later=ask(sibling, pairs[1][0]),
       closed=[mine.close(), sibling.close()], left=leftovers())
"""

# The main thread closes `mine`, the archive's only user: the handler runs as
# close removes the folder under its lock (in a host's rmtree). It starts
# thread X, which loads `sibling` from the same archive (and then asks it the
# first stored question): X holds `sibling` and waits for the folder's lock.
# Once X is inside the load, the handler asks `sibling`.
HANDLER_ASKS_WHILE_ITS_THREAD_HOLDS_THE_FOLDER_LOCK = HOOKS + """
mine, entered = loaded(), threading.Event()
sibling = marking(VorlanTensors(), "find_file", entered)
handled, by_x = [], []
x = threading.Thread(target=lambda: by_x.append(sibling.loadModel(model_path=archive, progress=False)
                                                and ask(sibling, pairs[0][0])))

def on_signal(signum, frame):
    x.start()
    handled.append(ask(sibling, pairs[1][0]) if entered.wait(10) else "X did not load")

real_rmtree, removals = shutil.rmtree, []

def host_rmtree(path, *arguments, **keywords):
    removals.append(path)
    if len(removals) == 1:
        signal_myself()
    return real_rmtree(path, *arguments, **keywords)

signal.signal(signal.SIGUSR1, on_signal)
shutil.rmtree = host_rmtree
main = mine.close()
shutil.rmtree = real_rmtree
x.join(10)
report(handled=handled, main=main, by_x=by_x, later=ask(sibling, pairs[1][0]),
       closed=[mine.close(), sibling.close()], left=leftovers())
"""


@pytest.mark.parametrize("held", ["a file it opens", "the folder lock of its close"])
def test_a_handler_is_refused_an_instance_whose_holder_waits_for_its_thread(trained, run_case, held):
    """X holds the instance the handler asks and waits for what the handler's
    own thread holds: the handler gets '' and one ERROR line at once, then its
    thread (answering, or closing) and X go on, and the instance X used
    answers afterwards."""
    archive, pairs = trained
    if held == "a file it opens":
        code, lines, errors = run_case(HANDLER_ASKS_WHILE_ITS_THREAD_OPENS_A_FILE)
        main = pairs[0][1]
    else:
        code, lines, errors = run_case(HANDLER_ASKS_WHILE_ITS_THREAD_HOLDS_THE_FOLDER_LOCK)
        # close tells whether the folder is gone when it ends: X, whose load
        # waited for the lock, may have put the archive at the same path again.
        main = lines[0]["main"] if lines and lines[0].get("main") in (True, False) else True
    assert code == 0
    assert lines == [{"handled": [""], "main": main, "by_x": [pairs[0][1]], "later": pairs[1][1],
                      "closed": [False, True], "left": []}]
    assert len(errors) == 1 and REFUSAL in errors[0], errors


# The main thread asks `model` the first stored question; inside that answer
# (as it opens its sample file, or before it holds any database file), the
# handler starts thread X, which asks `model` the same question (and so waits
# for the main thread's hold), gives it a moment to queue, and streams the
# 12-word story from `model` itself.
HANDLER_STREAMS_THE_INSTANCE_ITS_THREAD_IS_INSIDE = HOOKS + """
force_result, moment = sys.argv[5] == "True", sys.argv[6]
model = loaded()
model.delay = 0.01
handled, by_x, order = [], [], []
x = threading.Thread(target=lambda: (by_x.append(ask(model, pairs[0][0])), order.append("x")))

def on_signal(signum, frame):
    x.start()
    time.sleep(0.2)  # X waits for the instance from here on
    handled.append(streamed_with(model, story_prompt, force_result))

signal.signal(signal.SIGUSR1, on_signal)
at_first_sample_open() if moment == "as it opens a file" else at_first_join()
main = ask(model, pairs[0][0])
order.append("main")
x.join(10)
report(handled=handled, main=main, by_x=by_x, order=order, closed=model.close(), left=leftovers())
"""


@pytest.mark.parametrize("moment", ["as it opens a file", "between its files"])
@pytest.mark.parametrize("force_result", [True, False])
def test_a_handler_streams_the_instance_its_thread_is_answering_from(trained, run_case, force_result, moment):
    """Inside the answer, between its files or in one of them, the handler's
    stream of the same instance is refused at once: '' and one ERROR line
    (both would move the instance through its folder's archives, and their
    reads would mix), however many tries its force_result would make. The
    main thread's answer ends as it would alone, then X gets its own."""
    archive, pairs = trained
    code, lines, errors = run_case(HANDLER_STREAMS_THE_INSTANCE_ITS_THREAD_IS_INSIDE, str(force_result), moment)
    assert code == 0
    assert lines == [{"handled": [""], "main": pairs[0][1], "by_x": [pairs[0][1]], "order": ["main", "x"],
                      "closed": True, "left": []}]
    assert errors == ["ERROR in VorlanTensors.inference: This thread is answering with the instance already: "
                      "not answered."], errors


# The main thread closes `model`, the archive's only user, and the handler
# runs inside that close: at its n-th call of os.path.exists (one round for
# each n while the close makes that many calls), or as the folder is being
# removed (a host's rmtree has removed the folder's "inputs" part). The
# handler closes `model` and loads it again, or loads `other` from the same
# archive; it asks the loaded one a stored question.
HANDLER_LOADS_INSIDE_ITS_THREADS_CLOSE = HOOKS + """
action, moment = sys.argv[5], sys.argv[6]
real_exists, real_rmtree = os.path.exists, shutil.rmtree

def one_round(position):
    model, other = loaded(), VorlanTensors()
    target = model if action == "closes and reloads the instance" else other
    handled, state = [], {"calls": 0, "armed": True}

    def on_signal(signum, frame):
        if target is model:
            handled.append(model.close())
        handled.append(target.loadModel(model_path=archive, progress=False))
        handled.append(ask(target, pairs[0][0]))

    def exists(path):
        if state["armed"] and threading.current_thread() is threading.main_thread():
            state["calls"] += 1
            if state["calls"] == position:
                state["armed"] = False
                signal_myself()
        return real_exists(path)

    def host_rmtree(path, *arguments, **keywords):
        if state["armed"] and threading.current_thread() is threading.main_thread():
            state["armed"] = False
            real_rmtree(os.path.join(path, "inputs"))
            signal_myself()
        return real_rmtree(path, *arguments, **keywords)

    signal.signal(signal.SIGUSR1, on_signal)
    if moment == "exists":
        os.path.exists = exists
    else:
        shutil.rmtree = host_rmtree
    model.close()
    os.path.exists, shutil.rmtree = real_exists, real_rmtree
    if not handled:
        return {"handled": handled, "closed": [model.close(), other.close()], "left": leftovers()}
    after = ask(target, pairs[1][0])
    closed = [other.close(), model.close()] if target is model else [model.close(), other.close()]
    return {"handled": handled, "after": after, "last_close": closed[-1], "left": leftovers()}

rounds = []
while len(rounds) < 20:
    rounds.append(one_round(len(rounds) + 1))
    if moment != "exists" or not rounds[-1]["handled"]:
        break
report(rounds=rounds)
"""


@pytest.mark.parametrize("action, moment", [
    pytest.param("closes and reloads the instance", "exists", id="reloads it at each os.path.exists call"),
    pytest.param("closes and reloads the instance", "removal", id="reloads it in the middle of the removal"),
    pytest.param("loads another instance", "removal", id="loads another in the middle of the removal"),
])
def test_what_a_handler_loads_inside_its_threads_close_stays_loaded(trained, run_case, action, moment):
    """The close that was interrupted leaves alone what the handler loaded
    (its mark, its folder; a load never reuses the folder being removed): the
    loaded instance answers, and its close removes the last of it."""
    archive, pairs = trained
    code, lines, errors = run_case(HANDLER_LOADS_INSIDE_ITS_THREADS_CLOSE, action, moment)
    assert code == 0
    [report] = lines
    handled = ([True] if action == "closes and reloads the instance" else []) + [True, pairs[0][1]]
    fired = [one for one in report["rounds"] if one["handled"]]
    assert len(fired) >= (3 if moment == "exists" else 1)
    assert fired == [{"handled": handled, "after": pairs[1][1], "last_close": True, "left": []}] * len(fired)
    assert errors == []


# The main thread asks `model` while thread X holds what it needs: `model`
# itself, or the answering turn (X answers from an instance of its own); X
# lets go once the handler, run 0.3 s later, has forked. The fork's child goes
# on from the handler and answers without X (SIGALRM's default action ends a
# child that hangs).
HANDLER_FORKS_WHILE_ITS_THREAD_WAITS = PRELUDE + """
model = loaded()
holder_model = holding(model if sys.argv[5] == "the instance" else loaded(), "k_v_shift")
held, forked = [], []

def on_alarm(signum, frame):
    pid = os.fork()
    if pid == 0:
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.alarm(10)
        forked.append(0)
    else:
        forked.append(pid)
        leave.set()

holder = threading.Thread(target=lambda: held.append(ask(holder_model, pairs[0][0])))
holder.start()
assert inside.wait(30)
signal.signal(signal.SIGALRM, on_alarm)
signal.setitimer(signal.ITIMER_REAL, 0.3)
main = ask(model, pairs[1][0])
if forked == [0]:
    report(who="child", main=main)
    os._exit(0)
holder.join(30)
status = os.waitpid(forked[0], 0)[1]
report(who="parent", main=main, held=held, child=os.waitstatus_to_exitcode(status),
       closed=[one.close() for one in {id(model): model, id(holder_model): holder_model}.values()][-1],
       left=leftovers())
"""


@pytest.mark.parametrize("held", ["the instance", "the answering turn"])
def test_a_child_forked_by_a_handler_answers(trained, run_case, held):
    archive, pairs = trained
    code, lines, errors = run_case(HANDLER_FORKS_WHILE_ITS_THREAD_WAITS, held)
    assert code == 0 and errors == []
    assert sorted(lines, key=lambda line: line["who"]) == [
        {"who": "child", "main": pairs[1][1]},
        {"who": "parent", "main": pairs[1][1], "held": [pairs[0][1]], "child": 0, "closed": True, "left": []}]


@pytest.fixture
def run_case(trained, tmp_path):
    """run_case(script, *arguments, limit=30): the child's exit status, its
    JSON lines and its ERROR lines (see child_run)."""
    def run(script, *arguments, limit=30):
        child = child_run(script, trained, tmp_path / "temporary", arguments, limit)
        output = child.stdout.splitlines()
        return (child.returncode, [json.loads(line) for line in output if line.startswith("{")],
                [line for line in output if "ERROR" in line])

    return run
