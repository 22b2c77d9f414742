"""One trained model answering many callers at once: separate instances of one
archive on threads of one process, one instance shared by threads (streamed
and not, with and without force_result), a model loaded while others ask, and
the token dictionaries and sample files read and written from several threads.
Every caller gets the answer the same instance gives when it is the only
caller. Thread switches are made very frequent so that calls interleave."""

import contextlib
import multiprocessing
import os
import pathlib
import random
import select
import shutil
import signal
import sys
import tempfile
import threading
import time

import pytest

from vorlan._tensors import VorlanTensors
from tests.tensors.conftest import save_trained_archive  # noqa: E402

P = "_VorlanTensors"

SUBJECTS = """river mountain teacher doctor garden kitchen window market bridge station library
village forest island harbour castle farmer painter student baker sailor""".split()
QUALITIES = "old young bright quiet busy narrow heavy gentle famous hidden".split()
TEMPLATES = [
    "what colour is the {q} {s} near the {t}",
    "how many {s} does the {q} {t} have",
    "where can the {s} find a {q} {t}",
    "who will paint the {q} {s} for the {t}",
]


def generated_pairs(count, seed):
    rng = random.Random(seed)
    pairs, seen = [], set()
    while len(pairs) < count:
        prompt = rng.choice(TEMPLATES).format(s=rng.choice(SUBJECTS), t=rng.choice(SUBJECTS), q=rng.choice(QUALITIES))
        if prompt not in seen:
            seen.add(prompt)
            pairs.append((prompt, f"the {rng.choice(QUALITIES)} {rng.choice(SUBJECTS)} said {seed} {len(pairs)} times"))
    return pairs


def questions(pairs, seed, unmatched=True):
    """Stored prompts at precision 1.0 and prompts with a word dropped at 0.75,
    plus one that nothing answers (unless `unmatched` is false: with
    force_result it gets a random pick)."""
    rng = random.Random(seed)
    asked = []
    for prompt, _ in rng.sample(pairs, 8):
        words = prompt.split()
        del words[rng.randrange(len(words))]
        asked += [(prompt, 1.0), (" ".join(words), 0.75)]
    return asked + [("zephyr quartz nebula walrus", 1.0)] * unmatched


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    """Two archives, each alone in its folder (no other archive to try), and
    their prompts; extraction folders go below the module's own folder."""
    root = tmp_path_factory.mktemp("many-callers")
    (root / "temp").mkdir()
    kept, tempfile.tempdir = tempfile.tempdir, str(root / "temp")
    try:
        made = {}
        for name, seed in (("first", 1), ("second", 2)):
            pairs = generated_pairs(24, seed)
            made[name] = (save_trained_archive(root / f"{name}.json", pairs, root / name / f"{name}.vortensors"), pairs)
        yield made
    finally:
        tempfile.tempdir = kept


@pytest.fixture(autouse=True)
def frequent_switches(archives, monkeypatch):
    """Thread switches as often as the interpreter allows, and the module's
    folder for extraction folders."""
    monkeypatch.setattr(tempfile, "tempdir", str(pathlib.Path(archives["first"][0]).parent.parent / "temp"))
    kept = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(kept)


def loaded(path):
    model = VorlanTensors()
    assert model.loadModel(model_path=path, progress=False)
    model.delay = 0.0
    return model


def ask(model, prompt, precision, stream, force):
    """What the caller sees: (next_token, answer) of every item as it comes,
    or of the record once the call returned."""
    result = model.inference(messages=[{"role": "user", "content": prompt}], stream=stream, precision=precision,
                             force_result=force)
    if stream:
        return [(item["next_token"], item["answer"]) for item in result]
    return (result["next_token"], result["answer"])


def together(work, count):
    """work(index) on `count` threads started at once; their results in order."""
    results, failures = [None] * count, []
    start = threading.Barrier(count)

    def run(index):
        try:
            start.wait()
            results[index] = work(index)
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=run, args=(index,), daemon=True) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not failures and not any(thread.is_alive() for thread in threads)
    return results


