"""Answering from models trained by fit on tiny datasets: exact answers,
near matches, unknown prompts, streams, hidden layers and the other model
archives of a folder."""

import json
import os
import time

import pytest

from vorlan._tensors import VorlanTensors

PAIRS = [
    ("What colour is the sky", "The sky is blue"),
    ("How many legs has a spider", "A spider has eight legs"),
    ("Which planet is the largest", "Jupiter is the largest planet"),
    ("Who wrote the tensors kit", "A small team wrote it"),
]


# Work directories go below each test's own temporary directory.
pytestmark = pytest.mark.usefixtures("system_temp")


def dataset(folder, pairs, name="set.json"):
    path = folder / name
    path.write_text(json.dumps([{"input": p, "output": r} for p, r in pairs]))
    return str(path)


def archives_supported():
    return hasattr(VorlanTensors, "saveModel") and hasattr(VorlanTensors, "loadModel")


def trained(folder, pairs=PAIRS, hidden=0, archive=None):
    """A model answering from what fit learned: loaded from its archive when
    the class can save and load, else answering from its work directory."""
    trainer = VorlanTensors()
    if hidden:
        assert trainer.addHiddenLayer(num_neurons=hidden)
    assert trainer.fit(dataset_path=dataset(folder, pairs), progress=False)
    if not archives_supported():
        trainer._VorlanTensors__loaded_model = True
        trainer._VorlanTensors__extraction_directory = trainer._VorlanTensors__files_path
        return trainer
    archive = str(archive or folder / "model.vortensors")
    assert trainer.saveModel(model_path=archive, progress=False)
    trainer.close()
    answerer = VorlanTensors()
    if hidden:
        answerer.addHiddenLayer(num_neurons=hidden)
    assert answerer.loadModel(model_path=archive, progress=False)
    return answerer


def ask(model, prompt, **options):
    return model.inference(messages=[{"role": "user", "content": prompt}], **options)


@pytest.fixture
def model(tmp_path):
    answering = trained(tmp_path)
    yield answering
    answering.close()


@pytest.mark.parametrize("prompt, answer", PAIRS)
def test_trained_prompts_get_their_answers(model, prompt, answer):
    assert ask(model, prompt, stream=False, precision=1.0)["answer"] == answer
    assert ask(model, prompt.upper() + "?", stream=False, precision=1.0)["answer"] == answer


def test_a_near_match_needs_a_lower_precision(model):
    prompt = "How many legs has a beetle"
    assert ask(model, prompt, stream=False, precision=1.0, force_result=False)["answer"] == ""
    assert ask(model, prompt, stream=False, precision=0.7, force_result=False)["answer"] == "A spider has eight legs"


def test_an_unknown_prompt_finds_an_answer_only_when_forced(model):
    prompt = "zebra quantum marmalade"
    assert ask(model, prompt, stream=False, precision=1.0, force_result=False)["answer"] == ""
    forced = ask(model, prompt, stream=False)
    assert forced["answer"] in {answer for _, answer in PAIRS}


def test_one_call_decodes_each_sample_file_once(model, sample_file_opens):
    opened = sample_file_opens()
    searches = []
    search = model._VorlanTensors__get_similarity
    model._VorlanTensors__get_similarity = lambda **kwargs: searches.append(1) or search(**kwargs)
    result = ask(model, "How many planets wrote the beetle", stream=False)
    assert result["answer"] in {answer for _, answer in PAIRS}
    assert len(searches) > len(opened) >= 1
    assert len(opened) == len(set(opened))


def test_answers_from_a_folder_in_place_ask_the_host_no_lstat(model, monkeypatch):
    # The vanished-folder and trained-nothing checks of every try cost one
    # caller two host path calls a try; a folder whose prompt dictionary is in
    # place needs neither.
    checked = []
    real = os.path.lexists
    monkeypatch.setattr(os.path, "lexists", lambda path: checked.append(path) or real(path))
    assert ask(model, "What colour is the sky", stream=False)["answer"] == "The sky is blue"
    assert ask(model, "How many planets wrote the beetle", stream=False)["answer"] in {a for _, a in PAIRS}
    assert checked == []


