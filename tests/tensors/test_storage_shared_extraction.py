"""One extraction folder, several users: instances and processes that load
the same archive answer from one folder; a user that closes (or whose
configuration reader clears the folder) leaves it to the others, the last
user removes it, a process that died keeps nothing, and a folder removed by
hand is unpacked again at the next answer."""

import json
import os
import shutil
import signal
import subprocess
import sys

import pytest

import vorlan
from vorlan._tensors import VorlanTensors
from tests.tensors.conftest import count_unpackings, save_trained_archive  # noqa: E402

P = "_VorlanTensors"
# The folder holding the package under test: the installed one, or the
# development build in place.
ROOT = os.path.dirname(os.path.dirname(vorlan.__file__))
PAIRS = [
    ("what colour is the sky", "the sky is blue"),
    ("how many legs has a spider", "a spider has eight legs"),
    ("where do penguins live", "penguins live in the south"),
]
QUESTIONS = [prompt for prompt, _ in PAIRS] + ["how many legs", "zebra quantum marmalade"]

# A child process that loads the archive and answers once; then it closes
# ("close"), ends without closing ("leave"), or reports and waits until it is
# killed ("stay").
CHILD = """
import json, sys, time
from vorlan._tensors import VorlanTensors
model = VorlanTensors()
loaded = model.loadModel(model_path=sys.argv[1], progress=False)
answer = model.inference(messages=[{"role": "user", "content": sys.argv[2]}], stream=False)["answer"]
if sys.argv[3] == "stay":
    print(json.dumps([loaded, answer]), flush=True)
    time.sleep(600)
print(json.dumps([loaded, answer, model.close() if sys.argv[3] == "close" else None]), flush=True)
"""


@pytest.fixture
def archive(tmp_path, system_temp):
    return save_trained_archive(tmp_path / "set.json", PAIRS, tmp_path / "kit.vortensors")


def child(archive, system_temp, ending, question=PAIRS[0][0]):
    environment = dict(os.environ, PYTHONPATH=ROOT, TMPDIR=str(system_temp))
    return subprocess.Popen([sys.executable, "-P", "-c", CHILD, archive, question, ending], env=environment,
                            stdout=subprocess.PIPE, text=True)


def finished(process):
    out, _ = process.communicate(timeout=120)
    assert process.returncode == 0
    return json.loads(out.splitlines()[-1])


def loaded(archive):
    model = VorlanTensors()
    assert model.loadModel(model_path=archive, progress=False) is True
    return model


def answers(model):
    return [model.inference(messages=[{"role": "user", "content": question}], stream=False,
                            precision=precision, force_result=False)["answer"]
            for question in QUESTIONS for precision in (1.0, 0.6)]


def folder_of(model):
    return getattr(model, P + "__extraction_directory")


def another_instance_closes(archive, system_temp, first):
    other = loaded(archive)
    assert folder_of(other) == folder_of(first)
    assert answers(other)[0] == PAIRS[0][1]
    assert other.close() is False  # the folder is still there: the first instance uses it


def another_process_closes(archive, system_temp, first):
    assert finished(child(archive, system_temp, "close")) == [True, PAIRS[0][1], False]


def another_configuration_reader_clears(archive, system_temp, first):
    other = loaded(archive)
    unpackings = count_unpackings(other)
    reader = getattr(other, P + "__load_tensors_dictionary")
    # A configuration file that is missing makes the reader clear the folder and load again.
    assert reader(tensors_path=os.path.join(folder_of(other), "gone", "configuration.json")) == {}
    assert unpackings == [] and folder_of(other) == folder_of(first)
    other.close()


@pytest.mark.parametrize("other_user", [another_instance_closes, another_process_closes,
                                        another_configuration_reader_clears])
def test_a_user_that_leaves_keeps_the_folder_for_the_others(archive, system_temp, capsys, other_user):
    first = loaded(archive)
    alone = answers(first)
    assert alone[0] == PAIRS[0][1]
    folder = folder_of(first)
    sentinel = os.path.join(folder, "sentinel")  # the very folder stays, not one unpacked again
    open(sentinel, "w").close()
    unpackings = count_unpackings(first)

    other_user(archive, system_temp, first)
    assert os.path.exists(sentinel)
    assert [answers(first) for _ in range(3)] == [alone] * 3
    assert unpackings == [] and "ERROR" not in capsys.readouterr().out

    # the last user removes it, and nothing is left beside it
    assert first.close() is True
    assert not os.path.exists(folder) and os.listdir(system_temp) == []


