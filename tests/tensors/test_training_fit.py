"""Training end to end: fit and train from JSON, CSV and workbook datasets,
local and on the web, read back through the storage methods; the argument
normalisation, the routing by extension, and when a sample is not stored."""

import json
import marshal
import os

import openpyxl
import pytest

P = "_VorlanTensors"
PAIRS = [
    ("What colour is the sky", "The sky is blue"),
    ("How many legs has a spider", "A spider has eight legs"),
    ("What colour is grass", "Grass is green"),
]
DEFAULT_CONFIGURATION = {
    "precision": None,
    "end_tag": "",
    "delay": 0.005,
    "generalization": False,
    "generation": 3,
    "vorlan_configuration": [True, "linear", 0.0, 1.0, False, False],
}


def call(model, name, **arguments):
    return getattr(model, P + name)(**arguments)


# Work directories go below each test's own temporary directory.
pytestmark = pytest.mark.usefixtures("system_temp")


def write_json(folder, pairs=PAIRS):
    path = folder / "set.json"
    path.write_text(json.dumps({"data": [{"prompt": p, "response": r} for p, r in pairs]}))
    return path


def write_csv(folder, pairs=PAIRS):
    path = folder / "set.csv"
    path.write_text("question,answer\n" + "".join(f'"{p}","{r}"\n' for p, r in pairs), encoding="utf-8-sig")
    return path


def write_xlsx(folder, pairs=PAIRS):
    path = folder / "set.xlsx"
    book = openpyxl.Workbook()
    book.active.append(["Input", "Output"])
    for pair in pairs:
        book.active.append(list(pair))
    book.save(path)
    return path


def prompt_tokens(model, prompt):
    shifted = call(model, "__k_v_shift", query=prompt)
    return call(model, "___normalize_spaces", text=shifted).split()


def stored_pairs(model, read_database):
    """Every stored sample turned back into (prompt tokens, answer text)."""
    work = getattr(model, P + "__files_path")
    found = []
    for name in sorted(os.listdir(work)):
        if not name.endswith((".tensor", ".tensorfile")):
            continue
        for _, value in read_database(os.path.join(work, name)):
            *_, input_keys, output_keys = marshal.loads(value)
            words = call(model, "__key_to_value", keys=input_keys, save_path=os.path.join(work, "inputs"))
            answer = call(model, "__key_to_value", keys=output_keys, save_path=os.path.join(work, "outputs"))
            found.append((words, " ".join(answer)))
    return sorted(found)


@pytest.mark.parametrize("writer", [write_json, write_csv, write_xlsx])
def test_dataset_trains_end_to_end(model, tmp_path, system_temp, read_database, capsys, writer):
    path = writer(tmp_path)
    assert model.fit(str(path), progress=False) is True
    work = getattr(model, P + "__files_path")
    assert os.path.dirname(os.path.dirname(work)) == str(system_temp)
    assert getattr(model, P + "__adjusted_model") is True
    expected = sorted((prompt_tokens(model, p), r) for p, r in PAIRS)
    assert stored_pairs(model, read_database) == expected
    configuration = call(model, "__load_tensors_dictionary", tensors_path=os.path.join(work, "configuration.json"))
    assert configuration == DEFAULT_CONFIGURATION
    assert list(configuration) == list(DEFAULT_CONFIGURATION)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("writer, name", [(write_json, "/set.json"), (write_csv, "/set.csv"), (write_xlsx, "/set.xlsx")])
def test_web_dataset_trains(model, tmp_path, read_database, dataset_server, writer, name):
    url = dataset_server.add(name, writer(tmp_path).read_bytes())
    assert model.train(url, progress=False) is True
    assert len(stored_pairs(model, read_database)) == len(PAIRS)