@pytest.mark.parametrize("force", [False, True], ids=["force_result off", "force_result on"])
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("count", [2, 8])
@pytest.mark.parametrize("arrangement", ["separate instances of one archive", "one shared instance"])
def test_every_caller_gets_the_answer_it_gets_alone(archives, capsys, arrangement, count, stream, force):
    path, pairs = archives["first"]
    shared = loaded(path)
    models = [shared] * count if arrangement == "one shared instance" else [shared] + [loaded(path) for _ in range(count - 1)]
    asked = [questions(pairs, index, unmatched=not force) for index in range(count)]
    alone = [[ask(models[i], prompt, precision, stream, force) for prompt, precision in asked[i]] for i in range(count)]
    assert any(answer for answers in alone for answer in answers)
    for _ in range(4):
        got = together(lambda i: [ask(models[i], prompt, precision, stream, force) for prompt, precision in asked[i]], count)
        assert got == alone
    assert "ERROR" not in capsys.readouterr().out


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_a_load_while_others_ask_gives_answers_of_one_model_or_the_other(archives, capsys, stream):
    (first, first_pairs), (second, _) = archives["first"], archives["second"]
    asked = questions(first_pairs, 5)
    alone = {}
    for path in (first, second):
        model = loaded(path)
        alone[path] = [ask(model, prompt, precision, stream, False) for prompt, precision in asked]
        model.close()
    assert alone[first] != alone[second]
    model = loaded(first)

    def work(index):
        if index == 0:  # the loader: the two models in turns
            for round in range(6):
                assert model.loadModel(model_path=second if round % 2 == 0 else first, progress=False)
                model.delay = 0.0
            return None
        return [[ask(model, prompt, precision, stream, False) for prompt, precision in asked] for _ in range(3)]

    for answers in together(work, 4)[1:]:
        for run in answers:
            for number, answer in enumerate(run):
                assert answer in (alone[first][number], alone[second][number])
    assert "ERROR" not in capsys.readouterr().out


def test_a_load_waits_for_the_answer_in_progress(archives):
    (first, pairs), (second, second_pairs) = archives["first"], archives["second"]
    model = loaded(first)
    inside, go = threading.Event(), threading.Event()
    shift = getattr(model, P + "__k_v_shift")

    def held(query):  # the answer is in progress while this waits
        inside.set()
        go.wait(30)
        return shift(query=query)

    setattr(model, P + "__k_v_shift", held)
    prompt, answer = pairs[0]
    answers, loads = [], []
    asking = threading.Thread(target=lambda: answers.append(ask(model, prompt, 1.0, False, False)))
    asking.start()
    assert inside.wait(30)
    loading = threading.Thread(target=lambda: loads.append(model.loadModel(model_path=second, progress=False)))
    loading.start()
    time.sleep(0.3)
    assert loading.is_alive() and loads == []  # the load waits for the answer
    go.set()
    asking.join(30)
    loading.join(30)
    assert answers == [("", answer)] and loads == [True]
    delattr(model, P + "__k_v_shift")
    other_prompt, other_answer = second_pairs[0]
    assert ask(model, other_prompt, 1.0, False, False) == ("", other_answer)


def test_a_stream_pausing_between_words_lets_a_load_run(archives, monkeypatch):
    (first, pairs), (second, _) = archives["first"], archives["second"]
    model = loaded(first)
    model.delay = 0.2
    prompt, answer = pairs[0]
    snapshots, loads = [], []
    asking = threading.Thread(target=lambda: snapshots.extend(ask(model, prompt, 1.0, True, True)))
    asking.start()
    time.sleep(0.1)  # inside the first pause
    assert model.loadModel(model_path=second, progress=False)
    loads.append(asking.is_alive())
    asking.join(30)
    assert loads == [True]  # the load ran while the stream paused
    assert snapshots[-1] == (answer.split()[-1], answer)  # every word of the first model


# ---- the token dictionaries and sample files behind the answers ----