def test_the_last_of_several_instances_removes_the_folder(archive, system_temp):
    models = [loaded(archive) for _ in range(3)]
    folder = folder_of(models[0])
    for model in models[:-1]:
        assert model.close() is False and os.path.isdir(folder)
        assert model.close() is False  # closing twice does not count twice
    assert answers(models[-1])[0] == PAIRS[0][1]
    assert models[-1].close() is True
    assert not os.path.exists(folder) and os.listdir(system_temp) == []


def test_a_process_keeps_the_folder_while_it_runs_and_not_after(archive, system_temp):
    staying = child(archive, system_temp, "stay")
    try:
        assert json.loads(staying.stdout.readline()) == [True, PAIRS[0][1]]
        first, second = loaded(archive), loaded(archive)
        folder = folder_of(first)
        assert first.close() is False and os.path.isdir(folder)
    finally:
        staying.send_signal(signal.SIGKILL)
        staying.communicate()
    # a process that died without closing keeps nothing: the last live user removes the folder ...
    assert second.close() is True and not os.path.exists(folder)
    # ... and so does the user after the next load
    assert finished(child(archive, system_temp, "leave")) == [True, PAIRS[0][1], None]
    last = loaded(archive)
    assert folder_of(last) == folder and last.close() is True
    assert not os.path.exists(folder) and os.listdir(system_temp) == []


@pytest.mark.parametrize("stream", [False, True])
def test_a_folder_removed_by_hand_is_unpacked_again_once(archive, system_temp, capsys, stream):
    model = loaded(archive)
    alone = answers(model)
    unpackings = count_unpackings(model)
    shutil.rmtree(folder_of(model))

    def ask(question):
        result = model.inference(messages=[{"role": "user", "content": question}], stream=stream)
        return "".join(part["next_token"] for part in result).strip() if stream else result["answer"]

    assert ask(PAIRS[1][0]) == PAIRS[1][1]
    assert len(unpackings) == 1 and answers(model) == alone and len(unpackings) == 1
    assert "ERROR" not in capsys.readouterr().out
    assert model.close() is True and os.listdir(system_temp) == []


def test_an_archive_gone_too_gives_the_empty_answer(archive, system_temp):
    model = loaded(archive)
    unpackings = count_unpackings(model)
    shutil.rmtree(folder_of(model))
    os.remove(archive)
    assert model.inference(messages=[{"role": "user", "content": PAIRS[0][0]}], stream=False)["answer"] == ""
    assert unpackings == []
    assert model.close() is True


@pytest.mark.parametrize("stream", [False, True])
def test_an_answer_after_close_unpacks_nothing_and_a_load_after_it_answers_again(archive, system_temp, capsys,
                                                                                  stream):
    # a server's worker that finishes a request during shutdown
    model = loaded(archive)
    alone = answers(model)
    unpackings = count_unpackings(model)
    assert model.close() is True
    capsys.readouterr()
    result = model.inference(messages=[{"role": "user", "content": PAIRS[0][0]}], stream=stream)
    assert ([part["answer"] for part in result] if stream else result["answer"]) == ([""] if stream else "")
    assert "ERROR" in capsys.readouterr().out  # the folder is gone, as it says
    assert unpackings == [] and os.listdir(system_temp) == []

    assert model.loadModel(model_path=archive, progress=False) is True
    assert answers(model) == alone and len(unpackings) == 1
    shutil.rmtree(folder_of(model))  # loaded again: a folder removed by hand is unpacked again
    assert answers(model) == alone and len(unpackings) == 2
    assert "ERROR" not in capsys.readouterr().out
    assert model.close() is True and os.listdir(system_temp) == []


# A question only the other archive of the folder knows.
OTHER_PAIR = ("which planet is the largest", "jupiter is the largest planet")


@pytest.fixture
def folder_of_two(tmp_path, archive):
    """The archive of PAIRS and one of OTHER_PAIR, side by side in one folder."""
    models = tmp_path / "models"
    models.mkdir()
    first = shutil.copy(archive, models / "a.vortensors")
    return str(first), save_trained_archive(tmp_path / "other.json", [OTHER_PAIR], models / "b.vortensors")


@pytest.mark.parametrize("stream, force_result, show_errors",
                         [(False, False, True), (True, False, True), (False, True, True), (True, True, False)])
