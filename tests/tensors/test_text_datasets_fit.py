"""Training from text and Markdown datasets, end to end: fit fills the work
directory with the pairs that the text reader cuts out of the dataset."""

import marshal
import os

import pytest

MARKDOWN = (
    "\ufeffWhat is a cat?\n"
    "A small animal.\n"
    "\n"
    "How does it live?\n"
    "Mostly:\n"
    "- it purrs\n"
    "- it sleeps\n"
    "\n"
    "Show the code?\n"
    "```\n"
    "print(1)\n"
    "```\n"
    "Is it fast? Very fast. Is it loud? Not at all.\n"
)
MARKDOWN_PAIRS = [
    ("What is a cat?", "A small animal."),
    ("How does it live?", "Mostly:\n- it purrs\n- it sleeps"),
    ("Show the code?", "```\nprint(1)\n```"),
    ("Is it fast?", "Very fast. Is it loud"),  # a split answer runs up to the next question
    ("Is it fast? Very fast. Is it loud?", "Not at all."),
]
TAGGED = "Who wrote it?\n###Someone long ago, in prose.###Where is 24/7 service?###At the km/h desk.###"
TAGGED_PAIRS = [("Who wrote it?", "Someone long ago, in prose."), ("Where is 24/7 service?", "At the km/h desk.")]


def trained_pairs(model, read_database):
    """(prompt tokens, answer) of every sample in the work directory."""
    files_path = model._VorlanTensors__files_path
    found = []
    for name in sorted(os.listdir(files_path)):
        if not name.endswith(".tensor"):
            continue
        for _, value in read_database(os.path.join(files_path, name)):
            input_keys, output_keys = marshal.loads(value)
            prompt = model._VorlanTensors__key_to_value(keys=input_keys, save_path=os.path.join(files_path, "inputs"))
            answer = model._VorlanTensors__key_to_value(keys=output_keys, save_path=os.path.join(files_path, "outputs"))
            found.append((prompt, " ".join(answer)))
    return sorted(found)


def expected_pairs(model, pairs):
    def tokens(prompt):
        shifted = model._VorlanTensors__k_v_shift(query=prompt)
        return model._VorlanTensors___normalize_spaces(text=shifted).split()

    return sorted((tokens(prompt), answer) for prompt, answer in pairs)


@pytest.fixture
def fitted(model, read_database):
    def run(dataset_path, end_tag=""):
        model.end_tag = end_tag
        try:
            assert model.fit(dataset_path=dataset_path, progress=False) is True
            return trained_pairs(model, read_database)
        finally:
            model.close()

    return run


@pytest.mark.parametrize(
    "name, text, end_tag, pairs",
    [
        ("notes.md", MARKDOWN, "", MARKDOWN_PAIRS),
        ("NOTES.TXT", TAGGED, "###", TAGGED_PAIRS),
    ],
)
def test_fit_local_text_datasets(model, fitted, tmp_path, name, text, end_tag, pairs):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    assert fitted(str(path), end_tag) == expected_pairs(model, pairs)


@pytest.mark.parametrize("head_status", [None, 405])
def test_fit_web_markdown(model, fitted, dataset_server, head_status):
    url = dataset_server.add("/notes.md", MARKDOWN.encode(), head_status=head_status)
    assert fitted(url.replace("http://", "HTTP://")) == expected_pairs(model, MARKDOWN_PAIRS)


def test_fit_of_an_empty_text_dataset_trains_nothing(model, tmp_path, capsys):
    path = tmp_path / "notes.md"
    path.write_bytes(b"")
    assert model.fit(dataset_path=str(path), progress=False) is True
    files_path = model._VorlanTensors__files_path
    assert not [name for name in os.listdir(files_path) if name.endswith(".tensor")]
    model.close()
