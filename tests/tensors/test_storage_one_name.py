"""Many callers and one name: different archives of one base name loaded at
the same moment from threads and from processes (each answers from its own
archive, while loads of one archive still share its folder), and processes
saving to one path at the same moment (each save gets a number of its own and
no archive is lost). The callers are held at a gate where the race lies, so
that they reach it together every time."""

import base64
import json
import os
import subprocess
import sys
import threading

import pytest

import vorlan
from vorlan._tensors import VorlanTensors
from tests.tensors.conftest import save_trained_archive  # noqa: E402

P = "_VorlanTensors"
ROOT = os.path.dirname(os.path.dirname(vorlan.__file__))
QUESTION = "what is kept in the box"
ANSWERS = {"a": "the box keeps apples", "b": "the box keeps bananas"}
HEADER = b"000x 000x 000x 000x 000x 000x 000x 000x"


@pytest.fixture(scope="module")
def same_named(tmp_path_factory):
    """Two archives named model.vortensors in two folders, each answering
    QUESTION with its own answer."""
    root = tmp_path_factory.mktemp("one-name")
    return {tag: save_trained_archive(root / f"{tag}.json", [(QUESTION, answer)], root / tag / "model.vortensors")
            for tag, answer in ANSWERS.items()}


def extraction_name(temp):
    return os.path.join(str(temp), base64.b64encode(b"model.vortensors").decode())


def ask(model):
    return model.inference(messages=[{"role": "user", "content": QUESTION}], stream=False,
                           force_result=False)["answer"]


# ---------------------------------------------------------------- loading