def test_an_answer_after_close_loads_no_other_archive_and_a_load_after_it_walks_again(
        folder_of_two, system_temp, capsys, stream, force_result, show_errors):
    first, second = folder_of_two
    model = VorlanTensors(show_errors=show_errors)

    def ask(question):
        """The answer of each part of the result, as it stood when the part came."""
        result = model.inference(messages=[{"role": "user", "content": question}], stream=stream,
                                 force_result=force_result)
        return [part["answer"] for part in result] if stream else [result["answer"]]

    assert model.loadModel(model_path=first, progress=False) is True
    assert ask(PAIRS[0][0])[-1] == PAIRS[0][1]
    unpackings = count_unpackings(model)
    assert model.close() is True
    capsys.readouterr()
    assert ask(OTHER_PAIR[0]) == [""]
    printed = capsys.readouterr().out.splitlines()
    # the folder is gone, as the instance says when it reports at all
    assert bool(printed) == show_errors and all(line.startswith("ERROR in VorlanTensors.") for line in printed)
    assert unpackings == [] and os.listdir(system_temp) == []
    assert getattr(model, P + "__model_path") == first

    # a load after close walks to the other archive and back again
    assert model.loadModel(model_path=first, progress=False) is True
    assert ask(OTHER_PAIR[0])[-1] == OTHER_PAIR[1] and getattr(model, P + "__model_path") == second
    assert ask(PAIRS[0][0])[-1] == PAIRS[0][1]
    assert "ERROR" not in capsys.readouterr().out
    assert model.close() is True and os.listdir(system_temp) == []


def test_two_loads_that_both_unpack_share_the_first_folder(archive, system_temp, capsys):
    # the second loader finds the folder missing; another one unpacks it while the second still unpacks
    first, second = VorlanTensors(), VorlanTensors()
    original = getattr(second, P + "__decompact_model")

    def meanwhile(**kwargs):
        assert first.loadModel(model_path=archive, progress=False) is True
        return original(**kwargs)

    setattr(second, P + "__decompact_model", meanwhile)
    assert second.loadModel(model_path=archive, progress=False) is True
    assert "ERROR" not in capsys.readouterr().out
    assert folder_of(second) == folder_of(first) and answers(second)[0] == PAIRS[0][1]
    assert first.close() is False and second.close() is True
    assert os.listdir(system_temp) == []


def test_an_archive_holding_a_user_mark_is_refused(tmp_path, system_temp, capsys):
    # a mark of a process that always runs would keep the folder forever
    trainer = VorlanTensors()
    (tmp_path / "set.json").write_text(json.dumps([{"input": q, "output": a} for q, a in PAIRS]))
    assert trainer.fit(dataset_path=str(tmp_path / "set.json"), progress=False)
    open(os.path.join(getattr(trainer, P + "__files_path"), ".1.0123456789abcdef.user"), "w").close()
    assert trainer.saveModel(model_path=str(tmp_path / "marked.vortensors"), progress=False)
    model = VorlanTensors()
    assert model.loadModel(model_path=str(tmp_path / "marked.vortensors"), progress=False) is False
    assert "refused archive: .1.0123456789abcdef.user is named like a user mark" in capsys.readouterr().out
    assert os.listdir(system_temp) == []


# Loads, answers and closes over and over: the folder is put in place,
# joined, and removed by its last user while the other processes do the same.
CHURN = """
import json, sys
from vorlan._tensors import VorlanTensors
pairs = json.loads(sys.argv[2])
given = []
for _ in range(int(sys.argv[3])):
    model = VorlanTensors()
    given.append(model.loadModel(model_path=sys.argv[1], progress=False))
    for question, _ in pairs:
        given.append(model.inference(messages=[{"role": "user", "content": question}], stream=False,
                                     force_result=False)["answer"])
    model.close()
print(json.dumps(given), flush=True)
"""


def test_processes_that_load_answer_and_close_at_once_answer_as_alone(archive, system_temp):
    environment = dict(os.environ, PYTHONPATH=ROOT, TMPDIR=str(system_temp))
    rounds = 25
    processes = [subprocess.Popen([sys.executable, "-P", "-c", CHURN, archive, json.dumps(PAIRS), str(rounds)],
                                  env=environment, stdout=subprocess.PIPE, text=True) for _ in range(4)]
    outputs = [process.communicate(timeout=120)[0] for process in processes]
    expected = [True, *(answer for _, answer in PAIRS)] * rounds
    assert "ERROR" not in "".join(outputs)
    assert [json.loads(out.splitlines()[-1]) for out in outputs] == [expected] * 4
    assert os.listdir(system_temp) == []


def test_a_folder_open_to_others_is_not_shared(archive, system_temp):
    # another user could hold its lock forever: a load unpacks beside it instead
    first = loaded(archive)
    folder = folder_of(first)
    os.chmod(folder, 0o755)
    second = loaded(archive)
    assert folder_of(second).startswith(folder + "-") and answers(second)[0] == PAIRS[0][1]
    assert second.close() is True and first.close() is True
    assert os.listdir(system_temp) == []