class Token:
    """A token that is no str: the dictionary asks it for its bytes while it
    holds the database open."""

    def __init__(self, text):
        self.text = text

    def encode(self, *args):
        return self.text.encode(*args)


class Blocking(Token):
    """Waits in its encode until `go` is set."""

    inside = go = None

    def encode(self, *args):
        Blocking.inside.set()
        Blocking.go.wait(30)
        return super().encode(*args)


@pytest.fixture
def dictionary(model, tmp_path, monkeypatch):
    """A token dictionary holding "alpha" and "beta", and a reader of it on
    another thread held inside its read until `go` is set."""
    folder = str(tmp_path / "dictionary")
    assert getattr(model, P + "__save_key_value")(tokens=["alpha", "beta"], save_path=folder)
    monkeypatch.setattr(Blocking, "inside", threading.Event())
    monkeypatch.setattr(Blocking, "go", threading.Event())
    read = []
    reader = threading.Thread(
        target=lambda: read.append(getattr(model, P + "__value_to_key")(tokens=[Blocking("beta")], save_path=folder))
    )
    reader.start()
    assert Blocking.inside.wait(30)
    yield folder, read
    Blocking.go.set()
    reader.join(30)


def test_a_second_reader_shares_the_open_dictionary(make_model, dictionary, capsys):
    folder, read = dictionary
    other = make_model()
    assert getattr(other, P + "__value_to_key")(tokens=["alpha", "beta", "gamma"], save_path=folder) == [1, 2, 0]
    Blocking.go.set()
    time.sleep(0.1)
    assert "ERROR" not in capsys.readouterr().out


def test_a_writer_waits_for_the_reader_and_then_writes(make_model, dictionary, capsys):
    folder, read = dictionary
    other = make_model()
    written = []
    writer = threading.Thread(
        target=lambda: written.append(getattr(other, P + "__save_key_value")(tokens=["gamma"], save_path=folder))
    )
    writer.start()
    time.sleep(0.3)
    assert writer.is_alive() and written == []  # the reader still holds the file
    Blocking.go.set()
    writer.join(30)
    assert written == [True] and read == [[2]]
    assert getattr(other, P + "__value_to_key")(tokens=["gamma"], save_path=folder) == [3]
    assert "ERROR" not in capsys.readouterr().out


def test_a_thread_writing_a_dictionary_it_reads_is_refused_not_stuck(model, tmp_path, capsys):
    folder = str(tmp_path / "dictionary")
    assert getattr(model, P + "__save_key_value")(tokens=["alpha"], save_path=folder)
    results = []

    class Writing(Token):
        def encode(self, *args):
            results.append(getattr(model, P + "__save_key_value")(tokens=["omega"], save_path=folder))
            return super().encode(*args)

    assert getattr(model, P + "__value_to_key")(tokens=[Writing("alpha")], save_path=folder) == [1]
    assert results == [False]
    assert "is already held by this thread" in capsys.readouterr().out


def test_a_stream_paused_inside_storage_work_keeps_the_instance(archives, tmp_path):
    # A dataset walk of fit that reads a streamed answer of the same instance:
    # its pauses do not let another thread's load into the middle of the fit.
    (first, pairs), (second, _) = archives["first"], archives["second"]
    model = loaded(first)
    model.delay = 0.1
    dataset = tmp_path / "set.json"
    dataset.write_text('[{"input": "what colour is the sky", "output": "blue"}]')
    own = getattr(model, P + "__get_input_output")
    loads, seen = [], []
    loading = threading.Thread(target=lambda: loads.append(model.loadModel(model_path=second, progress=False)))

    def walking(json_dictionary):
        loading.start()
        prompt, _ = pairs[0]
        stream = model.inference(messages=[{"role": "user", "content": prompt}], stream=True, precision=1.0,
                                 force_result=False)
        seen.extend(item["answer"] for item in stream)
        seen.append(list(loads))  # what the load had done when the walk ended
        return own(json_dictionary=json_dictionary)

    setattr(model, P + "__get_input_output", walking)
    assert model.fit(dataset_path=str(dataset), progress=False)
    loading.join(30)
    assert seen[-2] == pairs[0][1] and seen[-1] == [] and loads == [True]


