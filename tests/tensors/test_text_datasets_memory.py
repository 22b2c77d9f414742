"""Records of a text held in memory: context records and question records."""

import sys

import pytest
import tqdm


def rec(prompt, answer, path=None):
    made = {"input": prompt, "output": answer}
    if path is not None:
        made["file_path"] = path
    return made


@pytest.fixture
def records(model):
    def run(string, end_tag="", **keywords):
        return list(model._VorlanTensors__stream_string_records(string=string, end_tag=end_tag, **keywords))

    return run


@pytest.mark.parametrize(
    "string, end_tag, expected",
    [
        ("", "", []),
        ("  \n ", "", []),
        ("Hello world", "", []),  # one block as long as the whole text
        ("What is X? X is Y.", "", [rec("What is X?", "X is Y.")]),
        ("A1 A2 A3|B1 B2 B3|C1 C2 C3", "|",
         [rec("A1 A2 A3|", "A1 A2 A3| B1 B2 B3|"), rec("C1 C2 C3|", "B1 B2 B3| C1 C2 C3|")]),
        ("Alpha one. Beta two. Gamma three.", ".",
         [rec("Alpha one.", "Alpha one. Beta two."), rec("Gamma three.", "Beta two. Gamma three. .")]),
        # 20 words or more: cut at lines; the middle record reaches nine tenths of the text
        ("a1 a2 a3 a4 a5 a6 a7\nb1 b2 b3 b4 b5 b6 b7\nc1 c2 c3 c4 c5 c6 c7", "",
         [rec("a1 a2 a3 a4 a5 a6 a7", "a1 a2 a3 a4 a5 a6 a7 b1 b2 b3 b4 b5 b6 b7"),
          rec("c1 c2 c3 c4 c5 c6 c7", "b1 b2 b3 b4 b5 b6 b7 c1 c2 c3 c4 c5 c6 c7")]),
        # ... or at sentences, each given back its full stop (the middle output is the whole text)
        ("Cats purr and nap all day long. Dogs bark at every passing mail van. Birds sing loudly each early "
         "spring morning.", "",
         [rec("Cats purr and nap all day long.", "Cats purr and nap all day long. Dogs bark at every passing mail van."),
          rec("Birds sing loudly each early spring morning.",
              "Dogs bark at every passing mail van. Birds sing loudly each early spring morning. .")]),
        # 20 words or more without any finisher: one block, nothing
        ("\t".join(["word"] * 25), "", []),
        # converter header lines go before anything is counted or cut
        ("# CSV File data.csv\nWhat is X? X is Y.\r\nThis PDF document has a total of 3 pages", "",
         [rec("What is X?", "X is Y.")]),
    ],
)
def test_blocks(records, string, end_tag, expected):
    assert records(string, end_tag) == expected


@pytest.mark.parametrize(
    "string, expected",
    [
        ("Is it red? Yes, it is. Is it big? No.", [rec("Is it red?", "Yes, it is."), rec("Is it big?", "No.")]),
        ("Is it red? Yes it is Is it big? No", [rec("Is it red?", ""), rec("Yes it is Is it big?", "")]),
        ("Pick one? Use 2.5 now Why? Because.", [rec("Pick one?", "Use 2."), rec("5 now Why?", "Because.")]),
        ("**What is X?** X is Y.", [rec("What is X?", "X is Y.")]),
        ("What are the steps? - **Mix** well. - **Bake** it.",
         [rec("What are the steps?", "- **Mix** well. \n- **Bake** it.")]),
        ("Intro sentence. What now? Go on, and on, and on, then stop.",
         [rec("Intro sentence. What now?", "Go on, and on, and on, then stop.")]),
        ("What is shown in /img/cat.png? A cat.", [rec("What is shown in ?", "A cat.", "/img/cat.png")]),
        ("What is X? X is Y. What is in /a/cat? A cat.",
         [rec("What is X?", "X is Y.", "/a/cat"), rec("What is in ?", "A cat.", "/a/cat")]),
        ("Where? See (/a/b). Ok", [rec("Where?", "See ().", "/a/b")]),
        ("Which? The file /dir/photoA here.", [rec("Which?", "The file A here.", "/dir/photo")]),
        ("Which? At https://h.example/x.png, look.", [rec("Which?", "At , look.", "https://h.example/x.png")]),
        ("Code? ```ls /tmp``` done.", [rec("Code?", "```ls /tmp``` done.")]),
        # a slash inside a word names no file
        ("Open 24/7? Yes, and at 80 km/h either/or.", [rec("Open 24/7?", "Yes, and at 80 km/h either/or.")]),
    ],
)
def test_questions(records, string, expected):
    assert records(string) == expected


