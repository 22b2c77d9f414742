"""The answering procedure reaches its helpers, and the next model archive's
answer, through the instance, so that a host or a test that puts its own
method in their place sees every call the procedure makes."""

import os

import pytest

from vorlan._tensors import VorlanTensors
from tests.tensors.conftest import save_trained_archive  # noqa: E402

PAIRS = [
    ("What colour is the sky", "The sky is blue"),
    ("How many legs has a spider", "A spider has eight legs"),
    ("Which planet is the largest", "Jupiter is the largest planet"),
]


# Work directories go below each test's own temporary directory.
pytestmark = pytest.mark.usefixtures("system_temp")


@pytest.fixture
def folder(tmp_path):
    models = tmp_path / "models"
    models.mkdir()
    save_trained_archive(tmp_path / "a" / "set.json", PAIRS[:2], models / "a.vortensors")
    save_trained_archive(tmp_path / "b" / "set.json", PAIRS[2:], models / "b.vortensors")
    return models


@pytest.fixture
def answering(folder):
    model = VorlanTensors(show_errors=False)
    assert model.loadModel(model_path=str(folder / "a.vortensors"), progress=False)
    yield model
    model.close()


def load_alone(tmp_path, show_errors):
    """A model trained on every pair, saved alone in its folder and loaded."""
    alone = tmp_path / "alone"
    alone.mkdir()
    save_trained_archive(tmp_path / "work" / "set.json", PAIRS, alone / "m.vortensors")
    model = VorlanTensors(show_errors=show_errors)
    assert model.loadModel(model_path=str(alone / "m.vortensors"), progress=False)
    return model


def counted(model, name, calls):
    """Puts a wrapper of the instance's own method in its place."""
    original = getattr(model, name)

    def wrapper(*args, **kwargs):
        calls.append((name, kwargs))
        return original(*args, **kwargs)

    setattr(model, name, wrapper)


def test_the_next_archive_answers_through_the_instance_procedure(answering):
    calls = []
    counted(answering, "_VorlanTensors__inference", calls)
    message = {"role": "user", "content": "Which planet is the largest"}
    found = answering.inference(messages=[message], stream=False, precision=1.0, force_result=False)
    assert found["answer"] == "Jupiter is the largest planet"
    assert answering._VorlanTensors__model_path.endswith("b.vortensors")
    # The public method's run on a.vortensors, then the run on b.vortensors.
    assert len(calls) == 2
    nested = calls[1][1]
    assert nested["messages"] == [message] and nested["stream"] is False and nested["precision"] == 1.0


def test_a_procedure_put_in_place_gives_the_result_after_an_archive_switch(answering):
    own = answering._VorlanTensors__inference
    replies = []

    def replacement(**kwargs):
        if replies:
            return {"answer": "from the host", "next_token": ""}
        replies.append(kwargs)
        return own(**kwargs)

    answering._VorlanTensors__inference = replacement
    found = answering.inference(
        messages=[{"role": "user", "content": "Which planet is the largest"}],
        stream=False, precision=1.0, force_result=False,
    )
    assert found == {"answer": "from the host", "next_token": ""}


def test_a_failing_attachment_is_reported_at_every_try(answering, tmp_path, capsys):
    calls = []
    counted(answering, "_VorlanTensors__inference", calls)
    answering._VorlanTensors__show_errors = True
    message = {"role": "user", "content": "zebra quantum marmalade", "file_path": str(tmp_path / "gone.png")}
    answering.inference(messages=[message], stream=False, precision=1.0, force_result=True)
    printed = capsys.readouterr().out
    assert len(calls) > 1
    assert printed.count("ERROR in VorlanTensors.__get_file_embeddings") == len(calls)


def test_a_sample_file_with_a_bad_record_is_opened_once_a_call_and_reported_at_every_search(
    tmp_path, capsys, sample_file_opens
):
    import lmdb

    model = load_alone(tmp_path, show_errors=True)
    directory = model._VorlanTensors__extraction_directory
    for name in os.listdir(directory):
        if name.endswith(".tensor"):
            env = lmdb.open(os.path.join(directory, name), subdir=False, lock=False)
            with env.begin(write=True) as txn:
                txn.put(b"\xff" * 8, b"\x00 no record")  # read after every good record
            env.close()
    opened = sample_file_opens()
    try:
        model.inference(messages=[{"role": "user", "content": "What colour is the sky"}], stream=False)
        printed = capsys.readouterr().out
        assert opened and len(opened) == len(set(opened))
        # The whole key list of each of the 22 tries reads the damaged file.
        assert printed.count("ERROR in VorlanTensors.__get_similarity: bad marshal data") >= 22
    finally:
        model.close()


@pytest.mark.parametrize("caller", ["inference", "insertion"])
def test_each_try_finds_the_procedure_on_the_instance_anew(answering, caller):
    own = answering._VorlanTensors__inference
    later = []

    def first(**kwargs):
        answering._VorlanTensors__inference = lambda **again: later.append(again["precision"]) or own(**again)
        return own(**kwargs)

    answering._VorlanTensors__inference = first
    messages = [{"role": "user", "content": "zebra quantum marmalade"}]
    # The first try on a.vortensors hands over to b.vortensors through the
    # replacement already, at the same precision; the later tries follow.
    if caller == "inference":
        answering.inference(messages=messages, stream=False, precision=1.0)
        assert later[:3] == [1.0, 1.0, 0.95]
    else:
        answering._VorlanTensors__insertion(messages=messages)
        assert later[:3] == [1.0, 0.99, 0.98] and len(later) == 51


@pytest.mark.parametrize(
    "name",
    ["_VorlanTensors__k_v_shift", "_VorlanTensors__normalize_text", "_VorlanTensors__remove_special_characters"],
)
def test_a_text_step_put_in_place_is_called_at_every_try(answering, name):
    tries, steps = [], []
    counted(answering, "_VorlanTensors__inference", tries)
    counted(answering, name, steps)
    answering.inference(messages=[{"role": "user", "content": "zebra quantum marmalade"}], stream=False)
    assert len(tries) > 10
    assert len(steps) == len(tries)


def test_a_sample_file_touched_between_tries_is_read_again(tmp_path, sample_file_opens):
    model = load_alone(tmp_path, show_errors=False)
    own = model._VorlanTensors__inference
    opened = sample_file_opens()
    first_try = []

    def touching(**kwargs):
        result = own(**kwargs)
        if not first_try:
            first_try.extend(opened)
            for path in first_try:
                status = os.stat(path)
                os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns + 1000))
        return result

    model._VorlanTensors__inference = touching
    try:
        model.inference(messages=[{"role": "user", "content": "What colour is the ocean"}], stream=False)
        assert first_try
        assert set(opened[len(first_try):]) & set(first_try)
    finally:
        model.close()