def test_fits_accumulate_in_one_work_directory(model, tmp_path, read_database):
    first = tmp_path / "first"
    second = tmp_path / "second"
    first.mkdir()
    second.mkdir()
    assert model.fit(str(write_json(first, PAIRS[:1])), progress=False) is True
    work = getattr(model, P + "__files_path")
    model.end_tag = 5
    assert model.fit(str(write_csv(second, PAIRS[1:])), bias=2, progress=False) is True
    assert getattr(model, P + "__files_path") == work
    assert len(stored_pairs(model, read_database)) == len(PAIRS)
    configuration = call(model, "__load_tensors_dictionary", tensors_path=os.path.join(work, "configuration.json"))
    assert configuration["end_tag"] == "5" and configuration["vorlan_configuration"][2] == 2.0


def test_same_prompt_twice_keeps_both_answers(model, tmp_path, read_database):
    path = write_json(tmp_path, [("sky colour", "blue"), ("sky colour", "grey today")])
    assert model.fit(str(path), progress=False) is True
    work = getattr(model, P + "__files_path")
    (sample_file,) = [name for name in os.listdir(work) if name.endswith(".tensor")]
    ((_, value),) = read_database(os.path.join(work, sample_file))
    input_keys, outputs = marshal.loads(value)
    assert [call(model, "__key_to_value", keys=keys, save_path=os.path.join(work, "outputs")) for keys in outputs] == [
        ["blue"],
        ["grey", "today"],
    ]


def test_empty_dataset_writes_the_configuration_only(model, tmp_path):
    path = tmp_path / "set.json"
    path.write_text('[{"input": "no answer", "output": "  "}, "not a record", 7]')
    assert model.fit(str(path), progress=False) is True
    assert os.listdir(getattr(model, P + "__files_path")) == ["configuration.json"]


def test_reader_failure_keeps_the_samples_read_before_it(model, tmp_path, read_database, capsys):
    path = tmp_path / "set.json"
    path.write_text('[{"input": "sky colour", "output": "blue"}, {"input": ')
    assert model.fit(str(path), progress=False) is True
    assert stored_pairs(model, read_database) == [(prompt_tokens(model, "sky colour"), "blue")]
    assert "ERROR in VorlanTensors.__stream_json_records: " in capsys.readouterr().out


@pytest.mark.parametrize(
    "arguments, configuration",
    [
        ({}, [True, "linear", 0.0, 1.0, False, False]),
        (
            {"interaction": 0, "activation_function": " ReLU ", "bias": True, "learning_rate": 2, "stochastic_factor": 1.5},
            [False, "relu", 1.0, 2.0, True, False],
        ),
        (
            {"interaction": "no", "activation_function": None, "bias": "3", "learning_rate": None, "stochastic_factor": "yes"},
            [True, "none", 0.0, 1.0, False, False],
        ),
    ],
)
@pytest.mark.parametrize("show_errors", [True, False])
def test_unreachable_dataset(make_model, tmp_path, capsys, arguments, configuration, show_errors):
    model = make_model(show_errors=show_errors)
    model.end_tag = 5
    assert model.fit(f"  {tmp_path / 'absent.json'} ", **arguments) is False
    assert capsys.readouterr().out == (
        f"The path to the specified dataset DOES NOT EXIST!\ndataset_path: {tmp_path / 'absent.json'}\n"
    )
    assert getattr(model, P + "__vorlan_configuration") == configuration
    assert model.end_tag == 5 and getattr(model, P + "__files_path") == ""


def test_hidden_layer_result_enters_the_configuration(model, tmp_path):
    model.addHiddenLayer(3)
    assert model.fit(str(write_json(tmp_path)), progress=False) is True
    work = getattr(model, P + "__files_path")
    configuration = call(model, "__load_tensors_dictionary", tensors_path=os.path.join(work, "configuration.json"))
    assert configuration["vorlan_configuration"][5] is True


@pytest.mark.parametrize("name", ["set.xlsm", "set.tsv", "set.json.bak"])
def test_other_endings_read_nothing(model, tmp_path, name):
    path = tmp_path / name
    path.write_text("input,output\ni,o\n")
    model.end_tag = None
    setattr(model, P + "__adjusted_model", "earlier")
    assert model.fit(str(path)) is False
    work = getattr(model, P + "__files_path")
    assert work and not os.path.exists(work)
    assert model.end_tag == "" and getattr(model, P + "__adjusted_model") == "earlier"