def test_a_streamed_answer_arrives_word_by_word(model, monkeypatch):
    pauses = []
    monkeypatch.setattr(time, "sleep", pauses.append)
    snapshots = list(ask(model, "What colour is the sky", precision=1.0))
    assert [s["next_token"] for s in snapshots] == ["The ", "sky ", "is ", "blue"]
    assert snapshots[-1]["answer"] == "The sky is blue"
    assert pauses == [0.005] * 4


@pytest.mark.parametrize("stream", [False, True])
def test_predict_answers_as_inference_does(model, stream, monkeypatch):
    monkeypatch.setattr(time, "sleep", lambda seconds: None)
    asked = dict(messages=[{"role": "user", "content": "Which planet is the largest"}], stream=stream)
    by_inference, by_predict = model.inference(**asked), model.predict(**asked)
    if stream:
        by_inference, by_predict = list(by_inference), list(by_predict)
    assert by_predict == by_inference


def test_insertion_of_a_trained_prompt(model):
    assert model._VorlanTensors__insertion(messages=[{"role": "user", "content": "What colour is the sky"}]) == (
        "The sky is blue"
    )


def test_with_hidden_layers_trained_prompts_still_get_their_own_answers(tmp_path):
    answering = trained(tmp_path, hidden=4)
    try:
        for prompt, answer in PAIRS:
            assert ask(answering, prompt, stream=False, precision=0.9, force_result=False)["answer"] == answer
    finally:
        answering.close()


def test_the_other_archives_of_the_folder_answer_in_turn(tmp_path):
    if not archives_supported():
        pytest.skip("saving and loading model archives are not part of the class here")
    folder = tmp_path / "models"
    folder.mkdir()
    for name, pairs in (("a", PAIRS[:2]), ("b", PAIRS[2:])):
        (tmp_path / name).mkdir()
        trained(tmp_path / name, pairs, archive=folder / f"{name}.vortensors").close()
    answering = VorlanTensors()
    try:
        assert answering.loadModel(model_path=str(folder / "a.vortensors"), progress=False)
        assert ask(answering, "Which planet is the largest", stream=False, precision=1.0, force_result=False)[
            "answer"
        ] == "Jupiter is the largest planet"
        assert answering._VorlanTensors__model_path.endswith("b.vortensors")
    finally:
        answering.close()


def archive_folder(tmp_path, archives):
    """Archives saved in one folder, each trained on its own pairs."""
    folder = tmp_path / "models"
    folder.mkdir(exist_ok=True)
    for index, (name, pairs) in enumerate(archives):
        work = tmp_path / f"train{index}"
        work.mkdir()
        trained(work, pairs, archive=folder / name).close()
    return folder


def test_a_tried_name_does_not_hide_a_longer_name_ending_with_it(tmp_path):
    if not archives_supported():
        pytest.skip("saving and loading model archives are not part of the class here")
    folder = archive_folder(
        tmp_path, [("model.vortensors", PAIRS[:1]), ("bigmodel.vortensors", PAIRS[1:2])]
    )
    answering = VorlanTensors()
    try:
        assert answering.loadModel(model_path=str(folder / "model.vortensors"), progress=False)
        found = ask(answering, "How many legs has a spider", stream=False, precision=1.0, force_result=False)
        assert found["answer"] == "A spider has eight legs"
        assert answering._VorlanTensors__model_path.endswith("bigmodel.vortensors")
    finally:
        answering.close()


def test_an_archive_that_does_not_load_ends_the_chain(tmp_path):
    if not archives_supported():
        pytest.skip("saving and loading model archives are not part of the class here")
    folder = archive_folder(tmp_path, [("a.vortensors", PAIRS[:1]), ("c.vortensors", PAIRS[1:2])])
    (folder / "b.vortensors").write_bytes(b"not an archive at all")
    answering = VorlanTensors(show_errors=False)
    try:
        assert answering.loadModel(model_path=str(folder / "a.vortensors"), progress=False)
        found = ask(answering, "How many legs has a spider", stream=False, precision=1.0, force_result=False)
        assert found["answer"] == ""
        assert not answering._VorlanTensors__model_path.endswith("c.vortensors")
    finally:
        answering.close()