def test_a_question_line_too_long_gives_its_answer_to_the_question_before(records):
    long_question = "Why is " + "very " * 40 + "long?"  # nine tenths of the whole text
    # an end tag that does not occur keeps the text one block
    assert records("Short? Yes.\n" + long_question + " Because.", "@@") == [rec("Short?", "Yes. Because.")]


@pytest.mark.parametrize("progress, shown", [(None, True), ("yes", True), (False, False), (0, False)])
def test_progress_bar_over_blocks(records, monkeypatch, progress, shown):
    made = []

    def recorder(iterable, **options):
        made.append(options)
        return iter(iterable)

    monkeypatch.setattr(tqdm, "tqdm", recorder)
    monkeypatch.setenv("COLUMNS", "66")
    assert records("What is X? X is Y.", progress=progress) == [rec("What is X?", "X is Y.")]
    assert made == ([{"desc": "Processing data", "dynamic_ncols": False, "ncols": 66}] if shown else [])


@pytest.mark.parametrize("show_errors", [True, False])
def test_failures_end_with_one_empty_record(make_model, monkeypatch, capsys, show_errors):
    model = make_model(show_errors=show_errors)
    monkeypatch.setitem(sys.modules, "tqdm", None)  # the bar's package cannot be imported
    assert list(model._VorlanTensors__stream_string_records("What is X? X is Y.")) == [{}]
    out = capsys.readouterr().out
    assert out.startswith("ERROR in VorlanTensors.__stream_string_records: ") == show_errors


def test_records_come_block_by_block(model, monkeypatch):
    cleaned = []
    model._VorlanTensors__removes_unwanted_text = lambda text: cleaned.append(text) or text
    stream = model._VorlanTensors__stream_string_records(" Q? A.|x|y ", "|")
    assert cleaned == []
    assert next(stream) == rec("Q?", "A.")
    assert cleaned == ["Q? A.|x|y"]


HOST_PATH = r"(https?://[^\s\t\r\n]+|(?<![^\s(\[{\"'])/[^\s\t\r\n]+)"
HOST_TRIM = r"(?<=[a-z])[A-Z]$|[^\w/]++$"


@pytest.mark.parametrize(
    "path",
    ["/a/b", "/dir/photoA", "/dir/IMG", "/x!!!", "/x!!!a", "/é/çÉ", "/a_b__", "/aB", "/a/", "/ab.C", "/a.b/c).",
     "/ünïcode…", "/a-Z", "http://h.example/pageQ", "/x٣", "/x\u00a0y"],
)
def test_found_paths_are_trimmed_as_the_host_pattern_trims_them(records, path):
    import re

    text = f"What is in {path}? A cat. And more text to keep the line short enough."
    found = re.search(HOST_PATH, re.sub(r"\?(?!\s*\n)", "?\n", text)).group()
    expected = re.sub(HOST_TRIM, "", found)
    (record,) = [made for made in records(text) if made["input"].startswith("What")]
    assert record.get("file_path", "") == expected


def test_a_long_run_at_the_end_of_a_path_is_trimmed_in_linear_time(records):
    import time

    run = 60000
    text = "What is /x" + "!" * run + "a here? Yes. " + "pad " * run
    started = time.perf_counter()
    (record,) = records(text)
    assert record["file_path"] == "/x" + "!" * run + "a"
    assert time.perf_counter() - started < 3