def test_an_answer_that_asks_another_instance_meanwhile_finishes(archives):
    """An answer whose text step (a host's) asks a second instance while
    another thread, holding that instance, waits for its turn to answer:
    answers of separate instances take turns, and an answer waiting for an
    instance gives its turn to the others meanwhile."""
    first, second = loaded(archives["first"][0]), loaded(archives["second"][0])
    prompt, _ = archives["second"][1][0]
    first_prompt, _ = archives["first"][1][0]
    alone, first_alone = ask(second, prompt, 1.0, False, False), ask(first, first_prompt, 1.0, False, False)
    own_shift = getattr(first, P + "__k_v_shift")
    entered, asked = threading.Event(), []

    def shift_that_asks(query):
        entered.set()
        time.sleep(0.3)  # the other thread now holds the second instance
        asked.append(ask(second, prompt, 1.0, False, False))
        return own_shift(query=query)

    setattr(first, P + "__k_v_shift", shift_that_asks)

    def work(index):
        if index == 0:
            return ask(first, first_prompt, 1.0, False, False)
        assert entered.wait(10)
        return ask(second, prompt, 1.0, False, False)

    assert together(work, 2) == [first_alone, alone]
    assert asked and all(got == alone for got in asked)


def test_a_web_wait_inside_an_answer_lets_other_instances_answer(archives, dataset_server):
    """An answer waiting for a slow attachment download holds up nobody else:
    another instance's answers on another thread come meanwhile."""
    released = threading.Event()

    def slow(request):
        released.wait(10)
        request.send_response(404)
        request.end_headers()

    url = dataset_server.route("/slow.png", slow)
    waiting, other = loaded(archives["first"][0]), loaded(archives["second"][0])
    prompt, answer = archives["second"][1][0]
    expected = ask(other, prompt, 1.0, False, False)
    timings = {}

    def work(index):
        if index == 0:
            return waiting.inference(messages=[{"role": "user", "content": "hello", "file_path": url}], stream=False)
        time.sleep(0.2)  # the first thread is waiting for the server by now
        started = time.monotonic()
        got = [ask(other, prompt, 1.0, False, False) for _ in range(10)]
        timings["other"] = time.monotonic() - started
        released.set()
        return got

    results = together(work, 2)
    assert results[1] == [expected] * 10
    assert timings["other"] < 5, timings


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_child_forked_while_a_thread_answers_can_answer(archives):
    """The child of a fork keeps only the forking thread: an answer that
    another thread of the parent had in progress holds up nothing there."""
    busy, other = loaded(archives["first"][0]), loaded(archives["second"][0])
    busy_prompt, _ = archives["first"][1][0]
    prompt, _ = archives["second"][1][0]
    expected = [ask(busy, busy_prompt, 1.0, False, False), ask(other, prompt, 1.0, False, False)]
    own_shift = getattr(busy, P + "__k_v_shift")
    inside, leave = threading.Event(), threading.Event()

    def shift_that_waits(query):
        inside.set()
        leave.wait(30)
        return own_shift(query=query)

    setattr(busy, P + "__k_v_shift", shift_that_waits)
    thread = threading.Thread(target=ask, args=(busy, busy_prompt, 1.0, False, False), daemon=True)
    thread.start()
    assert inside.wait(10)
    setattr(busy, P + "__k_v_shift", own_shift)
    report = in_a_forked_child(
        lambda: [ask(busy, busy_prompt, 1.0, False, False), ask(other, prompt, 1.0, False, False)],
        lambda: (leave.set(), thread.join(30)))
    assert report == repr(expected)