def test_close_removes_the_extraction_directories_of_every_archive_tried(tmp_path, system_temp):
    if not archives_supported():
        pytest.skip("saving and loading model archives are not part of the class here")
    folder = archive_folder(
        tmp_path, [("a.vortensors", PAIRS[:1]), ("b.vortensors", PAIRS[1:2]), ("c.vortensors", PAIRS[2:3])]
    )
    answering = VorlanTensors()
    before = set(os.listdir(system_temp))
    assert answering.loadModel(model_path=str(folder / "a.vortensors"), progress=False)
    ask(answering, "zebra quantum marmalade", stream=False, precision=1.0, force_result=False)
    assert answering._VorlanTensors__model_path.endswith("c.vortensors")
    assert len(set(os.listdir(system_temp)) - before) == 3
    assert answering.close()
    assert set(os.listdir(system_temp)) == before


# A text dataset whose lines give no pair (one short segment without a
# question mark: a prompt that no answer follows) trains nothing; fit still
# returns True and the model is saved with its configuration alone.
NO_PAIR_TEXT = "Hello\nHi there, how can I help\nGoodbye\n"


def untrained_archive(tmp_path, capsys, name="empty.vortensors"):
    source = tmp_path / "lines.txt"
    source.write_text(NO_PAIR_TEXT)
    trainer = VorlanTensors()
    assert trainer.fit(dataset_path=str(source), progress=False)
    capsys.readouterr()
    assert trainer.saveModel(model_path=str(tmp_path / "models" / name), progress=False)
    printed = capsys.readouterr().out.splitlines()
    trainer.close()
    return printed


def error_lines(text):
    return [line for line in text.splitlines() if line.startswith("ERROR in")]


def test_saving_a_model_that_trained_nothing_says_so_once(tmp_path, capsys):
    printed = untrained_archive(tmp_path, capsys)
    assert len(printed) == 1 and printed[0].startswith("ERROR in VorlanTensors.saveModel: ")
    assert "no prompt and answer pair" in printed[0]


@pytest.mark.parametrize("options", [
    {"stream": False},                                  # forced: tries at every precision
    {"stream": True},
    {"stream": False, "force_result": False},
    {"stream": False, "precision": 0.5},                # trimmed key lists as well
])
def test_asking_a_model_that_trained_nothing_reports_once_a_question(tmp_path, capsys, options):
    untrained_archive(tmp_path, capsys)
    answering = VorlanTensors()
    try:
        assert answering.loadModel(model_path=str(tmp_path / "models"), progress=False)
        capsys.readouterr()
        for prompt in ("Hello", "Goodbye"):
            result = ask(answering, prompt, **options)
            answers = [item["answer"] for item in result] if options["stream"] else [result["answer"]]
            assert answers == [""]
            lines = error_lines(capsys.readouterr().out)
            assert lines == [f"ERROR in VorlanTensors.inference: {tmp_path / 'models' / 'empty.vortensors'} "
                             "holds no prompt and answer pair: no dataset it was trained on gave one"]
    finally:
        answering.close()


def test_an_archive_that_trained_nothing_hands_on_to_the_other_archives(tmp_path, capsys):
    untrained_archive(tmp_path, capsys, name="a.vortensors")
    (tmp_path / "b").mkdir()
    trained(tmp_path / "b", PAIRS[2:], archive=tmp_path / "models" / "b.vortensors").close()
    answering = VorlanTensors()
    try:
        assert answering.loadModel(model_path=str(tmp_path / "models" / "a.vortensors"), progress=False)
        capsys.readouterr()
        found = ask(answering, "Which planet is the largest", stream=False, precision=1.0, force_result=False)
        assert found["answer"] == "Jupiter is the largest planet"
        assert len(error_lines(capsys.readouterr().out)) == 1
    finally:
        answering.close()
