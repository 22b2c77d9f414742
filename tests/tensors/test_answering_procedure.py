"""The answering procedure: its gates, precision, attachments, the end tag,
failures, and the other model archives of the loaded model's folder."""

import os

import pytest

RECORD = "_VorlanTensors__OUTPUT"


def ask(model, messages, stream=False, precision=None):
    return model._VorlanTensors__inference(messages=messages, stream=stream, precision=precision)


class Subdict(dict):
    pass


def user(content="alpha beta", **extra):
    return {"role": "user", "content": content, **extra}


@pytest.mark.parametrize(
    "change, messages",
    [
        ({"_VorlanTensors__loaded_model": False}, [user()]),
        ({"_VorlanTensors__generation": 2}, [user()]),
        ({}, []),
        ({}, user()),  # a single mapping is no message list
        ({}, "alpha beta"),
        ({}, [user(), {}]),
        ({}, [Subdict(user())]),
        ({}, [user(), {"role": "assistant", "content": "alpha"}]),
        ({}, [{"content": "alpha"}]),
        ({}, [user("   ")]),
    ],
)
def test_messages_that_cannot_be_answered_give_the_empty_record(scripted, change, messages):
    for name, value in change.items():
        setattr(scripted.model, name, value)
    record = getattr(scripted.model, RECORD)
    record["answer"], record["next_token"] = "old", "old"
    assert ask(scripted.model, messages) is record
    assert (record["answer"], record["next_token"]) == ("", "")
    assert scripted.searched == []
    (item,) = list(ask(scripted.model, messages, stream=True))
    assert item is record


def test_the_last_user_message_is_answered_whatever_came_before(scripted):
    messages = ({"role": "system", "content": "x"}, {"role": " USER ", "content": "  alpha  "})
    assert ask(scripted.model, messages)["answer"] == "stored answer here"


def test_a_prompt_the_shift_empties_is_answered_from_the_unshifted_text(scripted):
    seen = []
    scripted.model._VorlanTensors__value_to_key = lambda tokens, save_path: seen.append(tokens) or [1]
    ask(scripted.model, [user(" The ")])
    assert seen == [["The"]]


@pytest.mark.parametrize(
    "given, own, used",
    [
        (None, 0.6, 0.6),
        (True, 0.6, 0.6),  # a bool is no precision
        ("0.5", 0.6, 0.6),
        (5, 0.6, 1.0),
        (-0.3, 0.6, 0.0),
        (float("nan"), 0.6, 0.0),
        (None, None, 1.0),
        (None, "0.5", 1.0),
        (None, 7, 1.0),
        (None, -1, 0.0),
    ],
)
def test_precision_of_the_call_or_of_the_instance(scripted, given, own, used):
    scripted.model.precision = own
    ask(scripted.model, [user()], precision=given)
    assert scripted.searched[0][1] == used and type(scripted.searched[0][1]) is float


def test_a_float_subtype_counts_as_no_precision(scripted):
    class Ratio(float):
        pass

    scripted.model.precision = 0.25
    ask(scripted.model, [user()], precision=Ratio(0.9))
    assert scripted.searched[0][1] == 0.25


class Media:
    """The three media methods, recording their calls; each gives `vectors[name]`."""

    def __init__(self, model, **vectors):
        self.calls = []
        for name in ("file", "base64", "video_base64"):
            setattr(model, f"_VorlanTensors__get_{name}_embeddings", self.method(name, vectors.get(name, [])))

    def method(self, name, vector):
        def embeddings(**kwargs):
            self.calls.append((name, kwargs))
            return vector

        return embeddings


IMAGE = {"base64_string": "AAAA", "type": "png"}


@pytest.mark.parametrize(
    "attachment, vectors, calls, used",
    [
        ({}, {"file": [1]}, [], []),
        ({"file_path": " a.png "}, {"file": [1]}, [("file", {"file_path": "a.png"})], [1]),
        ({"file_path": ["x.png", "b.png"]}, {"file": [2]}, [("file", {"file_path": "b.png"})], [2]),
        ({"file_paths": ("c.png",)}, {"file": [3]}, [("file", {"file_path": "c.png"})], [3]),
        ({"file_paths": []}, {"file": [3]}, [], []),
        ({"file_path": None}, {}, [("file", {"file_path": "None"})], []),
        ({"file_path": "a.png", "base64": [IMAGE]}, {"base64": [5]}, [("file", {"file_path": "a.png"})], []),
        ({"base64": IMAGE}, {"base64": [5]}, [], []),  # a single mapping is not read
        ({"base64": [{}, IMAGE]}, {"base64": [5]}, [("base64", {"base64_dictionary": IMAGE})], [5]),
        (
            {"base64": [IMAGE]},
            {"video_base64": [6]},
            [("base64", {"base64_dictionary": IMAGE}), ("video_base64", {"base64_dictionary": IMAGE})],
            [6],
        ),
    ],
)
def test_one_attachment_becomes_the_file_vector(scripted, attachment, vectors, calls, used):
    media = Media(scripted.model, **vectors)
    seen = []
    scripted.model._VorlanTensors__get_similarity = lambda **kwargs: seen.append(kwargs["file_embeddings"]) or [1]
    ask(scripted.model, [user(**attachment)])
    assert media.calls == calls
    assert seen == [used]