@contextlib.contextmanager
def forked_child(work, linger=False):
    """A child forked now that writes repr(work()) to a pipe and ends (with
    `linger`, lives on until it is killed). Gives report(timeout): what the
    child wrote, or a note that it wrote nothing within `timeout` s. The child
    is killed and waited for at the end."""
    reading, writing = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.write(writing, repr(work()).encode())
            if linger:
                time.sleep(600)
        finally:
            os._exit(0)
    os.close(writing)

    def report(timeout):
        ready, _, _ = select.select([reading], [], [], timeout)
        return os.read(reading, 65536).decode() if ready else f"no answer within {timeout} s"

    try:
        yield report
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(reading)


def in_a_forked_child(work, afterwards):
    """repr(work()) as a child forked now reports it (or a note that it gave no
    answer within 30 s); afterwards() runs before the child is waited for."""
    with forked_child(work) as report:
        try:
            return report(30)
        finally:
            afterwards()


class _HeldEnvironment:
    """An LMDB environment whose close may be held up by the test."""

    def __init__(self, environment, hold_close):
        self._environment, self._hold_close = environment, hold_close

    def close(self):
        self._hold_close()
        return self._environment.close()

    def __getattr__(self, name):
        return getattr(self._environment, name)


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("phase", ["opening", "closing"])
def test_a_fork_while_a_thread_opens_or_closes_a_file_leaves_the_child_able_to_answer(archives, monkeypatch, phase):
    """Another thread is inside the open or the close of a file of the model
    (the interpreter lock released there) when a thread forks: the fork waits
    for that change, and the child answers from the same files."""
    import lmdb

    model = loaded(archives["first"][0])
    asked = questions(archives["first"][1], 3, unmatched=False)
    expected = [ask(model, prompt, precision, False, False) for prompt, precision in asked]
    inside, leave, asker = threading.Event(), threading.Event(), []
    real_open = lmdb.open

    def hold():
        if threading.current_thread() in asker and not inside.is_set():
            inside.set()
            leave.wait(30)

    def held_open(*args, **kwargs):
        if phase == "opening":
            hold()
        return _HeldEnvironment(real_open(*args, **kwargs), hold if phase == "closing" else lambda: None)

    monkeypatch.setattr(lmdb, "open", held_open)
    thread = threading.Thread(target=ask, args=(model, *asked[0], False, False), daemon=True)
    asker.append(thread)
    thread.start()
    assert inside.wait(10)
    threading.Timer(0.5, leave.set).start()  # the change ends soon after the fork is asked for
    report = in_a_forked_child(lambda: [ask(model, prompt, precision, False, False) for prompt, precision in asked],
                               lambda: (leave.set(), thread.join(30)))
    assert report == repr(expected)


@pytest.fixture
def own_archive(archives, tmp_path):
    """A copy of the first archive under a name of this test's own, so that
    its extraction folder has no user but the test's; and its prompts."""
    path, pairs = archives["first"]
    copy = tmp_path / f"{tmp_path.name}.vortensors"
    shutil.copyfile(path, copy)
    return str(copy), pairs


def hold_the_folder_lock(monkeypatch, path, folder, phase):
    """Starts a thread that loads the archive at `path` into an instance of its
    own and closes it. During its load or its close (`phase`), it stops in its
    listing of the extraction folder, with the folder's lock held, until the
    returned event is set. Gives (thread, event)."""
    inside, leave, armed = threading.Event(), threading.Event(), threading.Event()
    listdir = os.listdir

    def listing(where="."):
        if threading.current_thread() is thread and armed.is_set() and os.fspath(where) == folder:
            if not inside.is_set():
                inside.set()
                leave.wait(30)
        return listdir(where)

    def work():
        other = VorlanTensors()
        if phase == "loading":
            armed.set()
        assert other.loadModel(model_path=path, progress=False)
        armed.set()
        other.close()

    monkeypatch.setattr(os, "listdir", listing)
    thread = threading.Thread(target=work, daemon=True)
    thread.start()
    assert inside.wait(10)
    return thread, leave