@pytest.mark.parametrize("end_tag, normalised", [(5, "5"), ("  ", "  "), (" <end> ", " <end> "), (0, ""), (None, "")])
def test_text_datasets_reach_the_text_reader(model, tmp_path, monkeypatch, end_tag, normalised):
    seen = []

    def text_records(self, dataset_path="", end_tag="", progress=False):
        seen.append((dataset_path, end_tag, progress))
        yield {"input": "sky colour", "output": "blue"}
        yield {}

    monkeypatch.setattr(type(model), P + "__stream_txt_records", text_records, raising=False)
    for name in ("notes.TXT", "notes.md"):
        (tmp_path / name).write_text("unused")
    model.end_tag = end_tag
    assert model.fit(str(tmp_path / "notes.TXT"), progress=0) is True
    assert model.fit(str(tmp_path / "notes.md"), progress="x") is True
    assert seen == [(str(tmp_path / "notes.TXT"), normalised, False), (str(tmp_path / "notes.md"), normalised, True)]


def test_records_without_both_texts_are_not_added(model, tmp_path, monkeypatch):
    added = []
    monkeypatch.setattr(type(model), P + "__add_fit", lambda self, **kw: added.append(kw) or True)
    path = tmp_path / "set.json"
    path.write_text(
        json.dumps(
            [{"input": " a ", "output": " b ", "path": " c.png "}, {"input": "a", "output": " "}, [], None, "text",
             {"x": "first", "y": "second"}]
        )
    )
    assert model.fit(str(path), progress=False) is True
    assert added == [
        {"prompt": "a", "answer": "b", "file_path": "c.png"},
        {"prompt": "first", "answer": "second", "file_path": ""},
    ]


def test_train_is_fit(model, tmp_path, monkeypatch):
    calls = []
    monkeypatch.setattr(type(model), "fit", lambda self, **kw: calls.append(kw) or "fit's result")
    assert model.train("x.json", 0, "tanh", 1, 2, True, False) == "fit's result"
    assert calls == [
        {"dataset_path": "x.json", "interaction": 0, "activation_function": "tanh", "bias": 1, "learning_rate": 2,
         "stochastic_factor": True, "progress": False}
    ]


def test_train_reports_its_own_failure(model, monkeypatch, capsys):
    def broken(self, **kw):
        raise RuntimeError("fit went away")

    monkeypatch.setattr(type(model), "fit", broken)
    assert model.train() is False
    assert capsys.readouterr().out == "ERROR in VorlanTensors.train: fit went away\n"


# ------------------------------------------------------------ one sample


@pytest.fixture
def work(model, tmp_path):
    folder = tmp_path / "work"
    setattr(model, P + "__files_path", str(folder))
    return folder


def sample_files(folder):
    return sorted(name for name in os.listdir(folder) if name.endswith((".tensor", ".tensorfile")))


@pytest.mark.parametrize(
    "prompt, answer",
    [("", "answer"), ("prompt", "   "), ("   ", "x"), ("of the", "removed words only")],
)
def test_sample_without_tokens_writes_nothing(model, work, prompt, answer):
    assert call(model, "__add_fit", prompt=prompt, answer=answer) is False
    assert not work.exists()


def test_answer_is_cut_at_single_spaces_only(model, work, read_database):
    assert call(model, "__add_fit", prompt=" sky ", answer="blue  and\ngrey") is True
    ((name, value),) = [(n, v) for n in sample_files(work) for _, v in read_database(work / n)]
    _, output_keys = marshal.loads(value)
    assert call(model, "__key_to_value", keys=output_keys, save_path=str(work / "outputs")) == ["blue", "and\ngrey"]