@pytest.mark.parametrize("end_tag", ["", "<END>"])
def test_answer_words_that_join_to_nothing_give_the_end_tag(scripted, end_tag):
    scripted.model.end_tag = end_tag
    scripted.answer = " "  # two empty words
    record = ask(scripted.model, [user()])
    assert (record["answer"], record["next_token"]) == (end_tag, end_tag)
    (item,) = list(ask(scripted.model, [user()], stream=True))
    assert item["answer"] == end_tag


@pytest.mark.parametrize("answer, finds", [(None, lambda keys: [1]), ("words", lambda keys: [])])
def test_no_keys_or_no_words_never_give_the_end_tag(scripted, answer, finds):
    scripted.model.end_tag = "<END>"
    scripted.answer, scripted.finds = answer, finds
    record = ask(scripted.model, [user()], precision=1.0)
    assert (record["answer"], record["next_token"]) == ("", "")


def test_a_failure_reports_and_gives_the_record_even_when_streaming(scripted, capsys):
    def broken(tokens, save_path):
        raise OSError("no dictionary")

    scripted.model._VorlanTensors__value_to_key = broken
    assert ask(scripted.model, [user()], stream=True) is getattr(scripted.model, RECORD)
    assert capsys.readouterr().out == "ERROR in VorlanTensors.__inference: no dictionary\n"


class Folder:
    """Model archives in a folder; each answers the prompts listed for it.
    The finder and the loader stand in for the storage methods."""

    def __init__(self, scripted, tmp_path, answers, loads=None):
        self.scripted = scripted
        self.answers = answers
        self.loaded = []
        self.loads = loads or (lambda path: True)
        self.paths = []
        for name in answers:
            path = tmp_path / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(b"archive")
            self.paths.append(str(path))
        self.paths.sort()
        model = scripted.model
        model._VorlanTensors__find_file = self.find_file
        model.loadModel = self.load_model
        self.switch(self.paths[0])
        scripted.finds = lambda keys: [1] if self.answers[self.current] else []

    def find_file(self, data_path, extension, disregard):
        tried = set(disregard)
        for path in self.paths:
            if os.path.basename(path) not in tried:
                return path
        return str(data_path)

    def switch(self, path):
        model = self.scripted.model
        model._VorlanTensors__model_path = path
        self.current = os.path.relpath(path, os.path.dirname(self.paths[0]))

    def load_model(self, model_path, progress):
        assert progress is False
        self.loaded.append(os.path.basename(model_path))
        if not self.loads(model_path):
            return False
        self.switch(model_path)
        self.scripted.model.precision = 0.95
        return True


def test_an_archive_without_the_answer_hands_over_to_the_next(scripted, tmp_path):
    folder = Folder(scripted, tmp_path, {"a.vortensors": False, "b.vortensors": True})
    scripted.model.precision = 0.6
    assert ask(scripted.model, [user()])["answer"] == "stored answer here"
    assert folder.loaded == ["b.vortensors"]
    assert scripted.model._VorlanTensors__model_path.endswith("b.vortensors")
    assert scripted.model._VorlanTensors__disregard == []
    # the next model answers at the precision of the first call, not its own
    assert {precision for _, precision in scripted.searched} == {0.6}


@pytest.mark.parametrize("stream", [False, True])
def test_when_no_archive_answers_the_instance_stays_on_the_last(scripted, tmp_path, stream):
    folder = Folder(scripted, tmp_path, {"a.vortensors": False, "b.vortensors": False, "c.vortensors": False})
    result = ask(scripted.model, [user()], stream=stream, precision=1.0)
    record = getattr(scripted.model, RECORD)
    assert (list(result) == [record]) if stream else (result is record)
    assert folder.loaded == ["b.vortensors", "c.vortensors"]
    assert scripted.model._VorlanTensors__disregard == ["a.vortensors", "b.vortensors", "c.vortensors"]
    ask(scripted.model, [user()], precision=0.3)
    assert folder.loaded == ["b.vortensors", "c.vortensors"]  # tried names stay tried


def test_the_next_archive_is_searched_at_any_depth_in_sorted_order(scripted, tmp_path):
    folder = Folder(
        scripted, tmp_path, {"a.vortensors": False, "y/a2.vortensors": True, "x/b.vortensors": False}
    )
    ask(scripted.model, [user()], precision=1.0)
    assert folder.loaded == ["b.vortensors", "a2.vortensors"]


def test_a_model_that_does_not_load_ends_the_chain(scripted, tmp_path):
    folder = Folder(
        scripted,
        tmp_path,
        {"a.vortensors": False, "b.vortensors": True, "c.vortensors": True},
        loads=lambda path: not path.endswith("b.vortensors"),
    )
    record = ask(scripted.model, [user()], precision=1.0)
    assert record["answer"] == ""
    assert folder.loaded == ["b.vortensors"]


def test_a_finder_result_that_is_no_other_archive_is_not_loaded(scripted, tmp_path):
    folder = Folder(scripted, tmp_path, {"a.vortensors": False})
    for found in ("", folder.paths[0], str(tmp_path / "missing.vortensors"), str(tmp_path)):
        scripted.model._VorlanTensors__find_file = lambda **kwargs: found
        assert ask(scripted.model, [user()], precision=1.0)["answer"] == ""
    assert folder.loaded == []


def test_many_archives_are_tried_without_deepening_the_stack(scripted, tmp_path):
    answers = {f"m{index:04d}.vortensors": False for index in range(1200)}
    answers["m1199.vortensors"] = True
    folder = Folder(scripted, tmp_path, answers)
    assert ask(scripted.model, [user()], precision=1.0)["answer"] == "stored answer here"
    assert len(folder.loaded) == 1199