def waiting_for_the_folder_lock(path, folder):
    """Starts a thread that loads the archive at `path` into an instance of its
    own and closes it; gives it once it waits for the extraction folder's lock
    (the kernel's table of locks shows the wait)."""
    if not os.path.exists("/proc/locks"):
        pytest.skip("no table of locks to watch")
    inode = f":{os.stat(folder).st_ino}"

    def work():
        other = VorlanTensors()
        assert other.loadModel(model_path=path, progress=False)
        other.close()

    def waits():
        with open("/proc/locks") as table:
            return any(len(fields) > 6 and fields[1] == "->" and fields[5] == str(os.getpid())
                       and fields[6].endswith(inode) for fields in map(str.split, table))

    thread = threading.Thread(target=work, daemon=True)
    thread.start()
    deadline = time.monotonic() + 10
    while not waits():
        assert time.monotonic() < deadline
        time.sleep(0.01)
    return thread


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("uses_the_kit", [True, False], ids=["child loads, answers, closes", "child only lives on"])
@pytest.mark.parametrize("phase", ["loading", "closing", "waiting"])
def test_a_fork_while_a_thread_holds_the_folder_lock_holds_up_neither_process(own_archive, monkeypatch, phase,
                                                                            uses_the_kit):
    """Another thread holds the extraction folder's lock, in a load or a close
    of the archive (and a third one waits for it), when the main thread
    forks: once that hold ends, the child loads, answers and closes the same
    archive, and the parent's threads and its next close go on while the
    child lives on."""
    path, pairs = own_archive
    prompt, answer = pairs[0]
    model = loaded(path)
    folder = getattr(model, P + "__extraction_directory")
    holder, leave = hold_the_folder_lock(monkeypatch, path, folder, "closing" if phase == "closing" else "loading")
    threads = [holder] + ([waiting_for_the_folder_lock(path, folder)] if phase == "waiting" else [])

    def in_child():
        if not uses_the_kit:
            return None
        fresh = VorlanTensors()
        loaded = fresh.loadModel(model_path=path, progress=False)
        return [loaded, ask(fresh, prompt, 1.0, False, False), ask(model, prompt, 1.0, False, False), fresh.close(),
                model.close()]  # the parent's instance keeps the folder

    closed = []
    closing = threading.Thread(target=lambda: closed.append(model.close()), daemon=True)
    with forked_child(in_child, linger=True) as report:
        threading.Timer(0.5, leave.set).start()  # the hold ends soon after the fork
        expected = [True, ("", answer), ("", answer), False, False] if uses_the_kit else None
        assert report(20) == repr(expected)
        for thread in threads:
            thread.join(10)
            assert not thread.is_alive()
        closing.start()
        closing.join(10)
        assert closed == [True] and not os.path.exists(folder)
    closing.join(30)


INHERITED = {}


def answer_and_close_inherited(prompt):
    """A pool worker's task: an answer of the instance it inherited, and its close."""
    model = INHERITED["model"]
    return ask(model, prompt, 1.0, False, False), model.close()


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("phase", ["loading", "closing"])
def test_a_fork_pool_started_while_a_thread_holds_the_folder_lock(own_archive, monkeypatch, phase):
    """A pool of forked workers is started while another thread holds the
    extraction folder's lock: the workers answer and close the instance they
    inherited, and the thread ends its load and close while the pool runs."""
    path, pairs = own_archive
    prompt, answer = pairs[0]
    model = loaded(path)
    holder, leave = hold_the_folder_lock(monkeypatch, path, getattr(model, P + "__extraction_directory"), phase)
    monkeypatch.setitem(INHERITED, "model", model)
    pool = multiprocessing.get_context("fork").Pool(2)
    try:
        results = [pool.apply_async(answer_and_close_inherited, (prompt,)) for _ in range(2)]
        leave.set()
        holder.join(10)
        assert not holder.is_alive()
        assert [result.get(20) for result in results] == [(("", answer), False)] * 2
    finally:
        pool.terminate()
        pool.join()
    assert model.close() is True