@pytest.mark.parametrize("tags", [["a", "b"], ["a", "b", "a", "b"]], ids=["2 threads", "4 threads"])
def test_threads_loading_same_named_archives_at_once_answer_from_their_own(same_named, system_temp, capsys, tags):
    for _ in range(3):
        gate = threading.Barrier(len(tags), timeout=30)
        models, found = [VorlanTensors() for _ in tags], [None] * len(tags)

        def unpacked_then_wait(original):
            def unpack(**kwargs):
                result = original(**kwargs)
                gate.wait()  # every load has unpacked; all of them now put their folder in place
                return result
            return unpack

        def load(index):
            model = models[index]
            setattr(model, P + "__decompact_model", unpacked_then_wait(getattr(model, P + "__decompact_model")))
            found[index] = (model.loadModel(model_path=same_named[tags[index]], progress=False), ask(model))

        threads = [threading.Thread(target=load, args=(index,)) for index in range(len(tags))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        assert "ERROR" not in capsys.readouterr().out
        assert found == [(True, ANSWERS[tag]) for tag in tags]
        folders = [{getattr(m, P + "__extraction_directory") for m, t in zip(models, tags) if t == tag}
                   for tag in ANSWERS]
        # loads of one archive share its folder; the other archive is beside it under a suffixed name
        assert all(len(shared) == 1 for shared in folders)
        plain, suffixed = sorted(folder for (folder,) in folders)
        assert plain == extraction_name(system_temp) and suffixed.startswith(plain + "-")
        for model in models:
            model.close()
        assert os.listdir(system_temp) == []


# Loads one archive and answers, `rounds` times; before each load unpacks it
# waits at a gate (a folder where each process leaves a file) until both
# processes have unpacked.
LOADER = """
import json, os, sys, time
from vorlan._tensors import VorlanTensors
archive, question, gate, tag, rounds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])

def through_gate(name):
    open(os.path.join(gate, name + "." + tag), "w").close()
    deadline = time.monotonic() + 30
    while len([n for n in os.listdir(gate) if n.startswith(name + ".")]) < 2 and time.monotonic() < deadline:
        time.sleep(0.002)

given = []
for round in range(rounds):
    model = VorlanTensors()
    original = model._VorlanTensors__decompact_model
    def unpack(**kwargs):
        result = original(**kwargs)
        through_gate(str(round))
        return result
    model._VorlanTensors__decompact_model = unpack
    loaded = model.loadModel(model_path=archive, progress=False)
    given.append([loaded, model.inference(messages=[{"role": "user", "content": question}], stream=False,
                                          force_result=False)["answer"]])
    through_gate(str(round) + "-asked")  # neither closes before the other has answered
    model.close()
print(json.dumps(given), flush=True)
"""


def test_processes_loading_same_named_archives_at_once_answer_from_their_own(same_named, system_temp, tmp_path):
    gate = tmp_path / "gate"
    gate.mkdir()
    environment = dict(os.environ, PYTHONPATH=ROOT, TMPDIR=str(system_temp))
    rounds = 3
    processes = {tag: subprocess.Popen([sys.executable, "-P", "-c", LOADER, same_named[tag], QUESTION, str(gate), tag,
                                        str(rounds)], env=environment, stdout=subprocess.PIPE, text=True)
                 for tag in ANSWERS}
    outputs = {tag: process.communicate(timeout=120)[0] for tag, process in processes.items()}
    assert "ERROR" not in "".join(outputs.values())
    assert {tag: json.loads(out.splitlines()[-1]) for tag, out in outputs.items()} == {
        tag: [[True, answer]] * rounds for tag, answer in ANSWERS.items()}
    assert os.listdir(system_temp) == []


# ---------------------------------------------------------------- saving

# Trains and saves to one path `rounds` times; each save, once its archive is
# packed and the versions are listed, waits at a gate until the other process
# has listed them too, so that both choose the same number.
SAVER = """
import json, os, sys, time
from vorlan._tensors import VorlanTensors
folder, gate, tag, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
real_listdir = os.listdir
waiting = []

def listdir(path="."):
    names = real_listdir(path)
    packed = ".kit.vortensors.%d." % os.getpid()
    if waiting and os.path.abspath(path) == folder and any(n.startswith(packed) for n in names):
        name = waiting.pop()
        open(os.path.join(gate, name + "." + tag), "w").close()
        deadline = time.monotonic() + 30
        while len([n for n in real_listdir(gate) if n.startswith(name + ".")]) < 2 and time.monotonic() < deadline:
            time.sleep(0.002)
    return names

os.listdir = listdir
given = []
for round in range(rounds):
    dataset = os.path.join(gate, "set-%s-%d.json" % (tag, round))
    with open(dataset, "w") as file:
        json.dump([{"input": "what was saved", "output": "saved by %s in round %d" % (tag, round)}], file)
    trainer = VorlanTensors()
    assert trainer.fit(dataset_path=dataset, progress=False)
    waiting.append(str(round))
    given.append(trainer.saveModel(model_path=os.path.join(folder, "kit"), progress=False))
    trainer.close()
print(json.dumps(given), flush=True)
"""


@pytest.mark.parametrize("present, written", [
    (0, ["kit-1", "kit-2", "kit-3", "kit-4"]),
    # the saves cross to two-digit numbers: every version is renamed to the wider names once
    (9, [f"kit-{number:02d}" for number in range(10, 14)]),
])
def test_processes_saving_to_one_path_at_once_each_get_a_number(system_temp, tmp_path, present, written):
    folder, gate = tmp_path / "out", tmp_path / "gate"
    folder.mkdir()
    gate.mkdir()
    earlier = [f"kit-{number}" for number in range(1, present + 1)]
    for name in earlier:
        (folder / f"{name}.vortensors").write_text(name)
    environment = dict(os.environ, PYTHONPATH=ROOT, TMPDIR=str(system_temp))
    rounds = 2
    processes = {tag: subprocess.Popen([sys.executable, "-P", "-c", SAVER, str(folder), str(gate), tag, str(rounds)],
                                       env=environment, stdout=subprocess.PIPE, text=True) for tag in "pq"}
    outputs = {tag: process.communicate(timeout=120)[0] for tag, process in processes.items()}
    assert "ERROR" not in "".join(outputs.values())
    assert {tag: json.loads(out.splitlines()[-1]) for tag, out in outputs.items()} == {"p": [True] * rounds,
                                                                                     "q": [True] * rounds}
    width = len(written[-1]) - len("kit-")
    renamed = {f"kit-{number:0{width}d}": f"kit-{number}" for number in range(1, present + 1)}
    assert sorted(os.listdir(folder)) == sorted(f"{name}.vortensors" for name in [*renamed, *written])
    for name, content in renamed.items():  # the earlier versions, each once, under the names of the new width
        assert (folder / f"{name}.vortensors").read_text() == content
    said = []
    for name in written:  # every save's archive, whole: it loads and answers what its save learned
        assert (folder / f"{name}.vortensors").read_bytes()[:39] == HEADER
        model = VorlanTensors()
        assert model.loadModel(model_path=str(folder / f"{name}.vortensors"), progress=False) is True
        said.append(model.inference(messages=[{"role": "user", "content": "what was saved"}], stream=False,
                                    force_result=False)["answer"])
        model.close()
    assert sorted(said) == sorted(f"saved by {tag} in round {round}" for tag in "pq" for round in range(rounds))
    assert os.listdir(system_temp) == []
