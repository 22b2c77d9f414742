"""inference, predict and __insertion: what the caller receives, the retries at
falling precisions, copies of the record, and the gathering of answers."""

import pytest

RECORD = "_VorlanTensors__OUTPUT"
LADDER = [p / 100 for p in range(100, -1, -5)]
MESSAGES = [{"role": "user", "content": "alpha beta gamma"}]


@pytest.fixture
def graded(scripted):
    """The search answers the whole prompt only at the precisions `scripted.accepts`."""
    scripted.accepts = lambda precision: precision <= 0.5
    original = scripted.similarity

    def similarity(input_embeddings, file_embeddings, save_path, precision):
        original(input_embeddings, file_embeddings, save_path, precision)
        return [1] if scripted.accepts(precision) and input_embeddings == [1, 2, 3] else []

    scripted.model._VorlanTensors__get_similarity = similarity
    scripted.model.precision = None
    return scripted


def first_searches(scripted):
    """The precision of each run: runs at precision 1.0 make one search; the
    others start with the whole key list and then trim."""
    runs = []
    for keys, precision in scripted.searched:
        if not runs or runs[-1] != precision or precision == 1.0:
            runs.append(precision)
    return runs


def test_without_force_result_the_first_try_is_returned_as_it_is(graded, sleeps):
    model = graded.model
    record = getattr(model, RECORD)
    assert model.inference(messages=MESSAGES, stream=False, force_result=False) is record
    assert record["answer"] == ""
    stream = model.inference(messages=MESSAGES, stream=True, precision=0.5, force_result=False)
    assert sleeps == []
    assert all(item is record for item in stream) and record["answer"] == "stored answer here"


def test_a_whole_answer_is_a_copy_of_the_record(graded):
    model = graded.model
    result = model.inference(messages=MESSAGES, stream=False, precision=0.2)
    assert result is not getattr(model, RECORD) and type(result) is dict
    assert result == getattr(model, RECORD) and result["answer"] == "stored answer here"
    assert first_searches(graded) == [0.2]


def test_tries_fall_from_one_after_a_first_try_without_an_answer(graded):
    graded.accepts = lambda precision: 0.45 < precision <= 0.5
    result = graded.model.inference(messages=MESSAGES, stream=False, precision=0.4)
    assert result["answer"] == "stored answer here"
    assert first_searches(graded) == [0.4, 1.0, 0.95, 0.9, 0.85, 0.8, 0.75, 0.7, 0.65, 0.6, 0.55, 0.5]


def test_a_streamed_answer_is_collected_inside_the_call(graded, sleeps):
    model = graded.model
    model.delay = 0.5
    result = model.inference(messages=MESSAGES, stream=True, precision=0.5)
    assert sleeps == [0.5] * 3
    snapshots = list(result)
    assert [(s["next_token"], s["answer"]) for s in snapshots] == [
        ("stored ", "stored "),
        ("answer ", "stored answer "),
        ("here", "stored answer here"),
    ]
    assert all(type(s) is dict and s is not getattr(model, RECORD) for s in snapshots)
    assert list(result) == []


@pytest.mark.parametrize("stream", [False, True])
def test_no_answer_at_any_precision(graded, stream):
    graded.accepts = lambda precision: False
    model = graded.model
    result = model.inference(messages=MESSAGES, stream=stream, precision=0.3)
    record = getattr(model, RECORD)
    if stream:
        (snapshot,) = list(result)
        assert snapshot == record and snapshot is not record
    else:
        assert result is record
    runs = first_searches(graded)
    assert runs[0] == 0.3 and runs[1:] == LADDER and len(runs) == 22


@pytest.mark.parametrize("messages", [{"role": "user", "content": "x"}, "alpha", None])
def test_messages_that_are_no_list_are_tried_at_every_precision(graded, messages):
    runs = []
    original = graded.model._VorlanTensors__inference
    graded.model._VorlanTensors__inference = lambda **kwargs: runs.append(kwargs) or original(**kwargs)
    assert graded.model.inference(messages=messages, stream=False) is getattr(graded.model, RECORD)
    assert len(runs) == 22 and all(run["messages"] == [] for run in runs)


@pytest.mark.parametrize(
    "arguments, expected",
    [
        ({"precision": True}, {"precision": None, "stream": True}),
        ({"precision": 5}, {"precision": 1.0, "stream": True}),
        ({"precision": -0.3}, {"precision": 0.0, "stream": True}),
        ({"precision": "0.5"}, {"precision": None, "stream": True}),
        ({"stream": "no"}, {"precision": None, "stream": True}),
        ({"stream": 0}, {"precision": None, "stream": False}),
        ({"stream": 0.0}, {"precision": None, "stream": False}),
    ],
)
def test_arguments_are_normalised_before_the_first_try(graded, arguments, expected):
    runs = []
    graded.model._VorlanTensors__inference = lambda **kwargs: runs.append(kwargs) or getattr(graded.model, RECORD)
    graded.model.inference(messages=("m",), force_result=False, **arguments)
    assert runs == [{"messages": ["m"], **expected}]
    assert type(runs[0]["messages"]) is list


