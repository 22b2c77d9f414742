"""Instances used from several threads at once: the first prompt
normalisation of a process raced by many threads, and one instance trained,
saved and closed from several threads. The races run in fresh interpreters
(first use matters, and a fault shows as a hang or a crash); the wait for
another thread's storage work is also watched in this process."""

import _thread
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

P = "_VorlanTensors"

# A stand-in core network: the normalisation needs none.
FAKE_NETWORK = """
import sys, types
fake = types.ModuleType("vorlan._vorlan_")
class Vorlan:
    def __init__(self, architecture="multi_layer", fx=False):
        pass
fake.Vorlan = Vorlan
sys.modules["vorlan._vorlan_"] = fake
"""

FIRST_NORMALISATION = FAKE_NETWORK + """
import threading
from vorlan._tensors import VorlanTensors
method, text, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
models = [VorlanTensors() for _ in range(count)]
start = threading.Barrier(count)
results = [None] * count

def first_use(index):
    start.wait()
    results[index] = getattr(models[index], "_VorlanTensors" + method)(text)

sys.setswitchinterval(1e-6)
threads = [threading.Thread(target=first_use, args=(i,)) for i in range(count)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps(results))
"""


def start_python(code, *arguments):
    return subprocess.Popen(
        [sys.executable, "-P", "-c", "import json, sys\n" + textwrap.dedent(code), *map(str, arguments)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )


def finish(process, deadline):
    """(return code, stdout, stderr); None for the code of a process that had
    to be killed at the deadline (a time.monotonic() value)."""
    try:
        out, err = process.communicate(timeout=max(0.1, deadline - time.monotonic()))
        return process.returncode, out, err
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        return None, out, err


@pytest.mark.parametrize(
    "method, text",
    [
        ("__normalize_text", "What is the colour of the sky above the mountains"),
        ("__k_v_shift", "Tell me about the weather in the mountains"),
    ],
)
def test_first_normalisation_raced_by_many_threads(model, method, text):
    # The first use builds the preposition table, whose making runs Python
    # code: the other threads must wait for it without holding the GIL.
    expected = getattr(model, P + method)(text)
    runs = [start_python(FIRST_NORMALISATION, method, text, 8) for _ in range(12)]
    deadline = time.monotonic() + 60
    outcomes = [finish(run, deadline) for run in runs]
    hung = sum(code is None for code, _, _ in outcomes)
    assert hung == 0, f"{hung} of {len(runs)} processes hung"
    for code, out, err in outcomes:
        assert code == 0, err
        assert json.loads(out) == [expected] * 8


# One instance shared by two threads. "fit": each thread fits its own dataset
# over and over; "save": one thread fits while the other saves the instance to
# a new archive and closes it, over and over. Afterwards the token
# dictionaries of the work directory ("fit") must hold every token once, and
# every archive that was saved must load and answer every prompt it learned.
SHARED_INSTANCE = """
import hashlib, os, tempfile, threading
import lmdb
folder, mode, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
tempfile.tempdir = os.path.join(folder, "temp")
os.makedirs(tempfile.tempdir)
from vorlan._tensors import VorlanTensors

def dataset(name, pairs):
    path = os.path.join(folder, name)
    with open(path, "w") as file:
        json.dump([{"input": p, "output": r} for p, r in pairs], file)
    return path

A = [(f"alpha question number {i} about rivers", f"alpha answer {i} flows") for i in range(6)]
B = [(f"beta question number {i} about mountains", f"beta answer {i} rises") for i in range(6)]
paths = {"A": dataset("a.json", A), "B": dataset("b.json", B)}
model = VorlanTensors()
start = threading.Barrier(2)
first_fit = threading.Event()
fitted, saved = {"A": [], "B": []}, []

def fitting(name):
    start.wait()
    for _ in range(rounds):
        fitted[name].append(model.fit(dataset_path=paths[name], progress=False))
        first_fit.set()

def saving():
    start.wait()
    first_fit.wait()
    for round in range(rounds):
        archive = os.path.join(folder, f"model-{round}.vortensors")
        if model.saveModel(model_path=archive, progress=False):
            saved.append(archive)
        model.close()

workers = [lambda: fitting("A"), (lambda: fitting("B")) if mode == "fit" else saving]
sys.setswitchinterval(1e-5)
threads = [threading.Thread(target=work) for work in workers]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
problems = [f"fit {name} gave {result!r}" for name in fitted for result in fitted[name] if result is not True]

def tokens(pairs):
    def prompt(text):
        shifted = model._VorlanTensors__k_v_shift(query=text)
        return model._VorlanTensors___normalize_spaces(text=shifted).split()
    return ({t for p, _ in pairs for t in prompt(p)}, {t for _, r in pairs for t in r.split(" ")})

def read(path):
    env = lmdb.open(path, readonly=True, lock=False, subdir=False)
    try:
        with env.begin() as txn:
            return dict(txn.cursor())
    finally:
        env.close()

if mode == "fit":
    work = model._VorlanTensors__files_path
    for side, expected in zip(["inputs", "outputs"], tokens(A + B)):
        keys = read(os.path.join(work, side, "k.index"))
        values = read(os.path.join(work, side, "v.index"))
        last = int(keys.pop(b"__last_key__"))
        words = {int(key): word.decode() for key, word in keys.items()}
        if sorted(words) != list(range(1, last + 1)) or len(set(words.values())) != last:
            problems.append(f"{side}: keys {sorted(words)} for {last} tokens")
        if set(words.values()) != expected:
            problems.append(f"{side}: tokens {sorted(words.values())}")
        for key, word in words.items():
            if values.get(hashlib.sha256(word.encode()).digest()) != str(key).encode():
                problems.append(f"{side}: {word!r} does not map back to {key}")
    archive = os.path.join(folder, "model.vortensors")
    saved.append(archive) if model.saveModel(model_path=archive, progress=False) else problems.append("not saved")
model.close()
if not saved:
    problems.append("no archive was saved")
for archive in saved:
    answerer = VorlanTensors()
    if not answerer.loadModel(model_path=archive, progress=False):
        problems.append(f"{archive} does not load")
    for prompt, answer in A + (B if mode == "fit" else []):
        given = answerer.inference(messages=[{"role": "user", "content": prompt}], stream=False, precision=1.0)
        if given["answer"] != answer:
            problems.append(f"{archive}: {prompt!r} answered {given['answer']!r}")
    answerer.close()
print(json.dumps(problems))
"""


@pytest.mark.parametrize("mode", ["fit", "save"])
def test_one_instance_trained_saved_and_closed_from_two_threads(tmp_path, mode):
    # The instance's storage work runs one thread at a time: no crash, no
    # hang, no error printed, and a consistent model at the end.
    folders = [tmp_path / str(run) for run in range(6)]
    runs = []
    for folder in folders:
        folder.mkdir()
        runs.append(start_python(SHARED_INSTANCE, folder, mode, 5))
    deadline = time.monotonic() + 120
    for code, out, err in [finish(run, deadline) for run in runs]:
        assert code == 0, f"return code {code}: {err[-2000:]}"
        lines = out.splitlines()
        assert lines and json.loads(lines[-1]) == [], out[-2000:]
        assert lines[:-1] == [] and err == ""


# ---- in this process: the wait for another thread's storage work ----


@pytest.fixture
def fit_in_progress(model, tmp_path, system_temp):
    """The instance fitting on another thread, held inside its dataset walk
    until `go` is set."""
    dataset = tmp_path / "set.json"
    dataset.write_text(json.dumps([{"input": "what colour is the sky", "output": "blue"}]))
    inside, go, results = threading.Event(), threading.Event(), []
    own = getattr(model, P + "__get_input_output")

    def held(json_dictionary):
        inside.set()
        go.wait(30)
        return own(json_dictionary=json_dictionary)

    setattr(model, P + "__get_input_output", held)
    fitting = threading.Thread(target=lambda: results.append(model.fit(dataset_path=str(dataset), progress=False)))
    fitting.start()
    assert inside.wait(30)
    yield go, results
    go.set()
    fitting.join(30)


@pytest.mark.parametrize(
    "method, arguments",
    [
        ("close", {}),
        ("saveModel", {"model_path": "{tmp}/other.vortensors", "progress": False}),
        ("loadModel", {"model_path": "{tmp}/missing.vortensors", "progress": False}),
        ("fit", {"dataset_path": "{tmp}/set.json", "progress": False}),
        (P + "__save_key_value", {"tokens": ["word"], "save_path": "{tmp}/dictionary"}),
        (P + "__load_tensors_dictionary", {"tensors_path": "{tmp}/unpacked/configuration.json"}),
    ],
)
def test_storage_work_waits_for_the_other_thread(model, fit_in_progress, tmp_path, method, arguments):
    go, fitted = fit_in_progress
    arguments = {name: value.format(tmp=tmp_path) if isinstance(value, str) else value
                 for name, value in arguments.items()}
    finished = []  # the fit's result as seen once the call returned

    def call():
        getattr(model, method)(**arguments)
        finished.append(fitted[:])

    other = threading.Thread(target=call)
    other.start()
    time.sleep(0.3)  # this thread runs meanwhile: the waiting one does not hold the GIL
    assert other.is_alive() and finished == []
    go.set()
    other.join(30)
    assert finished == [[True]]  # it returned after the fit had ended


def test_a_wait_for_the_instance_ends_with_an_interrupt(model, fit_in_progress):
    go, fitted = fit_in_progress
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        model.close()
    timer.join()
    assert fitted == []