@pytest.mark.parametrize(
    "embeddings, ending, vector",
    [
        (None, ".tensor", None),  # no media method on the class: no vector
        (lambda self, file_path="": [], ".tensor", None),
        (lambda self, file_path="": list(range(50)), ".tensorfile", list(range(50))),
    ],
)
def test_attached_file(model, work, read_database, monkeypatch, embeddings, ending, vector):
    if embeddings is None:
        monkeypatch.delattr(type(model), P + "__get_file_embeddings", raising=False)
    else:
        monkeypatch.setattr(type(model), P + "__get_file_embeddings", embeddings, raising=False)
    assert call(model, "__add_fit", prompt="sky", answer="blue", file_path=" photo.PNG ") is True
    (name,) = sample_files(work)
    assert name.endswith(ending)
    ((_, value),) = read_database(work / name)
    stored = marshal.loads(value)
    assert (stored[0] if vector else None) == vector and len(stored) == (3 if vector else 2)


@pytest.mark.parametrize("error", [RuntimeError("lookup broke"), KeyboardInterrupt()])
def test_only_a_missing_media_method_means_no_vector(model, work, monkeypatch, capsys, error):
    # As getattr(self, name, None): AttributeError alone reads as "no method";
    # another error of the lookup fails the method, an interrupt passes.
    def lookup(self):
        raise error

    monkeypatch.setattr(type(model), P + "__get_file_embeddings", property(lookup), raising=False)
    if isinstance(error, KeyboardInterrupt):
        with pytest.raises(KeyboardInterrupt):
            call(model, "__add_fit", prompt="sky", answer="blue", file_path="photo.png")
    else:
        assert call(model, "__add_fit", prompt="sky", answer="blue", file_path="photo.png") is False
        assert capsys.readouterr().out == "ERROR in VorlanTensors.__add_fit: lookup broke\n"
    assert not work.exists()


@pytest.mark.parametrize(
    "failing, result",
    [
        ({"__save_key_value": lambda self, tokens=(), save_path="": "outputs" not in save_path}, False),
        ({"__save_key_value": lambda self, tokens=(), save_path="": "inputs" not in save_path}, False),
        ({"__value_to_key": lambda self, tokens=(), save_path="": [1, 0]}, False),
        ({"__value_to_key": lambda self, tokens=(), save_path="": [] if "outputs" in save_path else [1]}, False),
        ({"__value_to_key": lambda self, tokens=(), save_path="": [2, 3]}, True),
    ],
)
def test_sample_is_stored_only_when_every_token_has_a_key(model, work, monkeypatch, failing, result):
    stored = []
    for name, replacement in failing.items():
        monkeypatch.setattr(type(model), P + name, replacement)
    monkeypatch.setattr(
        type(model), P + "__save_tensor", lambda self, embeddings_vectors=(), save_path="": stored.append(embeddings_vectors) or True
    )
    assert call(model, "__add_fit", prompt="sky colour", answer="blue") is result
    assert bool(stored) is result


def test_unwritable_dictionary_stores_no_sample(model, work, capsys):
    work.mkdir()
    (work / "inputs").write_text("a file where the dictionary should be")
    assert call(model, "__add_fit", prompt="sky", answer="blue") is False
    assert sample_files(work) == []
    assert "ERROR in VorlanTensors.__save_key_value: " in capsys.readouterr().out


def test_trained_model_saves_loads_and_trains_again(make_model, tmp_path, read_database):
    model = make_model()
    model.delay = 0.0
    assert model.fit(str(write_json(tmp_path)), progress=False) is True
    work = getattr(model, P + "__files_path")
    archive = tmp_path / "saved" / "kit"
    assert model.saveModel(str(archive), progress=False) is True
    assert not os.path.exists(work)

    loaded = make_model()
    assert loaded.loadModel(str(archive) + ".vortensors", progress=False) is True
    directory = getattr(loaded, P + "__extraction_directory")
    assert loaded.delay == 0.0 and getattr(loaded, P + "__vorlan_configuration") == [True, "linear", 0.0, 1.0, False, False]
    setattr(loaded, P + "__files_path", directory)  # read the unpacked samples like a work directory
    assert stored_pairs(loaded, read_database) == sorted((prompt_tokens(model, p), r) for p, r in PAIRS)
    assert loaded.close() is True

    # the same instance trains into the same path again
    assert model.fit(str(write_csv(tmp_path, PAIRS[:1])), progress=False) is True
    assert getattr(model, P + "__files_path") == work and len(stored_pairs(model, read_database)) == 1