def test_force_result_of_another_type_counts_as_on(graded):
    graded.accepts = lambda precision: False
    graded.model.inference(messages=MESSAGES, stream=False, force_result=None)
    assert len(first_searches(graded)) == 22


def test_end_tag_answers(graded):
    model = graded.model
    model.end_tag = "<END>"
    graded.answer = " "  # words that join to nothing: the record holds the end tag twice
    result = model.inference(messages=MESSAGES, stream=False, precision=0.5)
    assert result is getattr(model, RECORD) and result["answer"] == "<END>"
    assert len(first_searches(graded)) == 22
    graded.searched.clear()
    graded.answer = "<END>"  # an answer that is the end tag itself, next_token empty
    assert model.inference(messages=MESSAGES, stream=False, precision=0.5)["answer"] == "<END>"
    assert first_searches(graded) == [0.5]


def test_a_failing_stream_check_reports_and_gives_the_record(graded, capsys):
    model = graded.model
    model._VorlanTensors__value_to_key = None  # the procedure fails and returns the record itself
    assert model.inference(messages=MESSAGES, stream=True) is getattr(model, RECORD)
    printed = capsys.readouterr().out.splitlines()
    assert printed[0].startswith("ERROR in VorlanTensors.__inference: ")
    assert printed[-1].startswith("ERROR in VorlanTensors.inference: ")


def test_a_precision_too_large_for_a_float_is_reported(graded, capsys):
    assert graded.model.inference(messages=MESSAGES, precision=10**400) is getattr(graded.model, RECORD)
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.inference: ")


@pytest.mark.parametrize("stream", [False, True])
def test_predict_is_inference(graded, sleeps, stream):
    model = graded.model
    by_inference = model.inference(messages=MESSAGES, stream=stream, precision=0.4)
    by_predict = model.predict(messages=MESSAGES, stream=stream, precision=0.4)
    if stream:
        by_inference, by_predict = list(by_inference), list(by_predict)
    assert by_predict == by_inference


def test_predict_reports_its_own_failure(graded, capsys):
    def broken(**kwargs):
        raise RuntimeError("down")

    graded.model.inference = broken
    assert graded.model.predict(messages=MESSAGES) is getattr(graded.model, RECORD)
    assert capsys.readouterr().out == "ERROR in VorlanTensors.predict: down\n"


def scripted_answers(model, by_precision):
    runs = []

    def procedure(messages, stream, precision):
        runs.append((messages, stream, precision))
        record = getattr(model, RECORD)
        record["answer"] = by_precision(precision)
        return record

    model._VorlanTensors__inference = procedure
    return runs


def test_insertion_gathers_distinct_answers_strictest_first(model):
    runs = scripted_answers(model, lambda p: "first" if p >= 0.8 else ("second" if p >= 0.6 else "first"))
    assert model._VorlanTensors__insertion(messages=("m",)) == "first\n\nsecond"
    assert [precision for _, _, precision in runs] == [p / 100 for p in range(100, 49, -1)]
    assert all(messages == ["m"] and stream is False for messages, stream, _ in runs)


def test_insertion_keeps_an_answer_once_whatever_white_space_surrounds_it(model):
    scripted_answers(model, lambda p: " same " if p > 0.7 else "same\n")
    assert model._VorlanTensors__insertion(messages=["m"]) == "same"


def test_insertion_leaves_out_empty_and_end_tag_answers(model):
    model.end_tag = "<END>"
    scripted_answers(model, lambda p: {1.0: "<END>", 0.99: "   ", 0.98: "kept"}.get(p, ""))
    assert model._VorlanTensors__insertion(messages=["m"]) == "kept"


def test_insertion_without_a_loaded_model_is_empty_text(model):
    assert model._VorlanTensors__insertion(messages=[{"role": "user", "content": "x"}]) == ""


def test_every_try_prepares_the_prompt_and_its_attachment_anew(graded):
    model = graded.model
    graded.accepts = lambda precision: False
    calls = []
    for name in ("file", "base64", "video_base64"):
        setattr(model, f"_VorlanTensors__get_{name}_embeddings", lambda **kwargs: calls.append(kwargs) or [])
    shift = model._VorlanTensors__k_v_shift
    model._VorlanTensors__k_v_shift = lambda query: calls.append(query) or shift(query=query)
    value_to_key = graded.value_to_key
    model._VorlanTensors__value_to_key = lambda **kwargs: calls.append("keys") or value_to_key(**kwargs)
    message = {"role": "user", "content": "alpha beta gamma", "file_path": "a.png"}
    model.inference(messages=[message], stream=False)
    assert len(first_searches(graded)) == 22
    assert calls == [{"file_path": "a.png"}, "alpha beta gamma", "keys"] * 22
