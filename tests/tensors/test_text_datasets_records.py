"""Question and answer records of text and Markdown datasets."""

import pytest


@pytest.fixture
def records(model):
    """The records made from the given segments, with the segment stream replaced."""
    calls = []

    def run(segments, **arguments):
        def stream(**keywords):
            calls.append(keywords)
            yield from segments

        model._VorlanTensors__get_stream_txt = stream
        return list(model._VorlanTensors__stream_txt_records(**arguments))

    run.calls = calls
    return run


def rec(prompt, answer, path=None):
    made = {"input": prompt, "output": answer}
    if path is not None:
        made["file_path"] = path
    return made


@pytest.mark.parametrize(
    "segments, expected",
    [
        (["What is a cat?", "A small animal."], [rec("What is a cat?", "A small animal.")]),
        (["Hello there", "General greeting."], [rec("Hello there", "General greeting.")]),
        # a pending prompt takes the next segment, question or not; a trailing prompt is dropped
        (["Intro text.", "What is X?", "X is Y."], [rec("Intro text.", "What is X?")]),
        # the answer loses every copy of the prompt in it
        (["Cats?", "Cats? Cats purr."], [rec("Cats?", "Cats purr.")]),
        # questions inside a segment are split at once
        (["What is X? X is Y."], [rec("What is X?", "X is Y.")]),
        (["Preamble line\nWhat is X? X is Y."], [rec("What is X?", "X is Y.")]),
        (["Intro. What is X? X is Y."], [rec("Intro. What is X?", "X is Y.")]),
        (["What? Why? Because."], [rec("What?", "Why"), rec("What? Why?", "Because.")]),
        (["Top\nWhat? Why? Because."], [rec("What?", ""), rec("What? Why?", "Because.")]),
        (["Q1? A1\nQ2? A2"], [rec("Q1?", "A1"), rec("Q2?", "A2")]),
        (["**What is X?** X is Y."], [rec("**What is X?**", "X is Y.")]),
        (["Why?* Because."], [rec("Why?", "Because.")]),
        # a segment ending in "?*" or "?**" is a prompt, kept with its marks
        (["Why?*", "Because."], [rec("Why?*", "Because.")]),
        (["Why?**", "Because. Why?** again"], [rec("Why?**", "Because.  again")]),
        # headings go in front of the next segment
        (["Steps:", "Mix, then bake."], []),
        (["How is it made?", "Steps:", "Mix, then bake."], [rec("How is it made?", "Steps:\nMix, then bake.")]),
        (["Part:", "Sub:", "Q?", "A."], [rec("Part:\nSub:\nQ?", "A.")]),
        (["Q?", "A.", "Trailing:"], [rec("Q?", "A.")]),
        # attached paths
        (["/images/cat.png", "What is shown?", "A cat."], [rec("What is shown?", "A cat.", "/images/cat.png")]),
        (["See /img/a.png?", "The picture."], [rec("See", "The picture.", "/img/a.png?")]),
        (["Look:", "/img/x.png", "What is it?"], [rec("Look:\n", "What is it?", "/img/x.png")]),
        (["Show http://h.example/a.png", "A picture."], [rec("Show", "A picture.", "http://h.example/a.png")]),
        (["What is in (/a/b.png)?", "A dog."], [rec("What is in (", "A dog.", "/a/b.png)?")]),
        # a path found while another is pending stays in its text
        (["/one.png", "Q /two.png?", "A."], [rec("Q /two.png?", "A.", "/one.png")]),
        # a path in a split segment waits for the next pair made from a pending prompt
        (["/p.png What? That.", "Q?", "A."],
         [rec("What?", "That."), rec("Q?", "A.", "/p.png")]),
        # a code fence hides paths
        (["```\nrm /tmp/x\n```", "Run it."], [rec("```\nrm /tmp/x\n```", "Run it.")]),
        # a slash inside a word names no file
        (["Is it either/or?", "Both, at 24/7 and 80 km/h."], [rec("Is it either/or?", "Both, at 24/7 and 80 km/h.")]),
        (["What does w/o mean? Without."], [rec("What does w/o mean?", "Without.")]),
        # empty segments (a failed stream's "") change nothing
        (["", "  ", "Q?", "", "A."], [rec("Q?", "A.")]),
    ],
)
def test_records(records, segments, expected):
    assert records(segments) == expected


@pytest.mark.parametrize(
    "arguments, passed",
    [
        ({}, {"dataset_path": "", "end_tag": "", "progress": False}),
        ({"dataset_path": "  a.md ", "end_tag": " ## ", "progress": "yes"},
         {"dataset_path": "a.md", "end_tag": " ## ", "progress": True}),
        ({"dataset_path": 7, "end_tag": 0, "progress": None}, {"dataset_path": "7", "end_tag": "", "progress": True}),
        ({"progress": 0.0}, {"dataset_path": "", "end_tag": "", "progress": False}),
    ],
)
def test_arguments_reach_the_segment_stream(records, arguments, passed):
    records([], **arguments)
    assert records.calls == [passed]
    for name, value in passed.items():
        assert type(records.calls[0][name]) is type(value)


@pytest.mark.parametrize("show_errors", [True, False])
def test_failure_yields_one_empty_record(make_model, capsys, show_errors):
    model = make_model(show_errors=show_errors)

    def stream(**keywords):
        yield "What is a cat?"
        yield "A small animal."
        yield 42  # not text

    model._VorlanTensors__get_stream_txt = stream
    records = model._VorlanTensors__stream_txt_records("x.md")
    assert list(records) == [rec("What is a cat?", "A small animal."), {}]
    out = capsys.readouterr().out
    assert out.startswith("ERROR in VorlanTensors.__stream_txt_records: ") == show_errors


def test_nothing_runs_before_the_first_record(model):
    calls = []
    model._VorlanTensors__get_stream_txt = lambda **k: calls.append(k) or iter(["Q?", "A."])
    records = model._VorlanTensors__stream_txt_records("x.md")
    assert calls == []
    assert next(records) == rec("Q?", "A.")


@pytest.mark.parametrize(
    "text, end_tag, expected",
    [
        ("What is a cat?\nA small animal.\n\nHow does it live?\nList:\n- purrs\n- sleeps\n\n"
         "Why?\n```\nno /path here\n```\n",
         "",
         [rec("What is a cat?", "A small animal."), rec("How does it live?", "List:\n- purrs\n- sleeps"),
          rec("Why?", "```\nno /path here\n```")]),
        ("Q1?\nA1.%%Q2?\nA2.%%", "%%", [rec("Q1?", "A1."), rec("Q2?", "A2.")]),
    ],
)
def test_records_of_a_file(model, tmp_path, text, end_tag, expected):
    path = tmp_path / "data.md"
    path.write_text("\ufeff" + text)
    made = list(model._VorlanTensors__stream_txt_records(dataset_path=str(path), end_tag=end_tag))
    assert made == expected
